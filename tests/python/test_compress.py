"""The compression codec table as the gateway links use it."""
import gzip
import zlib

import lz4.frame
import pytest
import snappy

from zantrix.mod.tradeapi.sdk.common import compress as cmp
from zantrix.mod.tradeapi.sdk.common.enums import CompressType

CODECS = [cmp.NoneCompress, cmp.SnappyCompress, cmp.GzipCompress, cmp.Lz4Compress]


def test_table_and_classes():
    assert cmp.support_compress == {CompressType.Normal: cmp.NoneCompress, CompressType.Snappy: cmp.SnappyCompress,
                                    CompressType.Zip: cmp.GzipCompress, CompressType.LZ: cmp.Lz4Compress}
    assert cmp.compress_facory(CompressType.Zip) is cmp.compress_facory(compress_type=CompressType.Zip)
    with pytest.raises(KeyError) as err:
        cmp.compress_facory("Zip")
    assert err.value.args == ("Zip",)
    assert cmp.SnappyCompress.__bases__ == (cmp.NoneCompress,)
    assert cmp.GzipCompress.__bases__ == cmp.Lz4Compress.__bases__ == (object,)
    assert cmp.NoneCompress.__doc__ == cmp.GzipCompress.__doc__ == "Abstract base class for data compress."
    assert cmp.SnappyCompress.__doc__.splitlines()[0] == "Abstract base class for snappy compress."
    assert len(cmp.SnappyCompress.__doc__.splitlines()) == 3
    assert cmp.Lz4Compress.__doc__.splitlines()[0] == "Abstract base class for data compress."
    assert len(cmp.Lz4Compress.__doc__.splitlines()) == 2


def test_plain_codec():
    data = b"payload"
    assert cmp.NoneCompress.compress(data) is data
    assert cmp.NoneCompress.compress("abc") == b"\x61\x62\x63"
    assert cmp.NoneCompress.compress("中文", encoding="gbk") == "中文".encode("gbk")
    assert cmp.NoneCompress.uncompress(data) is data
    assert cmp.NoneCompress.uncompress(b"abc", "utf-8") == "abc"
    with pytest.raises(UnicodeEncodeError):
        cmp.NoneCompress.compress("中文", "ascii")
    with pytest.raises(AttributeError):  # a decoding for data that is not bytes
        cmp.NoneCompress.uncompress("abc", decoding="utf-8")


@pytest.mark.parametrize("codec", CODECS[1:])
@pytest.mark.parametrize("data", [b"x", b"abc" * 1000, bytes(range(256)) * 300])
def test_round_trips_in_each_library_format(codec, data):
    packed = codec.compress(data)
    assert codec.uncompress(packed) == data
    reader = {cmp.SnappyCompress: snappy.uncompress, cmp.GzipCompress: gzip.decompress,
              cmp.Lz4Compress: lz4.frame.decompress}[codec]
    assert reader(packed) == data


def test_gzip_level_nine_and_members():
    data = b"gateway " * 5000
    packed = cmp.GzipCompress.compress(data)
    assert packed[:2] == b"\x1f\x8b" and packed[8] == 2  # XFL 2: slowest, best compression
    assert len(packed) == len(gzip.compress(data, 9))
    two = cmp.GzipCompress.compress(b"one,") + cmp.GzipCompress.compress("two")
    assert cmp.GzipCompress.uncompress(two) == b"one,two"


@pytest.mark.parametrize("codec", [cmp.GzipCompress, cmp.Lz4Compress])
def test_gzip_and_lz4_streams(codec):
    empty = codec.compress(b"")
    assert empty and codec.uncompress(empty) == b""
    packed = codec.compress("行情数据", "gbk")
    assert codec.uncompress(packed) == "行情数据".encode("gbk")
    assert codec.uncompress(packed, decoding="gbk") == "行情数据"
    with pytest.raises(UnicodeDecodeError):
        codec.uncompress(codec.compress(b"\xff\xfe"), "utf-8")
    with pytest.raises(LookupError):
        codec.compress("x", "no-such-encoding")
    with pytest.raises((OSError, RuntimeError, EOFError, zlib.error)):
        codec.uncompress(b"not a stream")
    with pytest.raises(TypeError):
        codec.compress(b"x", encoding="utf-8", decoding="utf-8")


def test_snappy_codec():
    s = cmp.SnappyCompress
    for nothing in (b"", None, ""):
        assert s.compress(nothing) is nothing
        assert s.uncompress(nothing) is nothing
    assert s.compress("中文") == snappy.compress("中文".encode("utf-8"))
    assert s.compress("中文", encoding="gbk") == snappy.compress("中文".encode("utf-8"))  # always UTF-8
    assert s.uncompress(s.compress("abc"), encoding="gbk") == b"abc"  # never text
    with pytest.raises(TypeError):
        s.uncompress(s.compress(b"abc"), decoding="utf-8")
    with pytest.raises(Exception):
        s.uncompress(b"\xff\xff\xff\xff not snappy")


def test_a_missing_library_leaves_its_codec_out(temp_home):
    out = temp_home.python_json(
        "import sys, json\n"
        "sys.modules['snappy'] = None\n"
        "from zantrix.mod.tradeapi.sdk.common import compress as c\n"
        "from zantrix.mod.tradeapi.sdk.common.enums import CompressType as T\n"
        "try:\n    c.compress_facory(T.Snappy); missing = None\n"
        "except KeyError as e:\n    missing = str(e.args[0])\n"
        "z = c.compress_facory(T.Zip)\n"
        "print(json.dumps([missing, hasattr(c, 'SnappyCompress'), len(c.support_compress),\n"
        "                  z.uncompress(z.compress('ok'), 'utf-8')]))\n")
    assert out == ["CompressType.Snappy", False, 3, "ok"]


# ---- hostile payloads: every codec stops at 64 MiB of output ------------------
LIMIT = 64 << 20


def zeros_gzip(*sizes):
    """gzip members of zeros, one per size, streamed so that no input is held."""
    chunk, out = bytes(1 << 20), []
    for n in sizes:
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        while n > 0:
            out.append(c.compress(chunk[:min(n, len(chunk))]))
            n -= len(chunk)
        out.append(c.flush())
    return b"".join(out)


def zeros_lz4(n, source_size=0):
    chunk, c = bytes(1 << 20), lz4.frame.LZ4FrameCompressor()
    out = [c.begin(source_size=source_size)]
    while n > 0:
        out.append(c.compress(chunk[:min(n, len(chunk))]))
        n -= len(chunk)
    out.append(c.flush())
    return b"".join(out)


def zeros_snappy(n):
    """A raw snappy block of n zeros: one literal, then copies of 64 bytes."""
    head, v = bytearray(), n
    while v >= 0x80:
        head.append(v & 0x7F | 0x80)
        v >>= 7
    head.append(v)
    full, rest = divmod(n - 1, 64)
    tail = bytes([(rest - 1) << 2 | 2, 1, 0]) if rest else b""
    return bytes(head) + b"\x00\x00" + b"\xfe\x01\x00" * full + tail


REFUSALS = [
    (cmp.GzipCompress, zeros_gzip, zlib.error, "Error -3 while decompressing data: invalid input data"),
    (cmp.Lz4Compress, zeros_lz4, RuntimeError, "LZ4F_decompress failed with code: ERROR_dstMaxSize_tooSmall"),
    (cmp.SnappyCompress, zeros_snappy, snappy.UncompressError, "Error while decompressing: invalid input"),
]


@pytest.mark.parametrize("codec, make, kind, text", REFUSALS, ids=["gzip", "lz4", "snappy"])
def test_output_stops_at_64_mib(codec, make, kind, text):
    out = codec.uncompress(make(LIMIT))
    assert len(out) == LIMIT and out.count(0) == LIMIT
    del out
    with pytest.raises(kind) as err:
        codec.uncompress(make(LIMIT + 1))
    assert type(err.value) is kind and str(err.value) == text


def test_gzip_bound_counts_all_members():
    half = LIMIT // 2
    assert len(cmp.GzipCompress.uncompress(zeros_gzip(half, half) + b"\x00" * 3)) == LIMIT
    with pytest.raises(zlib.error, match="^Error -3 while decompressing data: invalid input data$"):
        cmp.GzipCompress.uncompress(zeros_gzip(half, 1, half))


def test_stated_sizes_past_the_bound_are_refused_before_inflating():
    # An LZ4 frame that states more than the bound, and a snappy block that
    # does, fail at once: no 64 MiB buffer, no MemoryError for 2^40 bytes.
    small = lz4.frame.compress(b"abc" * 100)
    for stated in (LIMIT + 1, 1 << 40):
        with pytest.raises(RuntimeError, match="^LZ4F_decompress failed with code: ERROR_dstMaxSize_tooSmall$"):
            cmp.Lz4Compress.uncompress(lz4_frame_stating(small, stated))
    assert len(cmp.Lz4Compress.uncompress(zeros_lz4(LIMIT, source_size=LIMIT))) == LIMIT
    with pytest.raises(snappy.UncompressError, match="^Error while decompressing: invalid input$"):
        cmp.SnappyCompress.uncompress(b"\xff\xff\xff\xff\x0f" + b"\x00" * 16)


def lz4_frame_stating(frame, size):
    """The frame with its stated content size replaced (header checksum
    recomputed: the second byte of xxh32 over the descriptor)."""
    b = bytearray(frame)
    assert b[4] & 0x08
    b[6:14] = size.to_bytes(8, "little")
    b[14] = (xxh32(bytes(b[4:14])) >> 8) & 0xFF
    return bytes(b)


def xxh32(data, seed=0):
    p1, p2, p3, p4, p5, m = 2654435761, 2246822519, 3266489917, 668265263, 374761393, 0xFFFFFFFF

    def rotl(x, r):
        return (x << r | x >> (32 - r)) & m

    assert len(data) < 16  # the header descriptors here are short
    h = (seed + p5 + len(data)) & m
    i = 0
    while i + 4 <= len(data):
        h = rotl((h + int.from_bytes(data[i:i + 4], "little") * p3) & m, 17) * p4 & m
        i += 4
    for byte in data[i:]:
        h = rotl((h + byte * p5) & m, 11) * p1 & m
    h ^= h >> 15
    h = h * p2 & m
    h ^= h >> 13
    h = h * p3 & m
    return h ^ h >> 16


def _outcome(fn, data):
    try:
        return "ok", fn(data)
    except Exception as e:  # noqa: BLE001 - the kind and text are what is compared
        return type(e), str(e)


def _gzip_member(data, flags=0, extra=b""):
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = deflate.compress(data) + deflate.flush()
    return (b"\x1f\x8b\x08" + bytes([flags]) + b"\x00" * 4 + b"\x02\xff" + extra + raw
            + zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little"))


_GZ = gzip.compress(b"quote;" * 200)
_LZ = lz4.frame.compress(b"quote;" * 200)
_LZ_NO_SIZE = lz4.frame.compress(b"quote;" * 200, store_size=False, content_checksum=True)
BROKEN = [
    ("gzip", b""), ("gzip", None), ("gzip", b"\x1f"), ("gzip", b"\x00\x00" + _GZ), ("gzip", b"'\"rest"),
    ("gzip", _GZ[:9]), ("gzip", _GZ[:-9]), ("gzip", _GZ[:-1]), ("gzip", _GZ[:3] + b"\x07" + _GZ[4:]),
    ("gzip", _GZ[:2] + b"\x07" + _GZ[3:]), ("gzip", _GZ[:-8] + b"\x00" * 8), ("gzip", _GZ[:-1] + b"\x07"),
    ("gzip", _GZ[:20] + bytes([_GZ[20] ^ 0xFF]) + _GZ[21:]), ("gzip", _GZ + b"\x00\x00\x01"),
    ("gzip", _GZ + b"\x00" * 5 + _GZ), ("gzip", bytearray(_GZ)), ("gzip", memoryview(_GZ)), ("gzip", "text"),
    ("gzip", 5), ("gzip", _gzip_member(b"named", 0x1E, b"\x03\x00abcname\x00comment\x00\x00\x00")),
    ("gzip", _gzip_member(b"x", 0x08, b"no terminator")), ("gzip", _gzip_member(b"x", 0x04, b"\x09\x00ab")),
    ("lz4", b""), ("lz4", b"not a stream"), ("lz4", _LZ[:5]), ("lz4", _LZ[:-3]), ("lz4", _LZ_NO_SIZE[:7]),
    ("lz4", _LZ_NO_SIZE[:-1] + b"\x00"), ("lz4", lz4_frame_stating(_LZ, 1000)),
    ("lz4", lz4_frame_stating(_LZ, 2000)), ("lz4", lz4_frame_stating(_LZ, 0)), ("lz4", _LZ + b"trailing"),
    ("lz4", _LZ_NO_SIZE + _LZ), ("lz4", b"\x50\x2a\x4d\x18\x04\x00\x00\x00abcd" + _LZ),
    ("lz4", bytearray(_LZ)), ("lz4", memoryview(_LZ_NO_SIZE)), ("lz4", "text"), ("lz4", None),
]


@pytest.mark.parametrize("name, data", BROKEN)
def test_broken_and_odd_payloads_read_as_the_library_reads_them(name, data):
    ours, theirs = {"gzip": (cmp.GzipCompress.uncompress, gzip.decompress),
                    "lz4": (cmp.Lz4Compress.uncompress, lz4.frame.decompress)}[name]
    assert _outcome(ours, data) == _outcome(theirs, data)


def test_an_lz4_failure_leaves_the_next_payload_unharmed():
    # A frame cut short mid-way leaves decoder state behind; the next frame,
    # without a stated size, must still read.
    with pytest.raises(RuntimeError):
        cmp.Lz4Compress.uncompress(lz4_frame_stating(_LZ, 2000))
    assert cmp.Lz4Compress.uncompress(_LZ_NO_SIZE) == b"quote;" * 200


def test_snappy_functions_are_looked_up_at_each_call(monkeypatch):
    assert cmp.SnappyCompress.uncompress(cmp.SnappyCompress.compress(b"abc")) == b"abc"
    monkeypatch.setattr(snappy, "compress", lambda d: b"packed:" + d)
    monkeypatch.setattr(snappy, "uncompress", lambda d: b"plain:" + d)
    assert cmp.SnappyCompress.compress("abc") == b"packed:abc"
    assert cmp.SnappyCompress.uncompress(b"abc") == b"plain:abc"
    monkeypatch.undo()
    with pytest.raises(snappy.UncompressError, match="^It's only possible to uncompress bytes$"):
        cmp.SnappyCompress.uncompress("abc")


def test_large_payloads_inflate_side_by_side_on_threads():
    # Large inputs inflate without the GIL; each thread must get its own
    # payload back whole.
    from concurrent.futures import ThreadPoolExecutor
    import random
    rnd = random.Random(5)
    datas = [bytes(rnd.getrandbits(8) for _ in range(1 << 18)) * 2 for _ in range(4)]
    jobs = [(c, c.compress(d), d) for d in datas for c in (cmp.GzipCompress, cmp.Lz4Compress)]
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda j: [j[0].uncompress(j[1]) for _ in range(3)], jobs))
    for (_, _, d), got in zip(jobs, outs):
        assert got == [d, d, d]
