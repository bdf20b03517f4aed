"""Building the price-adjustment matrix for 5,000 codes: PayoutCache's build
against the same computation written with pandas, on the same six tables.

Prints both times and the ratio (pandas / ours); the goal is at least 5x."""
import os
import sys
import time

import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pandas_payout import SOURCES, pandas_matrix  # noqa: E402

# The build reads its tables from the cache's own entries here, so no vault
# is asked.
from zantrix.mod.stock.data import payout_cache  # noqa: E402

CODES = 5_000
DAY = 86_400 * 10**9
RATES = {"splits": 2, "dividends": 10, "stock_dividends": 4, "allotment": 1, "consideration": 0.3, "share_split": 0.2}


def make_tables(seed=7):
    rng = np.random.default_rng(seed)
    symbols = np.array([f"{i:06d}.{'SH' if i % 2 else 'SZ'}" for i in range(CODES)], dtype=object)
    start = 7_300 * DAY  # 1990
    tables = {}
    for name, cols in SOURCES:
        n = int(CODES * RATES[name])
        ex = start + rng.integers(0, 12_000, n) * DAY
        order = np.argsort(ex, kind="stable")
        frame = {"symbol": symbols[rng.integers(0, CODES, n)][order], "ex_date": ex[order]}
        for c in cols:
            v = rng.random(n)
            v[rng.random(n) < 0.05] = np.nan  # some empty cells
            frame[c] = v[order]
        if name in ("dividends", "stock_dividends"):
            frame["pay_date"] = ex[order] + 3 * DAY
        tables[name] = pd.DataFrame(frame)
    return tables




def main():
    print(rounds.load_line())
    tables = make_tables()
    cache = payout_cache.PayoutCache()
    for name, _ in SOURCES:
        cache._set_carrays("pd_" + name, tables[name])

    def ours():
        cache._carrays.pop("pre_data", None)
        return cache._get_pre_data()

    indices, nd = ours()
    ref_indices, ref_nd = pandas_matrix(tables)
    assert np.array_equal(nd, ref_nd) and indices.keys() == ref_indices.keys()
    assert all(np.array_equal(indices[k], ref_indices[k]) for k in indices)

    # Interleaved rounds, one call of each per round.
    t_ours, t_pandas = [], []
    for i in range(9):
        if i % 2:  # the order flips every other round
            t_pandas.append(rounds.wall(lambda: pandas_matrix(tables)))
            t_ours.append(rounds.wall(ours))
        else:
            t_ours.append(rounds.wall(ours))
            t_pandas.append(rounds.wall(lambda: pandas_matrix(tables)))
    rows = sum(len(t) for t in tables.values())
    ms = lambda ts: "%.1f ms (%.1f-%.1f)" % tuple(v * 1e3 for v in rounds.spread(ts))  # noqa: E731
    print(f"{CODES} codes, {rows} table rows, matrix {nd.shape[0]} x {nd.shape[1]}")
    print(f"PayoutCache._get_pre_data: {ms(t_ours)}")
    print(f"pandas merge/sort/group:   {ms(t_pandas)}")
    print(f"ratio pandas / ours (median, min-max): {rounds.fmt_ratio(rounds.ratios(t_pandas, t_ours))} (goal >= 5x)")


if __name__ == "__main__":
    main()
