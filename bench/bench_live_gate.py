"""Live bar completion: the stock minute getter appending 240, 2,400 and
24,000 live bars (completed by _data_fix) to 5,000 stored rows, the relay
answered in-process.  Goal: at least 2x.

The reference is the fastest Python a user would write for the same rows:
the answer read by ElementTree into whole columns (bench_live_feed), the
completion computed over those columns with numpy (the price limits once,
from the last stored row; the previous-row chain as shifts, a forward fill
and a cumulative product), numpy.concatenate.  Outputs are checked equal at
every size before timing.  A second line gives the ratio against the
per-row version this benchmark used to race (the completion as dict code
per row, with the limits recomputed per row through Decimal).

Prints the ratio (Python / ours) of interleaved rounds (the order flips
every round): median [min-max], and the load average."""
import decimal
import functools
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_live_feed import Relay, peer_stock, py_stock, stock_answer  # noqa: E402
from rounds import interleaved, load_line, spread  # noqa: E402

from qzquant.utils.logger import system_log  # noqa: E402
from zantrix.mod.stock.data import live_feed as lf  # noqa: E402
from zantrix.mod.stock.data import live_gate as lg  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402

STORED = 5_000
SIZES = (240, 2_400, 24_000)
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


def peer_limits(s):
    """The price limits of every live row: they depend on the last stored row
    only."""
    if not s.get("high_limit"):
        return float("nan"), float("nan")
    ratio = 0.3 if s["order_book_id"].endswith(".BJ") else 0.2 if s["ticker"].startswith(("30", "688", "689")) \
        else 0.05 if s.get("is_st") else 0.1
    return limit(s.get("close", 0), ratio), limit(s.get("close", 0), -ratio)


def peer_getter(answer, last_data):
    s = dict(zip(FIELDS, last_data[-1]))
    s["order_book_id"] = "600000.XSHG"
    live = peer_stock(answer, dict(zip(lf.STOCK_FIELDS_REMOTE_ID, lf.STOCK_FIELDS_REMOTE)))
    times = live["trade_date"].dt
    live = live[(times.hour != 9) | (times.minute != 30)].reset_index(drop=True)
    s["ticker"] = live["ticker"].iloc[0] if len(live) else ""
    close, volume = live["close"].to_numpy(), live["volume"].to_numpy()
    high, low, turnover = live["high"].to_numpy(), live["low"].to_numpy(), live["turnover"].to_numpy()
    prev_close = np.concatenate(([s["close"]], close[:-1]))
    prev_volume = np.concatenate(([s["volume"]], volume[:-1]))
    high_limit, low_limit = peer_limits(s)
    # avg_price: turnover / volume, else the previous row's (the stored one's first)
    avg = pd.Series(np.where(volume != 0, turnover / np.where(volume != 0, volume, 1), np.nan)).ffill()
    avg = avg.fillna(s["avg_price"]).to_numpy()
    # turnover_rate: the previous one scaled by volume / previous volume, where both trade
    step = np.where((volume != 0) & (prev_volume != 0), volume / np.where(prev_volume != 0, prev_volume, 1), 1.0)
    turnover_rate = s["turnover_rate"] * np.cumprod(step)
    paused = np.where((volume != 0) | (np.arange(len(volume)) > 0) & (prev_volume != 0), 0.0, float(s["is_paused"]))
    columns = {
        "trade_date": live["trade_date"].to_numpy().astype(np.int64).astype(np.float64),
        "open": live["open"].to_numpy(), "high": high, "low": low, "close": close, "volume": volume,
        "turnover": turnover, "high_limit": np.full(len(live), high_limit), "low_limit": np.full(len(live), low_limit),
        "prev_close": prev_close, "is_paused": paused, "avg_price": avg,
        "quote_rate": (close / s["close"] - 1) * 100, "turnover_rate": turnover_rate,
        "amp_rate": (high - low) / prev_close * 100,
    }
    rows = np.column_stack([columns[f] for f in FIELDS])
    rows = rows[rows[:, 0] > s["trade_date"]]
    return np.concatenate((last_data, rows))


def main():
    last = stored_rows()
    inst = Instrument("600000.XSHG", "CS", market_hq="SH", symbol_hq="600000")

    def ours():
        return lg.stock_minute_quotation_get(inst, "20240820 15:00:01", "20240821 15:00:00", FIELDS, last)

    print(load_line())
    for n in SIZES:
        answer = stock_answer(n)
        lf.qz_api = Relay(answer)   # every request the getter builds takes the module's client
        got = ours()
        for reference in (peer_getter, py_getter):
            expected = reference(answer, last)   # the bars stamped 09:30 are dropped
            assert got.shape == expected.shape and got.shape[0] > STORED, reference
            assert np.allclose(got, expected, equal_nan=True, rtol=1e-12, atol=0), reference
        t = interleaved({"ours": ours, "peer": lambda: peer_getter(answer, last),
                         "old": lambda: py_getter(answer, last)}, rounds=15 if n < 24_000 else 7)
        system_log.clear()
        med, lo, hi = spread([p / o for p, o in zip(t["peer"], t["ours"])])
        old = spread([p / o for p, o in zip(t["old"], t["ours"])])
        print(f"{n:,} live bars ({got.shape[0] - STORED:,} kept) onto {STORED:,} stored rows, {len(FIELDS)} columns: ours "
              f"{np.median(t['ours']) * 1e3:.3f} ms, numpy reference {np.median(t['peer']) * 1e3:.3f} ms; "
              f"ratio {med:.1f}x [{lo:.1f}-{hi:.1f}] (goal >= 2x)")
        print(f"    against the old per-row reference ({np.median(t['old']) * 1e3:.3f} ms): "
              f"{old[0]:.1f}x [{old[1]:.1f}-{old[2]:.1f}]")
    print(load_line())

if __name__ == "__main__":
    main()
