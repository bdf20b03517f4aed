"""The price-adjustment matrix written with pandas (merge, sort, group): the
peer of the benchmark, and the reference the tests compare against."""
from functools import reduce

import numpy as np

SOURCES = [
    ("splits", ["split_ratio"]),
    ("dividends", ["amount"]),
    ("stock_dividends", ["dividend_ratio"]),
    ("allotment", ["allotment_price", "allotment_num"]),
    ("consideration", ["consideration_cash", "consideration_num"]),
    ("share_split", ["share_split_num"]),
]
VALUE_COLUMNS = ["amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
                 "consideration_cash", "consideration_num", "share_split_num"]
NEUTRAL = {c: (1.0 if c in ("split_ratio", "share_split_num") else 0.0) for c in VALUE_COLUMNS}
KEY = ["symbol", "ex_date"]


def pandas_matrix(tables):
    """(indices, nd) from the six raw frames, keyed by table name."""
    frames = []
    for name, cols in SOURCES:
        df = tables[name]
        if name in ("dividends", "stock_dividends"):
            df = df.drop(columns="pay_date")
        df = df[KEY + cols].drop_duplicates(KEY, keep="first")
        frames.append(df)
    joined = reduce(lambda a, b: a.merge(b, on=KEY, how="outer"), frames)
    joined = joined.sort_values(KEY, kind="mergesort").reset_index(drop=True)
    for c in VALUE_COLUMNS:
        joined[c] = joined[c].astype(np.float64).fillna(NEUTRAL[c])
    nd = np.column_stack([joined["ex_date"].to_numpy(np.float64)] + [joined[c].to_numpy() for c in VALUE_COLUMNS])
    indices = joined.groupby("symbol").indices
    return indices, nd
