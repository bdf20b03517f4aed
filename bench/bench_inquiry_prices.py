"""get_price_future with "calendar_date" on 100,000 minute bars against what
a competent pandas/numpy user writes for the same column, in one run.  The
data source answers history_window from memory, and the figure compared is
the time beyond history_window itself.

The reference maps the unique days once: a bar's trading day depends only on
its calendar date and on whether it lies from 20:01 on (seconds do not
count), so the user keys every bar by (date, evening), asks
get_trading_date once per key (a few hundred calls for a year of minute
bars) and spreads the answers back with the inverse of np.unique.  The
literal row-wise formulation (DataFrame.apply(axis=1), one get_trading_date
per row), which this benchmark raced before, is kept as a second line, and
ours asked row by row (what it does for any get_trading_date other than the
feed's own method) as a third.
Outputs are checked equal on every row before timing.

Prints the ratio reference / ours of the overhead: the median [min-max] over
interleaved rounds whose order flips every other round, with CPU time beside
wall time (ours runs on one thread), and the load average.  Goal: at least
5x."""
import os
import statistics
import sys
import types

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import load_line, wall_cpu  # noqa: E402

from research_setup import research_module  # noqa: E402

inquiry_desk = research_module()

ROWS, ROUNDS = 100_000, 9  # minute bars of 2024, within the sample calendar
MINUTE_NS = 60_000_000_000
DAY_NS = 86_400_000_000_000


class Source:
    """history_window from memory; the trading day of a time from the
    process's QuickFeed over the sample data root."""

    def __init__(self, frame):
        self.frame = frame
        self.get_trading_date = inquiry_desk.data_proxy._data_source.get_trading_date

    def history_window(self, *args):
        return self.frame.copy()


def unique_days(source, frame):
    """The trading day of each bar with one get_trading_date per unique
    (calendar date, from 20:01 on) key."""
    out = frame.copy()
    ns = out.pop("trade_date").to_numpy(dtype="int64")
    day = ns // DAY_NS
    evening = (ns - day * DAY_NS) // MINUTE_NS >= 20 * 60 + 1
    keys, first, inverse = np.unique(day * 2 + evening, return_index=True, return_inverse=True)
    days = np.empty(len(keys), dtype=object)
    days[:] = [source.get_trading_date(pd.Timestamp(ns[i])) for i in first]
    out["calendar_date"] = pd.Series(days[inverse], index=out.index, dtype=object)
    return out


def literal(source, frame):
    out = frame.copy()
    out["calendar_date"] = out.apply(
        lambda row: source.get_trading_date(pd.Timestamp(np.datetime64(int(row["trade_date"]), "ns"))), axis=1)
    del out["trade_date"]
    return out


def spread(values, fmt="%.2f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def main():
    start = pd.Timestamp("2024-01-02 09:00").value
    times = start + np.arange(ROWS, dtype="int64") * MINUTE_NS
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"trade_date": times, "close": rng.random(ROWS), "volume": rng.random(ROWS)},
                         index=pd.DatetimeIndex(times.view("M8[ns]")))
    source = Source(frame)
    record = types.SimpleNamespace(order_book_id="AU2406", exchange="上海期货交易所")
    proxy = types.SimpleNamespace(_data_source=source, instruments=lambda code: record)
    inquiry_desk.data_proxy = proxy

    def ours():
        return inquiry_desk.get_price_future("AU2406", None, None, "1m", ["close", "volume", "calendar_date"])

    # Ours asked row by row, as for any get_trading_date that is not the
    # feed's own method (here a wrapper of that method).
    rows_source = Source(frame)
    rows_source.get_trading_date = lambda t, real=source.get_trading_date: real(t)
    rows_proxy = types.SimpleNamespace(_data_source=rows_source, instruments=lambda code: record)

    def ours_rows():
        inquiry_desk.data_proxy = rows_proxy
        try:
            return ours()
        finally:
            inquiry_desk.data_proxy = proxy

    def peer():
        return unique_days(source, source.history_window())

    def old():
        return literal(source, source.history_window())

    a, b = ours(), peer()
    pd.testing.assert_frame_equal(a, b)
    assert list(a["calendar_date"]) == list(old()["calendar_date"])
    pd.testing.assert_frame_equal(a, ours_rows())
    print(load_line())
    contenders = {"base": source.history_window, "ours": ours, "peer": peer, "old": old, "rows": ours_rows}
    wall = {k: [] for k in contenders}
    cpu = {k: [] for k in contenders}
    for i in range(ROUNDS):
        for name in (list(contenders) if i % 2 == 0 else list(contenders)[::-1]):
            w, c = wall_cpu(contenders[name])
            wall[name].append(w)
            cpu[name].append(c)
    over = {k: [v - b for v, b in zip(wall[k], wall["base"])] for k in ("ours", "peer", "old", "rows")}
    over_cpu = {k: [v - b for v, b in zip(cpu[k], cpu["base"])] for k in ("ours", "peer", "old", "rows")}
    ratio = [p / o for p, o in zip(over["peer"], over["ours"])]
    ratio_cpu = [p / o for p, o in zip(over_cpu["peer"], over_cpu["ours"])]
    ok = statistics.median(ratio) >= 5 and statistics.median(ratio_cpu) >= 5
    print("get_price_future calendar_date %d minute bars, overhead beyond history_window (ms): ours %s (CPU %s), "
          "unique days mapped once %s (CPU %s)"
          % (ROWS, spread([v * 1e3 for v in over["ours"]], "%.1f"), spread([v * 1e3 for v in over_cpu["ours"]], "%.1f"),
             spread([v * 1e3 for v in over["peer"]], "%.1f"), spread([v * 1e3 for v in over_cpu["peer"]], "%.1f")))
    print("  ratio reference / ours: wall %sx, CPU %sx  goal >= 5x %s"
          % (spread(ratio), spread(ratio_cpu), "met" if ok else "NOT met"))
    old_ratio = [p / o for p, o in zip(over["old"], over["ours"])]
    print("  row-wise apply (the former reference): %s ms, ratio %sx"
          % (spread([v * 1e3 for v in over["old"]], "%.0f"), spread(old_ratio, "%.1f")))
    rows_ratio = [p / o for p, o in zip(over["peer"], over["rows"])]
    print("  ours row by row (a get_trading_date other than the feed's own): %s ms, ratio reference / that %sx"
          % (spread([v * 1e3 for v in over["rows"]], "%.0f"), spread(rows_ratio, "%.2f")))
    print(load_line())


if __name__ == "__main__":
    main()
