"""The Feather library's pandas face (through the test module
zantrix.devprobe.feather): every frame we write reads back equal, dtypes,
index and labels included; bad frames and bad files give clear errors."""
import datetime
import io
import os
import pathlib
import tempfile

import numpy as np
import pandas as pd
import pytest

from zantrix.devprobe import feather

COMPRESSIONS = ["uncompressed", "lz4", "zstd"]


def roundtrip(df, **kw):
    """Through bytes in memory, and through a file, whose numbers are read
    straight into their blocks."""
    data = feather.to_bytes(df, **kw)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "frame.feather")
        feather.write_feather(df, path, **kw)
        with open(path, "rb") as f:
            assert f.read() == data
        from_file = feather.read_feather(path)
    got = feather.read_feather(data)
    pd.testing.assert_frame_equal(from_file, got, check_freq=False)
    assert got.equals(df), (got, df)
    assert got.dtypes.tolist() == df.dtypes.tolist()
    pd.testing.assert_frame_equal(got, df, check_freq=False)  # a frequency is not stored (nor by pyarrow)
    return got


N = 23

FRAMES = {
    "numbers": lambda: pd.DataFrame({
        **{d: np.arange(N).astype(d) for d in
           ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32"]},
        "f64": np.r_[np.linspace(-1, 1, N - 2), np.nan, np.inf],
        "big": np.array([np.iinfo("int64").min, np.iinfo("int64").max] * 11 + [0]),
        "ubig": np.full(N, np.iinfo("uint64").max, dtype="uint64"),
        "flag": np.arange(N) % 3 == 0,
    }),
    "times": lambda: pd.DataFrame({
        "naive": pd.date_range("2024-01-01 09:30", periods=N, freq="min").insert(3, pd.NaT)[:N],
        "shanghai": pd.date_range("2024-01-01", periods=N, freq="D", tz="Asia/Shanghai"),
        "utc": pd.date_range("1900-01-01", periods=N, freq="7D", tz="UTC").insert(0, pd.NaT)[:N],
        "span": pd.to_timedelta(np.arange(N), unit="s").insert(1, pd.NaT)[:N],
    }),
    "text_and_objects": lambda: pd.DataFrame({
        "code": ["%06d.XSHE" % i for i in range(N)],
        "name": ["平安银行", None, "", "万科Ａ", np.nan] + ["名称%d" % i for i in range(N - 5)],
        "raw": [bytes([i]) * i for i in range(N)],
        "day": [datetime.date(2024, 1, 1) + datetime.timedelta(days=i) for i in range(N - 1)] + [None],
        "maybe": [True, None, False] * 7 + [True, False],
        "count": [1, None] * 11 + [2 ** 40],
        "ratio": [0.5, None, 1] * 7 + [2.0, np.nan],
        "nothing": [None] * N,
    }),
    "categoricals": lambda: pd.DataFrame({
        "market": pd.Categorical(["XSHG", "XSHE", None] * 7 + ["XSHG", "BJ"]),
        "grade": pd.Categorical(["b", "a", "c"] * 7 + ["a", "a"], categories=["c", "b", "a"], ordered=True),
        "lot": pd.Categorical([100, 200] * 11 + [100]),
        "wide": pd.Categorical(["k%d" % (i % 300) for i in range(N)], categories=["k%d" % i for i in range(300)]),
    }),
    "nullable": lambda: pd.DataFrame({
        "Int64": pd.array([1, None] * 11 + [3], dtype="Int64"),
        "UInt8": pd.array([1, None] * 11 + [255], dtype="UInt8"),
        "boolean": pd.array([True, None, False] * 7 + [True, None], dtype="boolean"),
        "Float64": pd.array([0.5, None] * 11 + [1.0], dtype="Float64"),
        "string": pd.array(["a", None, "中"] * 7 + ["b", None], dtype="string"),
    }),
}

INDEXES = {
    "range": lambda n: pd.RangeIndex(n),
    "named_range_with_step": lambda n: pd.RangeIndex(10, 10 + 3 * n, 3, name="row"),
    "codes": lambda n: pd.Index(["id%d" % i for i in range(n)], name="order_book_id"),
    "times": lambda n: pd.DatetimeIndex(pd.date_range("2024-01-02", periods=n, tz="Asia/Shanghai"), name="datetime"),
    "ints_unnamed": lambda n: pd.Index(np.arange(n) * 2),
    "two_levels": lambda n: pd.MultiIndex.from_arrays(
        [["a", "b"] * (n // 2) + ["a"] * (n % 2), pd.date_range("2024-01-01", periods=n)], names=["code", None]),
    "categorical": lambda n: pd.CategoricalIndex(["x", "y"] * (n // 2) + ["x"] * (n % 2), name="kind"),
}


@pytest.mark.parametrize("compression", COMPRESSIONS)
@pytest.mark.parametrize("index", sorted(INDEXES))
@pytest.mark.parametrize("frame", sorted(FRAMES))
def test_frames_read_back_equal(frame, index, compression):
    df = FRAMES[frame]()
    df.index = INDEXES[index](len(df))
    roundtrip(df, compression=compression, chunksize=5)  # several record batches


def test_labels_and_names_come_back():
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3))  # integer column labels
    df.columns.name = "field"
    df.index.name = "n"
    got = roundtrip(df)
    assert got.columns.tolist() == [0, 1, 2] and got.columns.name == "field" and got.index.name == "n"
    df = pd.DataFrame({"close": [1.0, 2.0]}, index=pd.Index(["a", "b"], name="close"))  # index named like a column
    assert roundtrip(df).index.name == "close"


@pytest.mark.parametrize("df", [
    pd.DataFrame(),
    pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="object"),
                  "c": pd.Series([], dtype="datetime64[ns]"), "d": pd.Categorical([])}),
    pd.DataFrame(index=pd.Index(["x", "y"], name="k")),
], ids=["nothing", "no_rows", "no_columns"])
def test_empty_frames(df):
    roundtrip(df)


def test_random_frames_read_back_equal():
    rng = np.random.default_rng(7)
    makers = [
        lambda n: rng.integers(-1000, 1000, n).astype(rng.choice(["int8", "int16", "int32", "int64"])),
        lambda n: np.where(rng.random(n) < 0.2, np.nan, rng.normal(size=n)),
        lambda n: rng.random(n) < 0.5,
        lambda n: pd.to_datetime(rng.integers(0, 2 ** 60, n)).where(rng.random(n) > 0.1),
        lambda n: pd.Series(pd.to_datetime(rng.integers(0, 2 ** 60, n))).dt.tz_localize("UTC").dt.tz_convert(
            "Asia/Shanghai").values,
        lambda n: np.array([None if r < 0.2 else "s%d" % k for r, k in zip(rng.random(n), rng.integers(0, 99, n))],
                           dtype=object),
        lambda n: pd.Categorical(rng.choice(["600000.XSHG", "000001.XSHE", None], n)),
        lambda n: pd.array(np.where(rng.random(n) < 0.3, None, rng.integers(0, 9, n)), dtype="Int32"),
    ]
    for trial in range(40):
        n = int(rng.integers(0, 300))
        df = pd.DataFrame({"c%d" % j: makers[k](n) for j, k in enumerate(rng.integers(0, len(makers), 6))})
        if trial % 3 == 0:
            df.index = pd.Index(rng.integers(0, 50, n), name="i")
        roundtrip(df, compression=COMPRESSIONS[trial % 3], chunksize=int(rng.integers(1, 100)))


def test_large_frame_in_many_batches():
    n = 200_001
    df = pd.DataFrame({"i": np.arange(n), "f": np.arange(n) / 7, "t": pd.date_range("2000", periods=n, freq="s"),
                       "s": pd.Series(np.arange(n) % 1000).astype(str).values})
    roundtrip(df)  # default chunk size: four record batches


def test_paths_and_file_objects(tmp_path):
    df = pd.DataFrame({"a": [1, 2, 3], "s": ["x", "y", None]}, index=pd.Index(list("pqr"), name="k"))
    for dest in (str(tmp_path / "a.feather"), tmp_path / "b.feather"):
        feather.write_feather(df, dest)
        assert feather.read_feather(dest).equals(df)
        with open(dest, "rb") as f:
            assert feather.read_feather(f).equals(df)
    with open(tmp_path / "c.feather", "wb") as f:
        feather.write_feather(df, f, compression="zstd")
    assert feather.read_feather(pathlib.Path(tmp_path / "c.feather")).equals(df)
    buf = io.BytesIO()
    feather.write_feather(df, buf)
    assert buf.getvalue() == feather.to_bytes(df)
    assert feather.read_feather(io.BytesIO(buf.getvalue())).equals(df)
    assert feather.read_feather(buf.getvalue(), columns=["s"]).equals(df[["s"]])


def test_file_system_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        feather.read_feather(str(tmp_path / "missing"))
    with pytest.raises(IsADirectoryError):
        feather.read_feather(tmp_path)
    with pytest.raises(FileNotFoundError):
        feather.write_feather(pd.DataFrame({"a": [1]}), tmp_path / "no" / "such" / "dir")
    with pytest.raises(OSError, match="No space left"):
        feather.write_feather(pd.DataFrame({"a": np.arange(100_000)}), "/dev/full")

    class Refusing(io.RawIOBase):
        def write(self, b):
            raise RuntimeError("disk says no")
    with pytest.raises(RuntimeError, match="disk says no"):
        feather.write_feather(pd.DataFrame({"a": [1]}), Refusing())


@pytest.mark.parametrize("df, kind, text", [
    (pd.DataFrame({"z": [1 + 2j]}), TypeError, "column 'z'.*complex128"),
    (pd.DataFrame({"p": pd.period_range("2024-01", periods=2, freq="M")}), TypeError, "column 'p'"),
    (pd.DataFrame({"m": ["a", 1]}), TypeError, "column 'm'.*mixes text and integers"),
    (pd.DataFrame({"m": [datetime.datetime(2024, 1, 1)]}, dtype=object), TypeError, "column 'm'.*datetime"),
    (pd.DataFrame({"big": [2 ** 70]}), TypeError, "column 'big'.*int64 range"),
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), ValueError, "duplicate column label 'a'"),
    (pd.DataFrame([[1, 2]], columns=["a", 1]), TypeError, "all text or all integers"),
    (pd.DataFrame([[1]], columns=[("a", "b")]), TypeError, "labels must be text or integers"),
    (pd.DataFrame([[1]], columns=pd.MultiIndex.from_tuples([("a", "b")])), TypeError, "several levels"),
    (pd.DataFrame({"c": pd.Categorical(["a"])}).astype({"c": pd.CategoricalDtype([pd.Timestamp(0).to_period("D")])}),
     TypeError, "column 'c'"),
])
def test_frames_that_cannot_be_written(tmp_path, df, kind, text):
    dest = tmp_path / "out.feather"
    with pytest.raises(kind, match=text):
        feather.write_feather(df, dest)
    assert not dest.exists()  # checked before the file is touched


def test_arguments_are_checked():
    df = pd.DataFrame({"a": [1]})
    with pytest.raises(ValueError, match="compression must be"):
        feather.to_bytes(df, compression="snappy")
    with pytest.raises(ValueError, match="chunksize"):
        feather.to_bytes(df, chunksize=0)
    with pytest.raises(TypeError, match="holds a DataFrame"):
        feather.to_bytes(df["a"])
    with pytest.raises(KeyError, match="'b'"):
        feather.read_feather(feather.to_bytes(df), columns=["b"])


def test_bad_files_raise_value_errors():
    good = feather.to_bytes(pd.DataFrame({"a": np.arange(100), "s": ["x"] * 100}), compression="lz4")
    for bad in (b"", b"ARROW1", good[:-1], good[: len(good) // 2], b"PAR1" + good[4:], b"\0" * 64):
        with pytest.raises(ValueError, match="Feather file"):
            feather.read_feather(bad)
    # Every single-byte change either reads or raises ValueError / NotImplementedError.
    for at in range(0, len(good), 7):
        for value in (0x00, 0xFF, good[at] ^ 0x10):
            data = bytearray(good)
            data[at] = value
            try:
                feather.read_feather(bytes(data))
            except (ValueError, NotImplementedError):
                pass


def test_what_is_written_is_arrow_pandas_metadata():
    import json
    df = pd.DataFrame({"c": pd.Categorical(["a"]), "t": pd.date_range("2024", periods=1, tz="Asia/Shanghai")},
                      index=pd.Index(["r"], name="key"))
    dump = feather._dump(feather.to_bytes(df))
    meta = json.loads(dict((m["key"], m["value"]) for m in dump["schema"]["metadata"])["pandas"])
    assert meta["index_columns"] == ["key"]
    cols = {c["field_name"]: c for c in meta["columns"]}
    assert cols["c"]["pandas_type"] == "categorical" and cols["c"]["metadata"] == {"num_categories": 1, "ordered": False}
    assert cols["t"]["pandas_type"] == "datetimetz" and cols["t"]["metadata"] == {"timezone": "Asia/Shanghai"}
    assert cols["key"]["name"] == "key" and cols["key"]["pandas_type"] == "unicode"
    fields = {f["name"]: f for f in dump["schema"]["fields"]}
    assert fields["c"]["dictionary"]["indexType"] == {"name": "int", "isSigned": True, "bitWidth": 8}
    assert fields["t"]["type"] == {"name": "timestamp", "unit": "NANOSECOND", "timezone": "Asia/Shanghai"}


def test_files_without_pandas_metadata_read_with_defaults():
    df = pd.DataFrame({"a": [1, 2]}, index=pd.Index(["x", "y"], name="k"))
    data = feather.to_bytes(df)
    # Same file, its metadata key renamed: the index column becomes a column.
    data = data.replace(b"pandas", b"pandaz")
    got = feather.read_feather(data)
    assert got.columns.tolist() == ["a", "k"] and isinstance(got.index, pd.RangeIndex)


@pytest.mark.parametrize("dtype", [">i2", ">i4", ">i8", ">u2", ">u4", ">u8", ">f2", ">f4", ">f8"])
def test_big_endian_columns_read_back_equal(dtype):
    native = np.dtype(dtype).newbyteorder("=")
    values = np.array([0, 1, 2 if native.kind == "u" else -2, 3, 2 ** 14, 7]).astype(native)
    big = values.astype(dtype)
    df = pd.DataFrame({"v": big, "w": np.arange(len(big), dtype=">i8")}, index=pd.Index(big, name="k"))
    assert df["v"].dtype == np.dtype(dtype)  # pandas keeps the byte order
    for kw in ({"compression": "uncompressed"}, {}):
        got = feather.read_feather(feather.to_bytes(df, **kw))
        assert got["v"].dtype == values.dtype and got["v"].tolist() == values.tolist()
        assert got["w"].tolist() == list(range(len(big))) and got.index.tolist() == values.tolist()
        pd.testing.assert_frame_equal(got, df.astype({"v": values.dtype, "w": "int64"}), check_index_type=False)


@pytest.mark.parametrize("call, kind", [
    (lambda df: feather.to_bytes(df, compression_level="high"), TypeError),
    (lambda df: feather.to_bytes(df, compression_level=2 ** 70), OverflowError),
    (lambda df: feather.to_bytes(df, chunksize=2.5), TypeError),
    (lambda df: feather.to_bytes(df, chunksize=2 ** 64), OverflowError),
    (lambda df: feather.to_bytes(df, compression="lz4\udc80"), UnicodeEncodeError),
    (lambda df: feather.to_bytes(df.rename(columns={"a": "a\udc80"})), UnicodeEncodeError),
    (lambda df: feather.to_bytes(df.set_index(pd.Index([1], name="k\udc80"))), UnicodeEncodeError),
    (lambda df: feather.read_feather(feather.to_bytes(df), columns=["a\udc80"]), KeyError),
])
def test_outside_values_raise_what_python_raises(call, kind):
    """Arguments and labels a caller gives raise Python's own errors for
    them, never a binding library's "Unable to cast"."""
    with pytest.raises(kind) as e:
        call(pd.DataFrame({"a": [1]}))
    assert "Unable to" not in str(e.value)


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_wide_frame_whose_file_outgrows_the_first_guess(compression):
    """Metadata of 3,000 columns is far larger than the column buffers: the
    bytes object to_bytes writes into must grow, and still equal the file."""
    df = pd.DataFrame({"column %04d" % i: np.array([i % 100], dtype="i1") for i in range(3000)})
    assert len(feather.to_bytes(df, compression=compression)) > 1 << 17
    roundtrip(df, compression=compression)
