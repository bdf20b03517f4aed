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
