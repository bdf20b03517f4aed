"""get_price_future with "calendar_date" on 100,000 minute bars against the
literal row-wise formulation (DataFrame.apply(axis=1), one get_trading_date
per row), in one run.  The data source answers history_window from memory,
and the figure compared is the time beyond history_window itself.

Prints the ratio of the literal overhead to ours: the median and the min-max
spread over interleaved rounds.  Goal: at least 5x."""
import os
import statistics
import sys
import types

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import wall  # noqa: E402

from research_setup import research_module  # noqa: E402

inquiry_desk = research_module()

ROWS, ROUNDS = 100_000, 7  # minute bars of 2024, within the sample calendar


class Source:
    """history_window from memory; the trading day of a time from the
    process's QuickFeed over the sample data root."""

    def __init__(self, frame):
        self.frame = frame
        self.get_trading_date = inquiry_desk.data_proxy._data_source.get_trading_date

    def history_window(self, *args):
        return self.frame.copy()


def literal(source, frame):
    out = frame.copy()
    out["calendar_date"] = out.apply(
        lambda row: source.get_trading_date(pd.Timestamp(np.datetime64(int(row["trade_date"]), "ns"))), axis=1)
    del out["trade_date"]
    return out


def main():
    start = pd.Timestamp("2024-01-02 09:00").value
    times = start + np.arange(ROWS, dtype="int64") * 60_000_000_000
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"trade_date": times, "close": rng.random(ROWS), "volume": rng.random(ROWS)},
                         index=pd.DatetimeIndex(times.view("M8[ns]")))
    source = Source(frame)
    record = types.SimpleNamespace(order_book_id="AU2406", exchange="上海期货交易所")
    proxy = types.SimpleNamespace(_data_source=source, instruments=lambda code: record)
    inquiry_desk.data_proxy = proxy

    def ours():
        return inquiry_desk.get_price_future("AU2406", None, None, "1m", ["close", "volume", "calendar_date"])

    def peer():
        return literal(source, source.history_window())

    a, b = ours(), peer()
    assert list(a["calendar_date"]) == list(b["calendar_date"])
    ratios = []
    for _ in range(ROUNDS):
        base = wall(source.history_window)
        t_ours = wall(ours) - base
        t_peer = wall(peer) - base
        ratios.append(t_peer / t_ours)
    print("get_price_future calendar_date %d minute bars: overhead literal / ours %.2fx (%.2f-%.2f)  goal 5x"
          % (ROWS, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
