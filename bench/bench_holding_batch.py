"""The measure batch of a task worker: `batchMeasure` with all 38 keys, one
call per value list, against one benchmark, over a batch of value lists of
the same trading days, against the numpy formulation a competent user
writes for the same batch: the 38 measures of every list at once, as array
operations over one matrix of all the lists' values (lists x days).

The numpy side is timed twice: with that matrix given, and when it first
builds the matrix from the same value lists (np.fromiter over the values,
the fastest of the usual ways; the dates taken from the first list, as they
are shared).  The floor is the time merely to read the same value lists
into arrays of dates and values (zantrix.devprobe.value_reads, a test-only
binding).  Ours and numpy's figures are checked equal at four places (the
batch's reading) on every list and every key before timing.

Prints, for batches of 20, 200 and 2,000 lists of 1,250 days (growth), the
time per list of each side, ours against the floor and the speed-up over
numpy (median [min-max] of per-round ratios over interleaved rounds, the
order flipped every other round), then the per-call case (one list of 250
and of 1,250 days) and the load average.  Goal at 2,000 x 1,250: ours within
2x the floor and at least 6x the numpy matrix built from the lists."""
import itertools
import math
import warnings
import operator
import os
import statistics
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rounds  # noqa: E402

from zantrix.devprobe.value_reads import read_value_lists  # noqa: E402
from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit  # noqa: E402
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer  # noqa: E402
from zantrix.mod.kelpo.research import inquiry_desk  # noqa: E402

CODE = "000300.SH"
CALENDAR = pd.bdate_range("2000-01-03", periods=3_000)
DAYS = 1_250
BATCHES = (20, 200, 2_000)
ROUNDS = 9
SQRT_YEAR = math.sqrt(250.0)


class Stub:
    """Closes by code in memory, answered as the research price function does."""

    def __init__(self, closes):
        self.closes = closes

    def __call__(self, code, start_date=None, end_date=None, fields=None, fq=None):
        return pd.DataFrame({"close": self.closes[code]})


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


def beta_rows(m, r):
    """Sample covariance of m with each row of r over m's sample variance."""
    return ((r - r.mean(axis=1, keepdims=True)) @ (m - m.mean())) / (len(m) - 1) / m.var(ddof=1)


def matrix_measures(v, dates, closes, count, rf):
    """The 38 measures of every row of v (lists x days), each an array over
    the rows (or one number shared by all), by the definitions the batch
    computes."""
    rows = np.arange(len(v))
    r = (v[:, 1:] - v[:, :-1]) * 1.0 / v[:, :-1]
    d = np.diff(v, axis=1)
    m = np.diff(closes) / closes[:-1]
    e = r - m
    days = r.shape[1]

    def annual(y, first, last):
        return (1 + y) ** (250.0 / count(first, last)) - 1

    y = (v[:, -1] - v[:, 0]) / v[:, 0]
    b = (closes[-1] - closes[0]) / closes[0]
    year = annual(y, dates[0], dates[-1])
    bench_year = annual(b, dates[0], dates[-1])
    vol = r.std(axis=1, ddof=1) * SQRT_YEAR
    mdd = (1 - v / np.maximum.accumulate(v, axis=1)).max(axis=1)
    beta = beta_rows(m, r)
    sharpe = (year - rf) / vol
    e_std = e.std(axis=1)
    wins, losses = r > 0, r <= 0
    awy = np.where(wins, r, 0.0).sum(axis=1) / wins.sum(axis=1)
    aly = np.where(losses, r, 0.0).sum(axis=1) / losses.sum(axis=1)
    awlr = awy / (abs(aly) + 0.000001)
    win_rate = wins.sum(axis=1) / days
    gains = np.where(wins, r, 0.0)
    g = wins.sum(axis=1)
    k = np.minimum(g, np.maximum(1, np.floor(g * 0.05).astype(int)))
    top = np.cumsum(-np.sort(-gains, axis=1), axis=1)[rows, k - 1]
    sides = []
    for side in (m > m.mean(), m <= m.mean()):
        sv, sc, sd = v[:, 1:][:, side], closes[1:][side], np.array(dates[1:])[side]
        side_beta = beta_rows(m[side][1:], (sv[:, 1:] - sv[:, :-1]) / sv[:, :-1])
        run_y = annual((sv[:, -1] - sv[:, 0]) / sv[:, 0], sd[0], sd[-1])
        bench_y = annual((sc[-1] - sc[0]) / sc[0], sd[0], sd[-1])
        sides.append((beta_rows(m[side], r[:, side]), run_y - (rf + (bench_y - rf) * side_beta)))
    shortfall = np.sqrt(250 * np.where(r < m, (r - m) ** 2, 0.0).sum(axis=1) / days)
    return {
        "standard": e_std,
        "win_rate": win_rate,
        "benchmark_win_rate": (e > 0).sum(axis=1) / days,
        "yield": y,
        "annual_yield": year,
        "max_drawdown": mdd,
        "beta": beta,
        "alpha": year - (rf + (bench_year - rf) * beta),
        "win_loss_ratio": np.where(d > 0, d, 0.0).sum(axis=1) / (abs(np.where(d <= 0, d, 0.0).sum(axis=1)) + 0.001),
        "sharpe_ratio": sharpe,
        "information_ratio": e.mean(axis=1) * 250 / (e_std * SQRT_YEAR),
        "volatility": vol,
        "benchmark_volatility": m.std(ddof=1) * SQRT_YEAR,
        "max_volatility": (v.max(axis=1) - v.min(axis=1)) / v.min(axis=1),
        "trade_times": v.shape[1] - 1,
        "win_times": (d > 0).sum(axis=1),
        "loss_times": (d <= 0).sum(axis=1),
        "average_loss_yield": aly,
        "average_win_yield": awy,
        "average_win_loss_ratio": awlr,
        "top5Win_ratio": top * 100.0 / gains.sum(axis=1),
        "beta+": sides[0][0],
        "beta-": sides[1][0],
        "alpha+": sides[0][1],
        "alpha-": sides[1][1],
        "treynor_ratio": (year - rf) / beta,
        "kelly_score": win_rate - (1 - win_rate) / awlr,
        "calmar_ratio": year / mdd,
        "benchmark_yield": b,
        "benchmark_annual_yield": bench_year,
        "tracking_error": e_std * SQRT_YEAR,
        "downside_risk": shortfall,
        "sortino": (year - rf) / shortfall,
        "average_yield": r.mean(axis=1),
        "average_extra_yield": e.mean(axis=1),
        "exceed_annual_yield": annual(y - b, dates[0], dates[-1]),
        "stock_score": sharpe * 0.3 + (y - b) * 0.3 + vol * 0.15 + mdd * 0.25,
        "futures_score": sharpe * 0.4 + year * 0.4 + mdd * 0.2,
    }


def matrix_from_lists(lists):
    """The values of the lists as one matrix (lists x days), and the shared dates."""
    n = len(lists[0])
    values = np.fromiter(itertools.chain.from_iterable(map(operator.itemgetter(1), vl) for vl in lists),
                         float, len(lists) * n)
    return values.reshape(len(lists), n), [d for d, _ in lists[0]]


def four_places(x):
    x = float(x)
    return None if not math.isfinite(x) else float("%.4f" % x)


class Case:
    """`size` value lists of `days` trading days against one loaded benchmark."""

    def __init__(self, size, days, count, seed=20240101):
        rng = np.random.default_rng(seed + size + days)
        index = CALENDAR[-days:]
        self.dates = [d.strftime("%Y%m%d") for d in index]
        closes = pd.Series(3000.0 * np.cumprod(1 + rng.normal(0.0004, 0.012, days)), index=index)
        self.values = 1e6 * np.cumprod(1 + rng.normal(0.0008, 0.011, (size, days)), axis=1)
        # as a task worker builds them: the same date objects in every list
        self.lists = [list(zip(self.dates, row.tolist())) for row in self.values]
        self.scorer = HoldingScorer()
        self.scorer.hq_api = Stub({CODE: closes})
        assert self.scorer.load(self.dates[0], self.dates[-1], [CODE]) == (True, "load ok")
        self.closes = np.array([c for _, c in self.scorer.market_price_list_dict[CODE]])
        self.count, self.rf = count, self.scorer.risk_free_rate

    def ours(self):
        batch = self.scorer.batchMeasure
        return [batch(vl) for vl in self.lists]

    def numpy_given(self):
        return matrix_measures(self.values, self.dates, self.closes, self.count, self.rf)

    def numpy_from_lists(self):
        values, dates = matrix_from_lists(self.lists)
        return matrix_measures(values, dates, self.closes, self.count, self.rf)

    def floor(self):
        return read_value_lists(self.lists)

    def check(self):
        ours = self.ours()
        for want in (self.numpy_given(), self.numpy_from_lists()):
            table = {k: np.broadcast_to(np.asarray(a, dtype=float), len(self.lists)) for k, a in want.items()}
            for i, (flag, result) in enumerate(ours):
                assert flag, result
                inner = result[CODE]
                assert set(inner) == set(table), sorted(set(inner) ^ set(table))
                for key, column in table.items():
                    got, expected = inner[key], four_places(column[i])
                    # four places: the readings may differ by one unit in the
                    # last place only where the value sits within rounding of a tie
                    assert got == expected or (got is not None and expected is not None
                                               and abs(got - expected) <= 1.0001e-4), (i, key, got, expected)
        assert self.floor() == len(self.lists) * len(self.dates)


def fmt_us(values, per):
    med, lo, hi = rounds.spread([v / per for v in values])
    return "%8.2f us [%.2f-%.2f]" % (med * 1e6, lo * 1e6, hi * 1e6)


def fmt_x(values):
    med, lo, hi = rounds.spread(values)
    return "%5.2fx [%.2f-%.2f]" % (med, lo, hi)


def batch_case(size, count):
    case = Case(size, DAYS, count)
    case.check()
    t = rounds.interleaved({"ours": case.ours, "numpy, matrix given": case.numpy_given,
                            "numpy, matrix from the lists": case.numpy_from_lists, "read floor": case.floor},
                           rounds=ROUNDS, number=max(1, 200 // size))
    ours = t["ours"]
    print("%6d lists x %d days, per list: ours %s; read floor %s, ours %s the floor" % (
        size, DAYS, fmt_us(ours, size), fmt_us(t["read floor"], size),
        fmt_x(rounds.ratios(ours, t["read floor"]))))
    for name in ("numpy, matrix given", "numpy, matrix from the lists"):
        print("%23s %s: %s per list, ours %s faster" % ("", name, fmt_us(t[name], size),
                                                         fmt_x(rounds.ratios(t[name], ours))))
    return (statistics.median(rounds.ratios(ours, t["read floor"])),
            statistics.median(rounds.ratios(t["numpy, matrix from the lists"], ours)))


def per_call_case(days, count):
    case = Case(1, days, count)
    case.check()
    value_list = case.lists[0]
    t = rounds.interleaved({"ours": lambda: case.scorer.batchMeasure(value_list),
                            "numpy": case.numpy_from_lists}, rounds=15)
    print("one list of %5d days: ours %s, numpy (matrix of one row from the list) %s, ours %s faster" % (
        days, fmt_us(t["ours"], 1), fmt_us(t["numpy"], 1), fmt_x(rounds.ratios(t["numpy"], t["ours"]))))


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # a negative base to a fractional power: NaN, as ours
    inquiry_desk.set_trade_days(CALENDAR)
    almanac_kit.getRawTradeDays.cache_clear()
    almanac_kit.getAllTradeDays.cache_clear()
    count = calendar_count([d.strftime("%Y%m%d") for d in CALENDAR])
    print("batchMeasure, all 38 keys, one benchmark, one call per value list, against numpy over the whole "
          "batch (%d interleaved rounds, order flipped each round; median [min-max] of per-round ratios)" % ROUNDS)
    print(rounds.load_line())
    last = None
    for size in BATCHES:
        last = batch_case(size, count)
    print("per call (15 interleaved rounds):")
    for days in (250, 1_250):
        per_call_case(days, count)
    print(rounds.load_line())
    print("goal at %d x %d: ours within 2x the read floor, at least 6x the numpy matrix from the lists"
          % (BATCHES[-1], DAYS))
    print("batch: ours %.2fx the read floor, %.2fx the numpy matrix from the lists" % last)


if __name__ == "__main__":
    main()
