"""Feather files: our library against python3-feather-format (Feather
version 1), pickle, and a raw memory copy of the same bytes, on a
1,000,000-row frame (int64, float64, timestamps, text).

Ratios are the peer's time over ours: above 1.0 we are faster.  For a raw
memory copy the ratio is ours over the copy (the goal: at most 2.0)."""
import io
import os
import pickle
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

warnings.filterwarnings("ignore", category=FutureWarning)  # feather-format 0.3 probes pandas' removed names

import feather as feather_v1  # noqa: E402  python3-feather-format

from zantrix.devprobe import feather  # noqa: E402

ROWS = 1_000_000
REPEAT = 7


def best(contenders):
    """The best time of each contender over REPEAT rounds, each round running
    every contender once, so that none gains from running last."""
    times = {k: [] for k in contenders}
    for _ in range(REPEAT):
        for k, fn in contenders.items():
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return {k: min(v) for k, v in times.items()}


def frames():
    rng = np.random.default_rng(1)
    numeric = pd.DataFrame({
        "volume": rng.integers(0, 10 ** 9, ROWS),
        "close": rng.normal(10, 2, ROWS),
        "datetime": pd.date_range("2015-01-05 09:31", periods=ROWS, freq="min"),
    })
    full = numeric.copy()
    full["order_book_id"] = np.array(["%06d.XSHE" % k for k in rng.integers(0, 5000, ROWS)], dtype=object)
    return numeric, full


def raw_copy(df):
    """The numeric buffers copied into new arrays that stay alive together, as
    a frame read from a file does."""
    arrays = [df[c].to_numpy() for c in df.columns if df[c].dtype != object]

    def copy():
        return [np.array(a, copy=True) for a in arrays]
    return copy


def raw_file_write(df, path):
    """The same numeric bytes written to a file as they lie in memory: the
    floor for any file writer here."""
    arrays = [df[c].to_numpy() for c in df.columns if df[c].dtype != object]

    def write():
        with open(path, "wb") as f:
            for a in arrays:
                f.write(a.view("uint8"))
    return write


def main():
    tmp = tempfile.mkdtemp(prefix="bench_feather_")
    try:
        numeric, full = frames()
        print(f"{ROWS:,} rows; best of {REPEAT}; times in ms")
        for label, df in (("numeric (int64, float64, timestamps)", numeric), ("with text column", full)):
            ours_plain = os.path.join(tmp, "ours_plain.feather")
            ours_lz4 = os.path.join(tmp, "ours_lz4.feather")
            v1 = os.path.join(tmp, "v1.feather")
            pk = os.path.join(tmp, "frame.pickle")

            def pickle_write():
                with open(pk, "wb") as f:
                    pickle.dump(df, f, protocol=5)

            def pickle_read():
                with open(pk, "rb") as f:
                    return pickle.load(f)

            t = best({
                "ours write": lambda: feather.write_feather(df, ours_plain, compression="uncompressed"),
                "ours to_bytes": lambda: feather.to_bytes(df, compression="uncompressed"),
                "ours to BytesIO": lambda: feather.write_feather(df, io.BytesIO(), compression="uncompressed"),
                "ours write lz4": lambda: feather.write_feather(df, ours_lz4),
                "v1 write": lambda: feather_v1.write_dataframe(df, v1),
                "pickle write": pickle_write,
                "raw file write": raw_file_write(df, os.path.join(tmp, "raw.bin")),
                "ours to devnull": lambda: feather.write_feather(df, os.devnull, compression="uncompressed"),
            })
            t.update(best({
                "ours read": lambda: feather.read_feather(ours_plain),
                "ours read lz4": lambda: feather.read_feather(ours_lz4),
                "v1 read": lambda: feather_v1.read_dataframe(v1),
                "pickle read": pickle_read,
                "raw copy": raw_copy(df),
            }))
            assert feather.read_feather(ours_plain).equals(df) and feather.read_feather(ours_lz4).equals(df)
            assert feather_v1.read_dataframe(v1).equals(df)
            assert feather.to_bytes(df, compression="uncompressed") == open(ours_plain, "rb").read()
            print(f"\n== {label}: {sum(df[c].to_numpy().nbytes for c in df.columns if df[c].dtype != object) / 1e6:.0f} MB "
                  "of numeric buffers")
            for k, v in t.items():
                print(f"  {k:<16} {v * 1e3:8.2f}")
            print("  ratios (peer time / ours):")
            for op in ("write", "read"):
                ours = t[f"ours {op}"]
                print(f"    {op:<5} vs feather-format v1: {t[f'v1 {op}'] / ours:5.2f}   vs pickle: "
                      f"{t[f'pickle {op}'] / ours:5.2f}   (lz4: vs v1 {t[f'v1 {op}'] / t[f'ours {op} lz4']:5.2f}, "
                      f"vs pickle {t[f'pickle {op}'] / t[f'ours {op} lz4']:5.2f})")
            if df is numeric:
                print("  ours / raw memory copy of the same bytes (goal <= 2.0):")
                print(f"    write {t['ours write'] / t['raw copy']:5.2f}   read {t['ours read'] / t['raw copy']:5.2f}")
                print("  ours write / raw file write of the same bytes (what the file system costs any writer):")
                print(f"    write {t['ours write'] / t['raw file write']:5.2f}")
                print("  ours write to /dev/null (the library's own cost) / raw memory copy:")
                print(f"    write {t['ours to devnull'] / t['raw copy']:5.2f}")
                print("  ours write into memory (no file system) / raw memory copy of the same bytes:")
                print(f"    to_bytes {t['ours to_bytes'] / t['raw copy']:5.2f}   "
                      f"into a BytesIO {t['ours to BytesIO'] / t['raw copy']:5.2f}")
    finally:
        shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
