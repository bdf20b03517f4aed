"""The whole batch of a task worker against the plain numpy/pandas
formulation of the same 38 measures (the tests' oracle, with the same
definitions and mends), in one run: `batchMeasure` with all keys on seeded
runs of 250, 2,500 and 10,000 days against 1 and 3 benchmarks, whose closes
come from an in-memory stub (no I/O).  The two are checked equal at four
places before timing.

Prints per case the times and the ratio peer / ours (median and min-max
spread over interleaved rounds; above 1.0: ours is faster), and the share of
each side's time spent converting Python values: for the peer, turning the
value list and the closes into arrays; for ours, reading the value list and
the benchmark's change list into C++ once per benchmark.  Ours reads them
inside the batch, so the share is timed through members that read the same
values alone, each call afresh, with one pass of arithmetic or none: the
selection of the benchmark's tables, the alignment of the run's days with
the benchmark's (modValueList), the run's values (calculateMaxVolatility)
and the change list (calculateBenchmarkVolatility).  Those members keep a
reference to every value they read, which the batch does not, so ours'
share is an upper bound (printed with "<="); the batch's two walks of the
by-date tables are left out of it."""
import math
import os
import statistics
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
import timing  # noqa: E402
from support.measures_oracle import oracle  # noqa: E402

from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit  # noqa: E402
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer  # noqa: E402
from zantrix.mod.kelpo.research import inquiry_desk  # noqa: E402

CODES = ["000300.SH", "000905.SH", "000016.SH"]
CALENDAR = pd.bdate_range("1980-01-01", periods=10_500)
GOAL = (2_500, 1, 10.0)


class Stub:
    """Closes by code in memory, answered as the research price function does."""

    def __init__(self, closes):
        self.closes = closes

    def __call__(self, code, start_date=None, end_date=None, fields=None, fq=None):
        return pd.DataFrame({"close": self.closes[code]})


class Run:
    """The oracle's view of a value list and one benchmark's (date, close) pairs."""

    def __init__(self, value_list, close_pairs):
        self.dates = [d for d, _ in value_list]
        self.values = np.array([v for _, v in value_list], dtype=float)
        self.closes = np.array([c for _, c in close_pairs], dtype=float)


def calendar_count(texts):
    """Trading days from first up to last (excluded), the two dates counted in."""
    cal = np.array(texts)

    def count(first, last):
        if last <= first:
            return 0
        lo = int(np.searchsorted(cal, first))
        known = lo < len(cal) and cal[lo] == first
        return int(np.searchsorted(cal, last)) - lo + (0 if known else 1)

    return count


def four_places(x):
    return None if x is None or not math.isfinite(x) else float("%.4f" % x)


def peer_batch(value_list, close_pairs, count):
    """Every measure of every benchmark, read back at four places as the batch reports it."""
    out = {}
    for code, pairs in close_pairs.items():
        out[code] = {k: four_places(v) for k, v in oracle(Run(value_list, pairs), count=count).items()}
    return out


def peer_conversion(value_list, close_pairs):
    for pairs in close_pairs.values():
        Run(value_list, pairs)


def case(n, k, count, seed=20240101):
    rng = np.random.default_rng(seed + n + k)
    days = CALENDAR[-n:]
    dates = [d.strftime("%Y%m%d") for d in days]
    values = 1e6 * np.cumprod(1 + rng.normal(0.0008, 0.011, n))
    value_list = list(zip(dates, values.tolist()))
    closes = {c: pd.Series(3000.0 * np.cumprod(1 + rng.normal(0.0004, 0.012, n)), index=days) for c in CODES[:k]}
    # The measure class itself: the stock variant inherits batchMeasure unchanged.
    scorer = HoldingScorer()
    scorer.hq_api = Stub(closes)
    assert scorer.load(dates[0], dates[-1], CODES[:k]) == (True, "load ok")
    close_pairs = {c: scorer.market_price_list_dict[c] for c in CODES[:k]}

    flag, ours = scorer.batchMeasure(value_list)
    want = peer_batch(value_list, close_pairs, count)
    for code in CODES[:k]:
        for key, expected in want[code].items():
            got = ours[code][key]
            assert got is not None and expected is not None and abs(got - expected) <= 1.0001e-4, (n, code, key)

    def ours_reads():
        for code in CODES[:k]:
            scorer.checkAndPreIndexOk(code)
            scorer.modValueList(value_list)  # the dates against the benchmark's
            scorer.calculateMaxVolatility(value_list)  # the values
            scorer.calculateBenchmarkVolatility(value_list)  # the change list

    number = max(1, 2_000 // n)
    t = timing.interleaved({
        "ours": lambda: scorer.batchMeasure(value_list),
        "peer": lambda: peer_batch(value_list, close_pairs, count),
        "ours reads": ours_reads,
        "peer reads": lambda: peer_conversion(value_list, close_pairs),
    }, rounds=15, number=number)
    ratios = sorted(p / o for p, o in zip(t["peer"], t["ours"]))
    share = {side: statistics.median(t[side + " reads"]) / statistics.median(t[side]) for side in ("ours", "peer")}
    goal = " (goal >= %.0fx)" % GOAL[2] if (n, k) == GOAL[:2] else ""
    print(f"{n:>6} days, {k} benchmark{'s' if k > 1 else ' '}: ours {statistics.median(t['ours']) * 1e3:8.3f} ms, "
          f"peer {statistics.median(t['peer']) * 1e3:8.3f} ms, ratio peer/ours {statistics.median(ratios):6.1f}x "
          f"({ratios[0]:.1f}-{ratios[-1]:.1f}){goal}; converting: ours <={share['ours']:.0%}, peer {share['peer']:.0%}")


def main():
    inquiry_desk.set_trade_days(CALENDAR)
    almanac_kit.getRawTradeDays.cache_clear()
    almanac_kit.getAllTradeDays.cache_clear()
    count = calendar_count([d.strftime("%Y%m%d") for d in CALENDAR])
    print("batchMeasure, all 38 keys, against the numpy/pandas formulation (15 interleaved rounds)")
    for n in (250, 2_500, 10_000):
        for k in (1, 3):
            case(n, k, count)


if __name__ == "__main__":
    main()
