"""Packet kinds of the desktop research client's session."""
from enum import Enum


class PacketType(Enum):
    Response = 1
    Push = 2
