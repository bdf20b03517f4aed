"""Text and bytes columns of the Feather writer: every destination gets the
same bytes, each record batch holds exactly the UTF-8 values, offsets and
validity bits of its rows, the frame reads back as it was (and as
python3-feather-format reads the same frame from its own file), and bad
values raise before the file is touched.  Large columns take the writer's
fast pass over plain ASCII text; the cases below cross its edges."""
import io
import warnings

import numpy as np
import pandas as pd
import pytest

from zantrix.devprobe import feather

with warnings.catch_warnings():
    # feather-format 0.3 probes pandas' removed names and compares versions with distutils
    warnings.simplefilter("ignore", FutureWarning)
    warnings.simplefilter("ignore", DeprecationWarning)
    import feather as feather_v1

BIG = 300_001  # several threads of the fast pass, several record batches
S = type("S", (str,), {})


def codes(n):
    return np.array(["%06d.XSHE" % (k * 7919 % 5000) for k in range(n)], dtype=object)


def every_null(n):
    col = codes(n)
    col[::5] = None
    col[1::7] = np.nan
    col[2::11] = pd.NA
    col[3::13] = pd.NaT
    col[4::3] = ""
    return col


def non_ascii(n):
    col = np.array(["名称%d" % k for k in range(n)], dtype=object)
    col[::9] = None
    col[1::5] = "é" * (1 + n % 40)
    col[2::7] = "\U0001F600x"
    col[3::11] = ""
    return col


def late(value):
    def make(n):
        col = codes(n)
        col[-1] = value
        return col
    return make


def big_values_on_edges(n):
    """Values of a few MB where the writer's passes split the rows."""
    col = codes(n)
    for at in (0, 16_383, 16_384, 65_535, 131_072, n - 1):
        col[at] = chr(ord("a") + at % 26) * 3_000_000
    return col


def leading_nulls(n):
    col = codes(n)
    col[: n - 10] = None
    return col


CASES = {
    "ascii": (codes, BIG),
    "ascii, every kind of null and empty": (every_null, BIG),
    "non-ascii": (non_ascii, 100_003),
    "ascii, a non-ascii last value": (late("末"), BIG),
    "ascii, a str subclass last": (late(S("sub")), BIG),
    "ascii, a NaN float subclass last": (late(type("F", (float,), {})("nan")), BIG),
    "nulls, then ten values": (leading_nulls, BIG),
    "big values where the rows split": (big_values_on_edges, BIG),
    "empty strings": (lambda n: np.array([""] * n, dtype=object), 1000),
    "one value across many batches": (lambda n: np.array(["x" * 3_000_000, "y", None, "z" * 70_000], dtype=object), 4),
    "str subclasses": (lambda n: np.array([S("abc"), "d", S("é"), None] * (n // 4), dtype=object), 40),
    "bytes": (lambda n: np.array([bytes([k % 256]) * (k % 9) if k % 5 else None for k in range(n)], dtype=object),
              100_003),
    "string dtype": (lambda n: pd.array(["ab", None, "", "中"] * (n // 4), dtype="string"), 80_000),
    "string dtype, ascii": (lambda n: pd.array(["ab", None, "", "xyz"] * (n // 4), dtype="string"), BIG - 1),
    "few rows": (lambda n: np.array(["a", None, "é", "", np.nan, "b", "c"], dtype=object), 7),
}


def is_null(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v))


def encoded(v):
    return v if isinstance(v, bytes) else v.encode("utf-8")


def expected_batches(values, chunk):
    """Each record batch's buffers, as the format lays them out: offsets from
    0, the values' bytes, and the validity bits; a batch that starts on a
    whole byte keeps the column's bitmap bytes as they are (bits past its end
    included), any other gets its bits moved to bit 0."""
    n = len(values)
    valid = np.array([not is_null(v) for v in values], dtype=bool)
    raw = [encoded(v) if ok else b"" for v, ok in zip(values, valid)]
    ends = np.concatenate([[0], np.cumsum([len(r) for r in raw], dtype=np.int64)])
    column_bits = np.packbits(valid, bitorder="little").tobytes()
    out = []
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        offsets = (ends[start:stop + 1] - ends[start]).astype("<i4").tobytes()
        nulls = int((~valid[start:stop]).sum())
        bits = None
        if nulls:
            bits = (column_bits[start // 8:start // 8 + (stop - start + 7) // 8] if start % 8 == 0 else
                    np.packbits(valid[start:stop], bitorder="little").tobytes())
        out.append((stop - start, nulls, bits, offsets, b"".join(raw[start:stop])))
    return out


@pytest.mark.parametrize("chunksize", [None, 7777])
@pytest.mark.parametrize("case", sorted(CASES))
def test_text_columns_hold_their_rows_exactly(tmp_path, case, chunksize):
    make, n = CASES[case]
    col = make(n)
    df = pd.DataFrame({"s": col, "n": np.arange(len(col))})
    kw = {"compression": "uncompressed", "chunksize": chunksize}
    data = feather.to_bytes(df, **kw)
    path = tmp_path / "t.feather"
    feather.write_feather(df, path, **kw)
    buf = io.BytesIO()
    feather.write_feather(df, buf, **kw)
    assert path.read_bytes() == data and buf.getvalue() == data

    values = list(col)
    dump = feather._dump(data)
    want = expected_batches(values, chunksize or 65536)
    assert len(dump["batches"]) == len(want)
    for batch, (length, nulls, bits, offsets, raw) in zip(dump["batches"], want):
        got = batch["columns"][0]
        assert (got["length"], got["null_count"], got["validity"]) == (length, nulls, bits)
        assert got["offsets"] == offsets and got["values"] == raw

    back = feather.read_feather(path)["s"]
    plain = [None if is_null(v) else (v if isinstance(v, bytes) else str(v)) for v in values]
    assert [None if is_null(v) else v for v in back.tolist()] == plain
    lz4 = feather.to_bytes(df, compression="lz4", chunksize=chunksize)
    assert feather.read_feather(lz4).equals(feather.read_feather(data))


@pytest.mark.parametrize("case", ["ascii, every kind of null and empty", "non-ascii", "one value across many batches",
                                  "str subclasses", "few rows"])
def test_text_reads_back_as_feather_format_reads_it(tmp_path, case):
    make, n = CASES[case]
    df = pd.DataFrame({"s": make(n)})
    feather.write_feather(df, tmp_path / "ours.feather")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        # It knows None and NaN as nulls, not pd.NA or NaT.
        nulls_as_none = pd.DataFrame({"s": np.array([None if is_null(v) else v for v in df["s"]], dtype=object)})
        feather_v1.write_dataframe(nulls_as_none, str(tmp_path / "v1.feather"))
        theirs = feather_v1.read_dataframe(str(tmp_path / "v1.feather"))
    ours = feather.read_feather(tmp_path / "ours.feather")
    assert ours["s"].tolist() == theirs["s"].tolist()


def big_with(at, *values):
    col = codes(BIG)
    for k, v in zip(at, values):
        col[k] = v
    return pd.DataFrame({"s": col})


@pytest.mark.parametrize("make, kind, text", [
    (lambda: big_with([250_000], 7), TypeError, "column 's'.*mixes text and integers"),
    (lambda: big_with([250_000], 2.5), TypeError, "column 's'.*mixes text and floats"),
    (lambda: big_with([250_000], b"x"), TypeError, "column 's'.*mixes text and bytes"),
    (lambda: big_with([250_000], [1]), TypeError, r"column 's'.*holds a value of type list \(\[1\]\)"),
    (lambda: big_with([2, 250_000], None, "bad \udc80"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: big_with([250_000], S("\ud800")), UnicodeEncodeError, "surrogates not allowed"),
    # The kind's error goes first, wherever the text UTF-8 cannot hold is.
    (lambda: big_with([10, 299_999], "\udc80", 1), TypeError, "mixes text and integers"),
    (lambda: pd.DataFrame({"s": pd.array(["a"] * 100_000 + ["\udc80"], dtype="string")}), UnicodeEncodeError,
     "surrogates"),
    (lambda: pd.DataFrame({"a": codes(BIG), "b": ["\udc80"] * BIG}), UnicodeEncodeError, "surrogates"),
    (lambda: pd.DataFrame({"a": ["\udc80"] * BIG, "b": [1 + 2j] * BIG}), UnicodeEncodeError, "surrogates"),
])
def test_bad_text_columns_raise_before_the_file_is_touched(tmp_path, make, kind, text):
    df = make()
    dest = tmp_path / "out.feather"
    with pytest.raises(kind, match=text):
        feather.write_feather(df, dest)
    assert not dest.exists()
    dest.write_bytes(b"kept")
    with pytest.raises(kind, match=text):
        feather.write_feather(df, dest)
    assert dest.read_bytes() == b"kept"
    with pytest.raises(kind, match=text):
        feather.to_bytes(df)


class Rewriting(pd.arrays.StringArray):
    """A string column that, when the writer asks its dtype, replaces a value
    of another column with a longer one: Python code running between the
    columns' conversions."""
    victim = None

    @property
    def dtype(self):
        if Rewriting.victim is not None:
            Rewriting.victim[0] = "a value much longer than the one before"
            Rewriting.victim = None
        return super().dtype


def test_a_column_changed_while_later_ones_convert_is_written_as_it_was(tmp_path):
    df = pd.DataFrame({"a": codes(BIG)})
    df["b"] = pd.Series(Rewriting(np.array(["y"] * BIG, dtype=object)))
    first = df["a"][0]
    Rewriting.victim = df["a"].values
    feather.write_feather(df, tmp_path / "t.feather")
    assert df["a"][0] != first  # the frame did change under the writer
    back = feather.read_feather(tmp_path / "t.feather")
    assert back["a"][0] == first and back["a"][1:].tolist() == df["a"][1:].tolist()
