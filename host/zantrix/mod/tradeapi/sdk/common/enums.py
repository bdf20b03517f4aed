"""Stand-in for the trading SDK's common enumerations: the codec types the
encryption and compression tables are keyed by."""
from enum import Enum


class EncryptionType(Enum):
    Normal = 0
    Base64 = 1
    RsaBase64 = 2
    DesBase64 = 3


class CompressType(Enum):
    Normal = 0
    Snappy = 1
    Zip = 2
    LZ = 3
