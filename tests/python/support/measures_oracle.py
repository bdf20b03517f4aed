"""The measure library's shared ground: a fixture calendar and research
closes (`measure_desk`), a seeded 60-day run against a benchmark
(`measure_sample`), and `oracle`, a plain numpy/pandas formulation of every
measure written from the definitions (the win rate as wins over days, the
top share as the first max(1, floor(m * percent)) gains)."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

RISK_FREE = 0.0325
SQRT_YEAR = np.sqrt(250.0)
BENCH = "000300.SH"


def fixture_days():
    """Weekdays from 4 January 2021, Friday 15 January left out."""
    days = pd.bdate_range("2021-01-04", periods=90)
    return days[days != pd.Timestamp("2021-01-15")]


@pytest.fixture
def measure_desk():
    """The research stand-in with the fixture calendar, no closes filed and
    empty calendar memos; all put back afterwards."""
    from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit as kit
    from zantrix.mod.kelpo.research import inquiry_desk

    def clear():
        kit.getRawTradeDays.cache_clear()
        kit.getAllTradeDays.cache_clear()

    inquiry_desk.set_trade_days(fixture_days())
    inquiry_desk.clear_closes()
    inquiry_desk.calls.clear()
    clear()
    yield inquiry_desk
    inquiry_desk.set_trade_days(None)
    inquiry_desk.clear_closes()
    clear()


class Sample:
    """60 trading days of a run and its benchmark's closes on the same days."""

    def __init__(self, seed=20210104, n=60):
        rng = np.random.default_rng(seed)
        days = fixture_days()[:n]
        self.dates = [d.strftime("%Y%m%d") for d in days]
        self.values = 1e6 * np.cumprod(1 + rng.normal(0.0015, 0.011, n))
        self.closes = 4000.0 * np.cumprod(1 + rng.normal(0.0007, 0.012, n))
        self.value_list = list(zip(self.dates, self.values.tolist()))
        self.close_series = pd.Series(self.closes, index=days)


@pytest.fixture
def today_is(monkeypatch):
    """Patches the local clock's date."""
    def set_today(day):
        class Today(datetime.date):
            @classmethod
            def today(cls):
                return cls(day.year, day.month, day.day)

        monkeypatch.setattr(datetime, "date", Today)

    return set_today


@pytest.fixture
def measure_sample():
    return Sample()


def count_days(first, last):
    """Trading days of the fixture calendar from first up to last (excluded)."""
    cal = sorted(set(d.strftime("%Y%m%d") for d in fixture_days()) | {first, last})
    return max(0, cal.index(last) - cal.index(first))


def _annual(y, first, last, count=count_days):
    return (1 + y) ** (250.0 / count(first, last)) - 1


def _beta(m, r):
    return np.cov(m, r)[0, 1] / np.var(m, ddof=1)


def _alpha_of(dates, values, closes, change_of, rf, count=count_days):
    """alpha of a value list against (date, close) pairs of the same dates;
    each move paired with the benchmark change of its later day."""
    run_y = _annual((values[-1] - values[0]) / values[0], dates[0], dates[-1], count)
    bench_y = _annual((closes[-1] - closes[0]) / closes[0], dates[0], dates[-1], count)
    r = np.diff(values) / values[:-1]
    m = np.array([change_of[d] for d in dates[1:]])
    return run_y - (rf + (bench_y - rf) * _beta(m, r))


def oracle(sample, rf=RISK_FREE, count=count_days):
    """Every measure key of the sample (its dates, values and the benchmark's
    closes on the same dates) by its definition; `count` counts the trading
    days from a first to a last date."""
    v = np.asarray(sample.values, dtype=float)
    c = np.asarray(sample.closes, dtype=float)
    dates = sample.dates
    r = np.diff(v) / v[:-1]
    diff = np.diff(v)
    m = np.diff(c) / c[:-1]
    e = r - m
    by_date = dict(zip(dates[1:], m))
    y = (v[-1] - v[0]) / v[0]
    b = (c[-1] - c[0]) / c[0]
    annual = _annual(y, dates[0], dates[-1], count)
    bench_annual = _annual(b, dates[0], dates[-1], count)
    vol = r.std(ddof=1) * SQRT_YEAR
    mdd = float((1 - pd.Series(v) / pd.Series(v).cummax()).max())
    beta = _beta(m, r)
    sharpe = (annual - rf) / vol
    mean_m = m.mean()
    up, down = m > mean_m, m <= mean_m
    side_dates = np.array(dates[1:])
    alpha_sides = [_alpha_of(list(side_dates[s]), v[1:][s], c[1:][s], by_date, rf, count) for s in (up, down)]
    gains = np.sort(r[r > 0])[::-1]
    k = min(len(gains), max(1, math.floor(len(gains) * 0.05)))
    awy, aly = r[r > 0].mean(), r[r <= 0].mean()
    awlr = awy / (abs(aly) + 0.000001)
    win_rate = (r > 0).sum() / len(r)
    return {
        "standard": e.std(),
        "win_rate": win_rate,
        "benchmark_win_rate": (e > 0).sum() / len(e),
        "annual_yield": annual,
        "max_drawdown": mdd,
        "alpha": annual - (rf + (bench_annual - rf) * beta),
        "win_loss_ratio": diff[diff > 0].sum() / (abs(diff[diff <= 0].sum()) + 0.001),
        "beta": beta,
        "sharpe_ratio": sharpe,
        "information_ratio": e.mean() * 250 / (e.std() * SQRT_YEAR),
        "volatility": vol,
        "benchmark_volatility": m.std(ddof=1) * SQRT_YEAR,
        "max_volatility": (v.max() - v.min()) / v.min(),
        "trade_times": len(v) - 1,
        "win_times": int((diff > 0).sum()),
        "loss_times": int((diff <= 0).sum()),
        "average_loss_yield": aly,
        "average_win_yield": awy,
        "average_win_loss_ratio": awlr,
        "top5Win_ratio": gains[:k].sum() * 100.0 / gains.sum(),
        "beta+": _beta(m[up], r[up]),
        "beta-": _beta(m[down], r[down]),
        "alpha+": alpha_sides[0],
        "alpha-": alpha_sides[1],
        "treynor_ratio": (annual - rf) / beta,
        "kelly_score": win_rate - (1 - win_rate) / awlr,
        "calmar_ratio": annual / mdd,
        "benchmark_annual_yield": bench_annual,
        "benchmark_yield": b,
        "yield": y,
        "tracking_error": e.std() * SQRT_YEAR,
        "downside_risk": np.sqrt(250 * ((r - m)[r < m] ** 2).sum() / len(r)),
        "sortino": (annual - rf) / np.sqrt(250 * ((r - m)[r < m] ** 2).sum() / len(r)),
        "average_yield": r.mean(),
        "average_extra_yield": e.mean(),
        "exceed_annual_yield": _annual(y - b, dates[0], dates[-1], count),
        "stock_score": sharpe * 0.3 + (y - b) * 0.3 + vol * 0.15 + mdd * 0.25,
        "futures_score": sharpe * 0.4 + annual * 0.4 + mdd * 0.2,
    }


@pytest.fixture
def loaded_scorer(measure_desk, measure_sample):
    """A fresh HoldingScorer loaded with the sample's benchmark for its dates."""
    from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

    measure_desk.set_closes(BENCH, measure_sample.close_series)
    scorer = HoldingScorer()
    assert scorer.load(measure_sample.dates[0], measure_sample.dates[-1]) == (True, "load ok")
    return scorer


def oracle_mismatches(scorer, sample, keys):
    """Keys whose calculator, called directly on the sample (no memo), differs
    from the oracle beyond 1e-12, or whose batch entry differs from the
    oracle's four-decimal reading."""
    want = oracle(sample)
    bad = []
    for key in keys:
        flag, value = scorer.measure_function[key](sample.value_list)
        if key in ("beta+", "beta-", "alpha+", "alpha-"):
            value = value[0 if key.endswith("+") else 1] if flag else value
        if not flag or not math.isclose(value, want[key], rel_tol=1e-12, abs_tol=1e-15):
            bad.append(("direct", key, flag, value, want[key]))
    flag, result = scorer.batchMeasure(sample.value_list, white_list=list(keys))
    inner = result[BENCH]
    for key in keys:
        expected = float("%.4f" % want[key])
        # four places: the two readings may differ by one unit in the last
        # place only where the value sits within rounding of a tie
        if inner.get(key) is None or abs(inner[key] - expected) > 1.0001e-4:
            bad.append(("batch", key, inner.get(key), expected))
    return bad
