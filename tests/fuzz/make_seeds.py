"""Seeds for the Feather fuzz target: files our writer makes from frames of
every kind it writes, in each compression."""
import os
import sys

import numpy as np
import pandas as pd

from zantrix.devprobe import feather


def frames():
    n = 40
    yield pd.DataFrame({
        "i8": np.arange(n, dtype="int8"), "u32": np.arange(n, dtype="uint32"), "f": np.linspace(0, 1, n),
        "b": np.arange(n) % 3 == 0, "t": pd.date_range("2024-01-01", periods=n, freq="h"),
        "tz": pd.date_range("2024-01-01", periods=n, tz="Asia/Shanghai"),
        "s": [None if i % 7 == 0 else "代码%d" % i for i in range(n)],
        "c": pd.Categorical(["x", "y", None, "z"] * (n // 4)),
        "o": [i if i % 5 else None for i in range(n)],
        "d": [pd.Timestamp("2020-01-01").date()] * n,
        "m": pd.array([1, None] * (n // 2), dtype="Int64"),
    }, index=pd.Index(["r%d" % i for i in range(n)], name="key"))
    yield pd.DataFrame({"x": [1.5, None, 3.0]}, index=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1)]))
    yield pd.DataFrame({"empty": pd.Series([], dtype="float64")})


def main(out):
    os.makedirs(out, exist_ok=True)
    for k, df in enumerate(frames()):
        for comp in ("uncompressed", "lz4", "zstd"):
            with open(os.path.join(out, "seed_%d_%s.feather" % (k, comp)), "wb") as f:
                f.write(feather.to_bytes(df, compression=comp, chunksize=16))


if __name__ == "__main__":
    main(sys.argv[1])
