"""Shared reading of the stand-in column stores under the local data root.

A store is a directory named after a fixed bar type or table name, holding
"fields.json" (the column names in order), "index.json" (code -> [start,
stop) row range) and the columns as .npy files ("rows.npy", one 2-D float64
array, for bar stores; "col_<k>.npy" per column position otherwise).  Files
are named by the store, never by a caller's text, and arrays are read with
allow_pickle=False."""
import json
import os

import numpy as np

BAR_TYPES = ("daily", "minute", "daily_futures", "minute_futures", "daily_fund", "daily_repo", "minute_repo",
             "daily_option", "minute_option")
TABLES = ("index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
          "money_flow", "fund_net_value", "tick")


def store_dir(name, allowed):
    if not isinstance(name, str) or name not in allowed:
        raise ValueError("未知的数据存储: %r" % (name,))
    from zantrix.mod.kelpo import setting

    return os.path.join(setting.INFO_PATH, name)


def read_json(directory, name):
    with open(os.path.join(directory, name), encoding="utf-8") as f:
        return json.load(f)


def read_array(directory, name):
    return np.load(os.path.join(directory, name), allow_pickle=False)


def row_range(index, order_book_id):
    span = index.get(order_book_id) if isinstance(order_book_id, str) else None
    return (0, 0) if span is None else (int(span[0]), int(span[1]))
