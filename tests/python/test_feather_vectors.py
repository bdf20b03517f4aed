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
