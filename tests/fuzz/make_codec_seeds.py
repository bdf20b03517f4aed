"""Seeds for the codec fuzz target: each is a selector byte (the order of
`selector` in codec_fuzz.hpp) and its payload: the packets the framing tests
use, padded DES plaintexts, gzip, LZ4 and snappy payloads of the shapes the
gateways send (and a few broken ones), and round-trip options."""
import gzip
import os
import sys
import zlib

import lz4.frame
import snappy
from google.protobuf import descriptor_pb2, empty_pb2, struct_pb2, timestamp_pb2

from zantrix.mod.tradeapi.sdk.protogen import wire_schema

(PACKET_READ, PACKET_WRITE, DES_PADDING, GZIP_READ, LZ4_READ, SNAPPY_READ, GZIP_ROUND,
 LZ4_ROUND) = range(8)


def packets():
    nested = struct_pb2.Struct()
    nested.update({"code": "000001.SZ", "qty": 100, "legs": [1, 2, {"x": True}]})
    for m in (empty_pb2.Empty(), timestamp_pb2.Timestamp(seconds=9, nanos=5), nested,
              descriptor_pb2.FileDescriptorProto(name="中文.proto")):
        yield wire_schema.encode(m)
    yield from (b"", b"\x01", b"\x01\x00\x00", b"\x05\x00\x00\x00abc", b"\xff\xff\xff\xffabc",
                b"\x00\x00\x00\x00name\x00body", b"\x0a\x00\x00\x00pkg.Quote\x00\x08\x96\x01")


def payloads():
    yield b""
    yield b"000001.SZ,10.5,100;" * 40
    yield bytes(range(256)) * 4
    yield bytes(3000)


def seeds():
    for p in packets():
        yield PACKET_READ, p
    yield PACKET_WRITE, b"\x09pkg.Quote\x08\x96\x01"
    yield PACKET_WRITE, b"\x00"
    for n in (0, 7, 8, 15):
        pad = 8 - n % 8
        yield DES_PADDING, b"p" * n + bytes([pad]) * pad
    for data in payloads():
        gz = gzip.compress(data, 9)
        yield GZIP_READ, gz
        yield GZIP_READ, gz + b"\x00\x00" + gzip.compress(b"tail", 1)
        yield GZIP_READ, gz[:len(gz) // 2]
        named = zlib.compressobj(6, zlib.DEFLATED, 31)
        yield GZIP_READ, named.compress(data) + named.flush()
        for kw in ({}, {"store_size": False}, {"content_checksum": True, "block_checksum": True},
                   {"block_linked": False, "block_size": lz4.frame.BLOCKSIZE_MAX256KB}):
            yield LZ4_READ, lz4.frame.compress(data, **kw)
        yield LZ4_READ, lz4.frame.compress(data)[:-2]
        yield SNAPPY_READ, snappy.compress(data)
    yield GZIP_READ, b"\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\xff\x02\x00abname\x00note\x00\x00\x00"
    yield SNAPPY_READ, b"\xff\xff\xff\xff\x0f\x00"
    yield SNAPPY_READ, b"\x80\x80\x80\x20" + b"\xfe\x01\x00" * 8
    for opt in (0x00, 0x19, 0x36, 0x59, 0x74):
        yield GZIP_ROUND, bytes([opt, 7]) + b"bid=10.5;ask=10.6;" * 20
    for opt in (0x00, 0x0D, 0x16, 0x3F):
        yield LZ4_ROUND, bytes([opt, 3]) + b"bid=10.5;ask=10.6;" * 20


def main(out):
    os.makedirs(out, exist_ok=True)
    for k, (selector, data) in enumerate(seeds()):
        with open(os.path.join(out, "seed%03d" % k), "wb") as f:
            f.write(bytes([selector]) + data)


if __name__ == "__main__":
    main(sys.argv[1])
