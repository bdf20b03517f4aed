"""Seeds for the codec fuzz target: the packets the framing tests use and
padded DES plaintexts."""
import os
import sys

from google.protobuf import descriptor_pb2, empty_pb2, struct_pb2, timestamp_pb2

from zantrix.mod.tradeapi.sdk.protogen import wire_schema


def seeds():
    nested = struct_pb2.Struct()
    nested.update({"code": "000001.SZ", "qty": 100, "legs": [1, 2, {"x": True}]})
    for m in (empty_pb2.Empty(), timestamp_pb2.Timestamp(seconds=9, nanos=5), nested,
              descriptor_pb2.FileDescriptorProto(name="中文.proto")):
        yield wire_schema.encode(m)
    yield from (b"", b"\x01", b"\x01\x00\x00", b"\x05\x00\x00\x00abc", b"\xff\xff\xff\xffabc",
                b"\x00\x00\x00\x00name\x00body", b"\x0a\x00\x00\x00pkg.Quote\x00\x08\x96\x01")
    for n in (0, 7, 8, 15):
        pad = 8 - n % 8
        yield b"p" * n + bytes([pad]) * pad


def main(out):
    os.makedirs(out, exist_ok=True)
    for k, data in enumerate(seeds()):
        with open(os.path.join(out, "seed%02d" % k), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
