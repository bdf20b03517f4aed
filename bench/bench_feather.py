"""Feather files: our library against python3-feather-format (Feather
version 1), pickle, a plain write() of the same file bytes and a raw memory
copy, on 1,000,000-row frames: numeric without timestamps (int64, float64),
numeric with a timestamp column, and with a text column too.

Every contender runs once per round, rounds interleaved, so that none gains
from running last; each ratio is taken per round and printed as the median
with the min-max spread of the rounds.  Ratios against peers are the peer's
time over ours (above 1.0 we are faster); against a floor (a plain write()
of the same bytes, a memory copy) they are ours over the floor.  Goals: a
file write within 1.2x of a plain write() of the same bytes; to_bytes within
2.0x of a memory copy."""
import io
import os
import pickle
import shutil
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

warnings.filterwarnings("ignore", category=FutureWarning)  # feather-format 0.3 probes pandas' removed names

import feather as feather_v1  # noqa: E402  python3-feather-format

import rounds  # noqa: E402
from zantrix.devprobe import feather  # noqa: E402

ROWS = 1_000_000
ROUNDS = 9


def timed_rounds(contenders):
    """Per contender, its time in each round; rounds interleave contenders."""
    times = {k: [] for k in contenders}
    for i in range(ROUNDS):
        for k in rounds.round_order(contenders, i):
            t = time.perf_counter()
            contenders[k]()
            times[k].append(time.perf_counter() - t)
    return times


def spread(num, den):
    """Median and min-max of the per-round ratios num / den."""
    r = [a / b for a, b in zip(num, den)]
    return f"{statistics.median(r):5.2f} ({min(r):.2f}-{max(r):.2f})"


def frames():
    rng = np.random.default_rng(1)
    plain = pd.DataFrame({"volume": rng.integers(0, 10 ** 9, ROWS), "close": rng.normal(10, 2, ROWS)})
    stamped = plain.copy()
    stamped["datetime"] = pd.date_range("2015-01-05 09:31", periods=ROWS, freq="min")
    full = stamped.copy()
    full["order_book_id"] = np.array(["%06d.XSHE" % k for k in rng.integers(0, 5000, ROWS)], dtype=object)
    return {"numeric, no timestamps (int64, float64)": plain,
            "numeric with timestamps (int64, float64, datetime64)": stamped,
            "with a text column too": full}


def raw_copy(df):
    """The numeric buffers copied into new arrays that stay alive together, as
    a frame read from a file does."""
    arrays = [df[c].to_numpy() for c in df.columns if df[c].dtype != object]

    def copy():
        return [np.array(a, copy=True) for a in arrays]
    return copy


def plain_write(data, path):
    """The finished file's bytes written with one plain write(): what the file
    system costs any writer of this file."""
    def write():
        with open(path, "wb") as f:
            f.write(data)
    return write


def run_frame(label, df, tmp):
    ours_plain = os.path.join(tmp, "ours_plain.feather")
    ours_lz4 = os.path.join(tmp, "ours_lz4.feather")
    v1 = os.path.join(tmp, "v1.feather")
    pk = os.path.join(tmp, "frame.pickle")
    data = feather.to_bytes(df, compression="uncompressed")

    def pickle_write():
        with open(pk, "wb") as f:
            pickle.dump(df, f, protocol=5)

    def pickle_read():
        with open(pk, "rb") as f:
            return pickle.load(f)

    t = timed_rounds({
        "ours write": lambda: feather.write_feather(df, ours_plain, compression="uncompressed"),
        "plain write()": plain_write(data, os.path.join(tmp, "plain.bin")),
        "ours write lz4": lambda: feather.write_feather(df, ours_lz4),
        "ours to_bytes": lambda: feather.to_bytes(df, compression="uncompressed"),
        "ours to BytesIO": lambda: feather.write_feather(df, io.BytesIO(), compression="uncompressed"),
        "v1 write": lambda: feather_v1.write_dataframe(df, v1),
        "pickle write": pickle_write,
    })
    t.update(timed_rounds({
        "ours read": lambda: feather.read_feather(ours_plain),
        "ours read lz4": lambda: feather.read_feather(ours_lz4),
        "v1 read": lambda: feather_v1.read_dataframe(v1),
        "pickle read": pickle_read,
        "raw copy": raw_copy(df),
    }))
    assert feather.read_feather(ours_plain).equals(df) and feather.read_feather(ours_lz4).equals(df)
    assert feather_v1.read_dataframe(v1).equals(df)
    assert open(ours_plain, "rb").read() == data

    numeric_mb = sum(df[c].to_numpy().nbytes for c in df.columns if df[c].dtype != object) / 1e6
    print(f"\n== {label}: {numeric_mb:.0f} MB of numeric buffers; file {len(data) / 1e6:.0f} MB")
    print("  median ms:  " + "  ".join(f"{k} {statistics.median(v) * 1e3:.1f}" for k, v in t.items()))
    print("  peer / ours (above 1.0: ours faster), median (min-max):")
    for op in ("write", "read"):
        print(f"    {op:<5} vs feather-format v1 {spread(t[f'v1 {op}'], t[f'ours {op}'])}"
              f"   vs pickle {spread(t[f'pickle {op}'], t[f'ours {op}'])}"
              f"   lz4 vs v1 {spread(t[f'v1 {op}'], t[f'ours {op} lz4'])}")
    print("  ours / floor, median (min-max):")
    print(f"    file write / plain write() of the same bytes (goal <= 1.2) {spread(t['ours write'], t['plain write()'])}")
    print(f"    to_bytes / raw memory copy (goal <= 2.0)                   {spread(t['ours to_bytes'], t['raw copy'])}")
    print(f"    into a BytesIO / raw memory copy                           {spread(t['ours to BytesIO'], t['raw copy'])}")
    print(f"    read / raw memory copy                                     {spread(t['ours read'], t['raw copy'])}")


def main():
    tmp = tempfile.mkdtemp(prefix="bench_feather_")
    try:
        print(f"{ROWS:,} rows; {ROUNDS} interleaved rounds, the order flipped every other round; {rounds.load_line()}")
        for label, df in frames().items():
            run_frame(label, df, tmp)
    finally:
        shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
