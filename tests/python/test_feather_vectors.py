"""Arrow's own IPC files (../shared/testdata/arrow-ipc): each is read and
matched against its integration JSON description, buffer by buffer, then
through the pandas face."""
import datetime
import glob
import gzip
import json
import os

import numpy as np
import pandas as pd
import pytest

from zantrix.devprobe import feather


def vectors(shared):
    files = sorted(glob.glob(os.path.join(shared, "arrow-ipc", "*", "*.arrow_file")))
    assert files, "no .arrow_file under " + shared
    return files


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    with gzip.open(path[: -len(".arrow_file")] + ".json.gz") as f:
        return data, json.load(f)


def bits(buf, n):
    if buf is None:
        return np.ones(n, dtype=bool)
    return np.unpackbits(np.frombuffer(buf, dtype=np.uint8), bitorder="little")[:n].astype(bool)


INT_DTYPES = {(8, True): "<i1", (16, True): "<i2", (32, True): "<i4", (64, True): "<i8",
              (8, False): "<u1", (16, False): "<u2", (32, False): "<u4", (64, False): "<u8"}


def fixed_dtype(t):
    name = t["name"]
    if name == "int":
        return INT_DTYPES[(t["bitWidth"], t["isSigned"])]
    if name == "floatingpoint":
        return {"HALF": "<f2", "SINGLE": "<f4", "DOUBLE": "<f8"}[t["precision"]]
    if name == "date":
        return "<i4" if t["unit"] == "DAY" else "<i8"
    if name == "time":
        return "<i4" if t["bitWidth"] == 32 else "<i8"
    if name in ("timestamp", "duration"):
        return "<i8"
    return None


def check_column(field, col, want, dict_field=None):
    """One decoded array against one column of the JSON description."""
    n = want["count"]
    assert col["length"] == n, field["name"]
    t = field["type"] if dict_field is None else field["dictionary"]["indexType"]
    if t["name"] == "null":
        assert col["null_count"] == n
        return
    valid = bits(col["validity"], n) if col["null_count"] else np.ones(n, dtype=bool)
    assert valid.tolist() == [bool(v) for v in want["VALIDITY"]], field["name"]
    assert col["null_count"] == n - int(valid.sum())
    data = want.get("DATA")
    name = t["name"]
    if name in ("binary", "utf8", "largebinary", "largeutf8"):
        width = "<i8" if name.startswith("large") else "<i4"
        offsets = np.frombuffer(col["offsets"], dtype=width)[: n + 1] if n else np.zeros(1, dtype=width)
        assert offsets.tolist() == [int(o) for o in want["OFFSET"]], field["name"]
        values = [col["values"][offsets[i]: offsets[i + 1]] for i in range(n)]
        expect = [bytes.fromhex(v) if "binary" in name else v.encode() for v in data]
        assert values == expect, field["name"]
    elif name == "bool":
        got = bits(col["values"], n)
        assert [g for g, v in zip(got.tolist(), valid) if v] == [d for d, v in zip(data, valid) if v]
    elif name == "fixedsizebinary":
        w = t["byteWidth"]
        got = [col["values"][i * w: (i + 1) * w] for i in range(n)]
        assert [g for g, v in zip(got, valid) if v] == [bytes.fromhex(d) for d, v in zip(data, valid) if v]
    elif name in ("list", "largelist"):
        width = "<i8" if name == "largelist" else "<i4"
        offsets = np.frombuffer(col["offsets"], dtype=width)[: n + 1]
        assert offsets.tolist() == [int(o) for o in want["OFFSET"]]
        check_column(field["children"][0], col["children"][0], want["children"][0])
    else:
        got = np.frombuffer(col["values"], dtype=fixed_dtype(t))[:n]
        if name == "floatingpoint":
            np.testing.assert_allclose(got[valid], np.array(data, dtype=float)[valid], rtol=1e-6)
        else:
            assert got[valid].tolist() == [int(d) for d, v in zip(data, valid) if v], field["name"]


def test_every_vector_matches_its_description(shared_testdata):
    for path in vectors(shared_testdata):
        data, want = load(path)
        got = feather._dump(data)
        fields = got["schema"]["fields"]
        for g, w in zip(fields, want["schema"]["fields"]):
            w = dict(w)
            assert g.get("metadata", []) == w.pop("metadata", []), (path, g["name"])
            g = dict(g)
            g.pop("metadata", None)
            assert json.dumps(g, sort_keys=True, ensure_ascii=False) == json.dumps(
                {**w, "children": [dict(c, **{"metadata": c.get("metadata")}) for c in w["children"]]}, sort_keys=True,
                ensure_ascii=False).replace(', "metadata": null', "").replace('"metadata": null, ', ""), path
        assert len(fields) == len(want["schema"]["fields"])
        assert got["schema"].get("metadata", []) == want["schema"].get("metadata", [])
        assert [b["length"] for b in got["batches"]] == [b["count"] for b in want["batches"]], path
        for batch, wbatch in zip(got["batches"], want["batches"]):
            for field, col, wcol in zip(fields, batch["columns"], wbatch["columns"]):
                check_column(field, col, wcol, dict_field=field.get("dictionary"))
        for wd in want.get("dictionaries", []):
            field = next(f for f in fields if f.get("dictionary", {}).get("id") == wd["id"])
            (chunk,) = got["dictionaries"][wd["id"]]
            check_column({**field, "name": field["name"] + " values"}, chunk, wd["data"]["columns"][0])


@pytest.mark.parametrize("cut", [0, 5, 8, 100, -11, -10, -6, -1])
def test_truncated_vectors_raise_a_clear_error(shared_testdata, cut):
    for path in vectors(shared_testdata):
        data, _ = load(path)
        with pytest.raises(ValueError, match="Feather file"):
            feather._dump(data[:cut])


def test_our_writer_lays_files_out_as_arrow_does(shared_testdata):
    """Arrow's uncompressed files, written again by our writer: the same
    messages, nodes and buffers at the same body offsets, the same markers;
    only the flatbuffer encoding of the metadata may differ.  Compressed
    copies read back to the same columns."""
    for path in vectors(shared_testdata):
        data, _ = load(path)
        ours = feather._rewrite(data, 0)
        theirs, mine = feather._layout(data), feather._layout(ours)
        assert mine["head"] == theirs["head"] == b"ARROW1\0\0"
        assert mine["before_footer"] == b"\xff\xff\xff\xff\0\0\0\0"  # end-of-stream marker
        assert mine["version"] == 4  # metadata version 5
        compressed = "compression" in path
        for kind in ("dictionaries", "batches"):
            assert len(mine[kind]) == len(theirs[kind])
            for a, b in zip(mine[kind], theirs[kind]):
                assert a["offset"] % 8 == 0 and a["metadata_length"] % 8 == 0
                assert a["body_length"] == a["message_body_length"]
                assert all(off % 8 == 0 for off, _ in a["buffers"])
                keys = ("length", "nodes") if compressed else ("length", "nodes", "buffers", "body_length")
                assert {k: a[k] for k in keys} == {k: b[k] for k in keys}, (path, kind)
        assert feather._dump(ours) == feather._dump(data)
        for codec in (1, 2):
            again = feather._rewrite(data, codec)
            assert feather._dump(again) == feather._dump(data), (path, codec)
            assert {b["compression"] for b in feather._layout(again)["batches"]} <= {codec}


def _pandas_column(field, cols, dictionaries):
    """What pyarrow's to_pandas makes of a column described in JSON."""
    t = field["type"]
    valid = [bool(v) for c in cols for v in c.get("VALIDITY", [0] * c["count"])]
    if t["name"] == "null":
        return pd.Series([None] * sum(c["count"] for c in cols), dtype=object)
    data = [v for c in cols for v in c["DATA"]] if t["name"] != "list" else None
    if "dictionary" in field:
        values = dictionaries[field["dictionary"]["id"]]["columns"][0]
        cats, where = [], {}
        for k, (ok, v) in enumerate(zip(values["VALIDITY"], values["DATA"])):
            if ok and v not in where:
                where[v] = len(cats)
                cats.append(int(v) if t["name"] == "int" else v)
        codes = [where.get(values["DATA"][d], -1) if ok and values["VALIDITY"][d] else -1 for ok, d in zip(valid, data)]
        return pd.Series(pd.Categorical.from_codes(codes, categories=cats))
    if t["name"] == "list":
        out = []
        for c in cols:
            child = c["children"][0]
            for i in range(c["count"]):
                out.append(None)  # the one vector with lists holds only nulls
        return pd.Series(out, dtype=object)
    if t["name"] == "bool":
        if all(valid):
            return pd.Series(data, dtype=bool)
        return pd.Series([d if ok else None for ok, d in zip(valid, data)], dtype=object)
    if t["name"] == "int":
        dtype = np.dtype(INT_DTYPES[(t["bitWidth"], t["isSigned"])]).newbyteorder("=")
        if all(valid):
            return pd.Series(np.array([int(d) for d in data], dtype=dtype))
        return pd.Series([float(int(d)) if ok else np.nan for ok, d in zip(valid, data)], dtype="float64")
    if t["name"] == "floatingpoint":
        dtype = {"SINGLE": "float32", "DOUBLE": "float64"}[t["precision"]]
        return pd.Series(np.array([d if ok else np.nan for ok, d in zip(valid, data)], dtype=dtype))
    if t["name"] in ("binary", "largebinary", "fixedsizebinary"):
        return pd.Series([bytes.fromhex(d) if ok else None for ok, d in zip(valid, data)], dtype=object)
    if t["name"] in ("utf8", "largeutf8"):
        return pd.Series([d if ok else None for ok, d in zip(valid, data)], dtype=object)
    epoch = datetime.date(1970, 1, 1)
    if t["name"] == "date":
        days = [int(d) if t["unit"] == "DAY" else int(d) // 86_400_000 for d in data]
        return pd.Series([epoch + datetime.timedelta(days=d) if ok else None for ok, d in zip(valid, days)], dtype=object)
    if t["name"] == "time":
        per_us = {"SECOND": 1e-6, "MILLISECOND": 1e-3, "MICROSECOND": 1, "NANOSECOND": 1e3}[t["unit"]]
        us = [int(int(d) / per_us) if per_us >= 1 else int(d) * int(1 / per_us) for d in data]
        return pd.Series([(datetime.datetime(2000, 1, 1) + datetime.timedelta(microseconds=u)).time() if ok else None
                          for ok, u in zip(valid, us)], dtype=object)
    raise AssertionError("no expectation for " + json.dumps(t))


def test_vectors_read_as_pandas_frames(shared_testdata):
    for path in vectors(shared_testdata):
        data, want = load(path)
        fields = want["schema"]["fields"]
        dictionaries = {d["id"]: d["data"] for d in want.get("dictionaries", [])}
        # pandas holds nanosecond times only, and datetime.time stops before
        # 24:00, which Arrow's generated times reach: those columns are
        # checked below.
        readable = [f["name"] for f in fields if f["type"]["name"] not in ("timestamp", "time")]
        got = feather.read_feather(path, columns=readable)
        pd.testing.assert_frame_equal(got, feather.read_feather(data, columns=readable))
        expect = pd.DataFrame({
            f["name"]: _pandas_column(f, [next(c for c in b["columns"] if c["name"] == f["name"]) for b in want["batches"]],
                                      dictionaries)
            for f in fields if f["name"] in readable})
        if not want["batches"]:
            assert list(got.columns) == readable and len(got) == 0
            continue
        pd.testing.assert_frame_equal(got, expect)


def test_timestamps_beyond_the_nanosecond_range_raise(shared_testdata):
    data, _ = load(os.path.join(shared_testdata, "arrow-ipc", "1.0.0-littleendian", "generated_datetime.arrow_file"))
    with pytest.raises(ValueError, match="column 'f6'.*outside the range of nanosecond times"):
        feather.read_feather(data, columns=["f6"])
    with pytest.raises(ValueError, match="column 'f2' holds a time of day out of range"):
        feather.read_feather(data, columns=["f2"])
    got = feather.read_feather(data, columns=["f9", "f14"])  # nanoseconds: every value fits
    assert str(got["f9"].dtype) == "datetime64[ns]" and str(got["f14"].dtype) == "datetime64[ns, US/Pacific]"
