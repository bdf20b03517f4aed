"""Live bar completion: the stock minute getter appending 240 live bars
(completed by _data_fix) to 5,000 stored rows, the relay answered
in-process, against the same steps in Python (ElementTree, the completion
written as dict code, pandas, numpy.concatenate).  Goal: at least 2x.

Prints the ratio (Python / ours) of interleaved rounds: median and min-max
spread."""
import decimal
import functools
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_live_feed import BARS, Relay, py_stock, stock_answer  # noqa: E402
from timing import interleaved, ratio_line  # noqa: E402

from qzquant.utils.logger import system_log  # noqa: E402
from zantrix.mod.stock.data import live_feed as lf  # noqa: E402
from zantrix.mod.stock.data import live_gate as lg  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402

STORED = 5_000
FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "high_limit", "low_limit",
          "prev_close", "is_paused", "avg_price", "quote_rate", "turnover_rate", "amp_rate"]


def stored_rows():
    rng = np.random.default_rng(5)
    rows = rng.random((STORED, len(FIELDS))) * 10 + 5
    start = pd.Timestamp("2024-08-20 15:00").value
    rows[:, 0] = start - np.arange(STORED)[::-1] * 60 * 10**9
    return rows


# ---- the same steps in Python ----------------------------------------------------------------

def limit(close, ratio):
    value = decimal.Decimal(repr(close)) * (1 + decimal.Decimal(repr(ratio)))
    return float(value.quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP))


def py_fix(row, last_data, last_symbol_dict, rm_mins=()):
    if row["trade_date"].strftime("%H%M") in rm_mins:
        raise ValueError("useless value.")
    s, p = last_data, last_symbol_dict
    if not s.get("high_limit"):
        ratio = float("nan")
    elif s["order_book_id"].endswith(".BJ"):
        ratio = 0.3
    elif row["ticker"].startswith(("30", "688", "689")):
        ratio = 0.2
    elif s.get("is_st"):
        ratio = 0.05
    else:
        ratio = 0.1
    close = s.get("close", 0)
    high, low = (limit(close, ratio), limit(close, -ratio)) if ratio == ratio else (ratio, ratio)
    volume = row.get("volume", 1)
    pv = p["volume"] if "volume" in p else s.get("volume", 1)
    pr = p["turnover_rate"] if "turnover_rate" in p else s.get("turnover_rate", 0)
    values = {
        "high_limit": high, "low_limit": low, "factor": s.get("factor"),
        "prev_close": p["close"] if "close" in p else s.get("close"),
        "is_paused": 0.0 if (row.get("volume") or p.get("volume")) else float(s["is_paused"]),
        "is_st": s.get("is_st"),
        "avg_price": row.get("turnover", 0) / volume if volume else p.get("avg_price", s.get("avg_price", 1)),
        "quote_rate": (row.get("close", 0) / s.get("close", 1) - 1) * 100,
        "turnover_rate": (row.get("volume", 0) * pr / pv if volume and pv else
                          p.get("turnover_rate", s.get("turnover_rate", 1))),
        "amp_rate": (row.get("high", 0) - row.get("low", 0)) / (p["close"] if "close" in p else s.get("close", 1)) * 100,
    }
    row.update(values)
    return row


def py_getter(answer, last_data):
    s = dict(zip(FIELDS, last_data[-1]))
    s["order_book_id"] = "600000.XSHG"
    fix = functools.partial(py_fix, last_data=s, rm_mins=["0930"])
    frame = py_stock(answer, lf.STOCK_FIELDS_REMOTE, lf.STOCK_FIELDS_REMOTE_ID)
    rows, previous = [], {}
    for row in frame.to_dict("records"):
        try:
            previous = fix(row, last_symbol_dict=previous)
            rows.append(previous)
        except Exception:
            pass
    frame = pd.DataFrame(rows)
    frame["trade_date"] = pd.DatetimeIndex(frame["trade_date"]).asi8
    frame = frame[frame["trade_date"] > s["trade_date"]]
    return np.concatenate((last_data, frame[FIELDS].to_numpy(dtype=np.float64)))


def main():
    answer = stock_answer()
    last = stored_rows()
    lf.qz_api = Relay(answer)   # every request the getter builds takes the module's client
    inst = Instrument("600000.XSHG", "CS", market_hq="SH", symbol_hq="600000")

    def ours():
        return lg.stock_minute_quotation_get(inst, "20240820 15:00:01", "20240821 15:00:00", FIELDS, last)

    got, expected = ours(), py_getter(answer, last)
    assert got.shape == (STORED + BARS, len(FIELDS)) and np.allclose(got, expected, equal_nan=True)
    times = interleaved({"ours": ours, "peer": lambda: py_getter(answer, last)}, rounds=15, number=10)
    system_log.clear()
    print(f"{BARS} live bars onto {STORED} stored rows, {len(FIELDS)} columns")
    print(ratio_line("stock minute getter", times["peer"], times["ours"], 2))


if __name__ == "__main__":
    main()
