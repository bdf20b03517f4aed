"""Gateway packet framing with protobuf's own message types."""
import struct

import pytest
from google.protobuf import descriptor_pb2, empty_pb2, struct_pb2, timestamp_pb2

from zantrix.mod.tradeapi.sdk.protogen import wire_schema as ws


def nested():
    m = struct_pb2.Struct()
    m.update({"code": "000001.SZ", "qty": 100, "legs": [1, 2, {"x": True}]})
    return m


@pytest.mark.parametrize("message", [empty_pb2.Empty(), timestamp_pb2.Timestamp(seconds=9, nanos=5), nested(),
                                     descriptor_pb2.FileDescriptorProto(name="中文.proto")])
def test_round_trip_and_layout(message):
    packet = ws.encode(message)
    body = message.SerializeToString()
    name = message.DESCRIPTOR.full_name.encode()
    assert packet == struct.pack("<I", len(name) + 1) + name + b"\x00" + body
    assert ws.decode(packet) == ws.decode(s=bytearray(packet)) == body
    assert type(ws.decode(packet)) is bytes


def test_empty_message_packet_ends_with_the_terminator():
    assert ws.encode(empty_pb2.Empty()) == b"\x16\x00\x00\x00google.protobuf.Empty\x00"
    assert ws.decode(ws.encode(empty_pb2.Empty())) == b""


def test_worked_example():
    packet = b"\x0a\x00\x00\x00" + b"pkg.Quote" + b"\x00" + b"\x08\x96\x01"
    assert len(packet) == 17
    assert ws.decode(packet) == packet[14:] == b"\x08\x96\x01"


@pytest.mark.parametrize("packet,body", [
    (b"", b""), (b"\x01", b""), (b"\x01\x00", b""), (b"\x01\x00\x00", b""),
    (b"\x05\x00\x00\x00abc", b""),                       # length beyond the packet
    (b"\xff\xff\xff\xffabc", b""),                       # 4 + n past 32 bits
    (b"\x00\x00\x00\x00name\x00body", b"name\x00body"),  # n = 0: everything after the field
    (b"\x02\x00\x00\x00a\x01body", b"body"),             # terminator not checked
])
def test_decode_of_odd_packets(packet, body):
    assert ws.decode(packet) == body


def test_same_body_under_two_names():
    t = timestamp_pb2.Timestamp(seconds=1)
    d = descriptor_pb2.DescriptorProto.ReservedRange(start=1)
    assert t.SerializeToString() == d.SerializeToString()
    pa, pb = ws.encode(t), ws.encode(d)
    assert pa[:4] != pb[:4] and pa[4:-2] != pb[4:-2]
    assert pa[-2:] == pb[-2:] and ws.decode(pa) == ws.decode(pb)


def test_errors_reach_the_caller():
    from google.protobuf.message import EncodeError
    unset = descriptor_pb2.UninterpretedOption.NamePart(name_part="x")  # proto2, 'is_extension' required
    with pytest.raises(EncodeError):
        ws.encode(unset)
    with pytest.raises(AttributeError):
        ws.encode(b"not a message")
    with pytest.raises(TypeError, match="bytes-like"):
        ws.decode("\x01\x00\x00\x00")
    with pytest.raises(TypeError):
        ws.encode()
