"""day_step_process against pandas (groupby with pd.Grouper(freq="W") and agg
of first, last, sum, max and min, each row labelled with its week's last bar
time; bench/pandas_candles.py) over 300 codes x 20 years of daily bars in
weekly windows, frame construction included on both sides, get_price and
get_trade_days answered from memory, in one run.

Prints the ratio pandas time / our time: the median and the min-max spread
over interleaved rounds.  Goal: at least 5x."""
import os
import statistics
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pandas_candles as ref  # noqa: E402
from rounds import wall  # noqa: E402

from research_setup import research_module  # noqa: E402

inquiry_desk = research_module()

CODES, ROUNDS = 300, 7
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def main():
    days = pd.bdate_range("2000-01-03", "2019-12-31")
    rng = np.random.default_rng(3)
    frames = {"C%03d" % k: pd.DataFrame({f: rng.random(len(days)) for f in FIELDS}, index=days)
              for k in range(CODES)}
    day_ns = days.values.astype("int64")

    def get_price(codes, start, end, frequency, fields, skip_paused, fq, bar_count=0):
        return {c: frames[c] for c in codes}

    def get_trade_days(start, end):
        lo, hi = np.searchsorted(day_ns, [pd.Timestamp(start).value, pd.Timestamp(end).value], side="left")
        return list(days[lo:hi + 1]) if hi >= lo else []

    inquiry_desk.get_price = get_price
    inquiry_desk.get_trade_days = get_trade_days
    windows = inquiry_desk.get_wek_interval("20191231", 1045)[::-1]
    codes = list(frames)

    def ours():
        return inquiry_desk.day_step_process("d", windows, codes, FIELDS, False, "pre", len(windows), False)

    def peer():
        return ref.weekly_by_groupby(get_price(codes, None, None, "1d", FIELDS, False, "pre"))

    a, b = ours(), peer()
    for c in codes[:5]:
        pd.testing.assert_frame_equal(a[c], b[c][a[c].columns], check_freq=False, check_names=False)
    ratios = []
    for _ in range(ROUNDS):
        t_ours = wall(ours)
        t_peer = wall(peer)
        ratios.append(t_peer / t_ours)
    print("day_step_process %d codes x %d weeks: pandas / ours %.2fx (%.2f-%.2f)  goal 5x"
          % (CODES, len(windows), statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
