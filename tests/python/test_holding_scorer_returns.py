"""Period and annualised returns, averages and dispersion, drawdown, Sharpe
and Calmar ratios of the measure object."""
import math

import pytest

from qzquant.utils.logger import system_log
from support.measures_oracle import oracle_mismatches
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

NAN = float("nan")
INF = float("inf")
D = ["20210104", "20210105", "20210106", "20210107", "20210108", "20210111", "20210112", "20210113", "20210114",
     "20210118"]

KEYS = ["yield", "benchmark_yield", "annual_yield", "benchmark_annual_yield", "exceed_annual_yield", "average_yield",
        "average_extra_yield", "standard", "volatility", "benchmark_volatility", "max_volatility", "max_drawdown",
        "sharpe_ratio", "calmar_ratio"]


def test_members_match_the_oracle(loaded_scorer, measure_sample):
    assert oracle_mismatches(loaded_scorer, measure_sample, KEYS) == []


def vl(*values):
    return list(zip(D, values))


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12)
    return a == b


@pytest.fixture
def scorer(measure_desk):
    """A fresh object with a benchmark of closes 100, 105, 102.9 (changes 0.05, -0.02)."""
    measure_desk.set_closes("000300.SH", dict(zip(D, [100.0, 105.0, 102.9])))
    h = HoldingScorer()
    assert h.load(D[0], D[2]) == (True, "load ok")
    return h


CASES = [
    # calculator, value list, memo in, pair out, memo keys after, warnings
    ("calculateYield", vl(100.0, 110.0), {}, (True, 0.1), ["yield"], []),
    ("calculateYield", vl(7.0), {}, (True, 0.0), ["yield"], []),
    ("calculateYield", [], {}, (True, 0.0), ["yield"], []),
    ("calculateYield", vl(0.0, 1.0), {}, (False, "ZeroDivisionError"), [], []),
    ("calculateYield", [("d",), ("e", 1.0)], {}, (False, "ValueError"), [], []),
    ("calculateYield", vl(1.0, "x"), {}, (False, "TypeError"), [], []),
    ("calculateYield", [], {"yield": "kept"}, (True, "kept"), ["yield"], []),
    ("calculateAnnualizedReturns", vl(100.0, 110.0), {}, (True, 1.1 ** 250 - 1), ["yield", "annual_yield"], []),
    ("calculateAnnualizedReturns", vl(5.0), {}, (True, 0.0), ["annual_yield"], []),
    ("calculateAnnualizedReturns", vl(0.0, 5.0), {}, (False, "getcalculateYield error"), [],
     ["getcalculateYield error"]),
    ("calculateAnnualizedReturns", [(D[0], 1.0), (D[0], 1.1)], {}, (False, "getTradeDays error"), ["yield"],
     ["getTradeDays error"]),
    ("calculateAnnualizedReturns", vl(100.0, 130.0), {"yield": 0.21}, (True, 1.21 ** 250 - 1),
     ["yield", "annual_yield"], []),
    # 1 + y < 0 with a fractional exponent: NaN; three steps give 250/3
    ("calculateAnnualizedReturns", vl(100.0, 1.0, 1.0, -50.0), {}, (True, NAN), ["yield", "annual_yield"], []),
    ("calculateAnnualizedReturns", vl(100.0, 1.0, -50.0), {}, (True, (-0.5) ** 125 - 1),
     ["yield", "annual_yield"], []),
    ("calculateAnnualizedReturns", vl(1.0, 1e10), {}, (False, "OverflowError"), ["yield"], []),
    ("calcExceedAnnualYield", vl(100.0, 110.0), {}, (True, ((1 + 0.1) - (102.9 - 100.0) / 100.0) ** 250 - 1), ["yield", "benchmark_yield",
                                                                                          "exceed_annual_yield"], []),
    ("calcExceedAnnualYield", vl(1.0), {}, (True, 0.0), ["exceed_annual_yield"], []),
    ("calcExceedAnnualYield", vl(0.0, 1.0), {}, (False, "getcalculateYield error"), [], []),
    ("calcExceedAnnualYield", [(D[0], 1.0), (D[0], 2.0)], {}, (False, "getTradeDays error"),
     ["yield", "benchmark_yield"], []),
    ("calcExceedAnnualYield", vl(1.0, 1e10), {}, (True, INF), ["yield", "benchmark_yield", "exceed_annual_yield"], []),
    ("calculateAverageYield", vl(100.0, 110.0, 99.0), {}, (True, 0.0), ["RatioList", "average_yield"], []),
    ("calculateAverageYield", vl(100.0, 110.0), {}, (True, 0.1), ["RatioList", "average_yield"], []),
    ("calculateAverageYield", vl(1.0), {}, (True, NAN), ["RatioList", "average_yield"], []),
    ("calculateAverageYield", vl(1.0, 0.0, 2.0), {}, (False, "getShouyiList error"), [], []),
    ("calculateVolatility", vl(100.0, 110.0, 99.0), {}, (True, 2.2360679774997902), ["RatioList", "volatility"], []),
    ("calculateVolatility", vl(100.0, 101.0, 100.0, 102.0), None, (True, 0.2406690860758448), None, []),
    ("calculateVolatility", vl(100.0, 110.0), {}, (True, 0.0), ["RatioList", "volatility"], []),
    ("calculateVolatility", [], None, (True, 0.0), None, []),
    ("calculateVolatility", vl(1.0, 0.0, 2.0), {}, (False, "getShouyiList error"), [], []),
    ("calculateAverage_Extra_Yield", vl(100.0, 106.0, 102.82), {}, (True, 0.0),
     ["RatioList", "DeltaShouyiList", "average_extra_yield"], []),
    ("calculateStandard", vl(100.0, 106.0, 102.82), {}, (True, 0.01), ["RatioList", "DeltaShouyiList", "standard"],
     []),
    ("calculateStandard", vl(100.0, 106.0), {}, (False, "get getDeltaShouyiList error"), ["RatioList"], []),
    ("calculateMaxVolatility", vl(100.0, 120.0, 80.0), {}, (True, 0.5), ["max_volatility"], []),
    ("calculateMaxVolatility", vl(50.0, -10.0), None, (True, -6.0), None, []),
    ("calculateMaxVolatility", vl(0.0, 5.0), None, (True, INF), None, []),
    ("calculateMaxVolatility", vl(0.0, 0.0), None, (True, NAN), None, []),
    ("calculateMaxVolatility", vl(7.0), None, (True, 0.0), None, []),
    ("calculateMaxVolatility", vl(100.0, 0.0, 50.0), None, (True, INF), None, []),
    ("calculateMaxVolatility", [], {}, (False, "ValueError"), [], []),
    ("calculateMaxDrawdown", vl(100.0, 120.0, 90.0, 130.0, 117.0), {}, (True, 0.25), ["max_drawdown"], []),
    ("calculateMaxDrawdown", vl(1.0, 2.0, 3.0), None, (True, 0.0), None, []),
    ("calculateMaxDrawdown", vl(3.0), None, (True, 0.0), None, []),
    ("calculateMaxDrawdown", vl(100.0, 0.0, 50.0), None, (True, 1.0), None, []),
    ("calculateMaxDrawdown", [], {}, (False, "IndexError"), [], []),
    ("calculateMaxDrawdown", vl(0.0, 5.0, 10.0), {}, (False, "ZeroDivisionError"), [], []),
    ("calculateSharpeRatio", vl(100.0, 110.0), {}, (False, "ZeroDivisionError"), [], []),
    ("calculateSharpeRatio", vl(5.0, 5.0, 5.0), {}, (False, "ZeroDivisionError"), [], []),
    ("calculateSharpeRatio", vl(100.0, 0.0, 50.0), {}, (False, "calculateVolatility error"), [], []),
    ("calculateSharpeRatio", [(D[0], 1.0), (D[1], 1.1), (D[0], 1.0)], {}, (False, "calculateAnnualizedReturns error"),
     [], ["getTradeDays error", "calculateAnnualizedReturns error"]),
    ("calculateSharpeRatio", vl(1.0), {"sharpe_ratio": NAN}, (True, NAN), ["sharpe_ratio"], []),
    ("calculateCalmarRatio", vl(1.0, 2.0, 3.0), {}, (True, INF), ["yield", "annual_yield", "max_drawdown",
                                                                 "calmar_ratio"], []),
    ("calculateCalmarRatio", vl(1.0), {}, (True, NAN), ["annual_yield", "max_drawdown", "calmar_ratio"], []),
    ("calculateCalmarRatio", [], {}, (False, "calculateMaxDrawdown error"), ["annual_yield"],
     ["calculateMaxDrawdown error"]),
    ("calculateCalmarRatio", vl(0.0, 2.0), {}, (False, "calculateAnnualizedReturns error"), [],
     ["getcalculateYield error", "calculateAnnualizedReturns error"]),
    ("calculateCalmarRatio", vl(1.0), {"annual_yield": 0.12, "max_drawdown": 0.2}, (True, 0.12 / 0.2),
     ["annual_yield", "max_drawdown", "calmar_ratio"], []),
]


@pytest.mark.parametrize("name, value_list, memo, answer, keys_after, logged", CASES)
def test_worked_examples_and_edge_cases(scorer, name, value_list, memo, answer, keys_after, logged):
    flag, value = getattr(scorer, name)(value_list, measure_dict=memo)
    assert flag is answer[0]
    if flag:
        assert same(value, answer[1])
        if memo is not None and keys_after:
            assert same(memo[keys_after[-1]], value) or name == "calculateYield"
    else:
        assert answer[1] in value
    if memo is not None:
        assert list(memo) == keys_after
    assert system_log.messages("warning") == logged


def test_sharpe_ratio_asks_without_the_memo(scorer):
    vl4 = vl(100.0, 101.0, 100.0, 102.0)
    memo = {"volatility": 0.5, "annual_yield": 9.0}
    flag, sharpe = scorer.calculateSharpeRatio(vl4, measure_dict=memo)
    vol = scorer.calculateVolatility(vl4)[1]
    annual = scorer.calculateAnnualizedReturns(vl4)[1]
    assert flag and sharpe == (annual - 0.0325) * 1.0 / vol
    assert memo == {"volatility": 0.5, "annual_yield": 9.0, "sharpe_ratio": sharpe}
    scorer.risk_free_rate = 0.1
    assert scorer.calculateSharpeRatio(vl4)[1] == (annual - 0.1) / vol


def test_benchmark_members_read_the_current_benchmark(scorer):
    ignored = vl(1.0, 50.0, 3.0)
    memo = {}
    assert scorer.calculateBenchYield(ignored, measure_dict=memo) == (True, (102.9 - 100.0) / 100.0)
    flag, annual = scorer.calculateBenchAnnuaReturns(ignored, measure_dict=memo)
    assert flag and annual == pytest.approx((1 + 0.029) ** 125 - 1, rel=1e-12) and list(memo) == [
        "benchmark_yield", "benchmark_annual_yield"]
    changes = [c for _, c in scorer.market_ratio_list]
    import numpy as np
    assert scorer.calculateBenchmarkVolatility([])[1] == pytest.approx(np.std(changes, ddof=1) * np.sqrt(250), 1e-12)
    scorer.market_price_list = [(D[0], 0.0), (D[1], 5.0)]
    assert scorer.calculateBenchYield([]) == (True, INF)
    assert scorer.calculateBenchAnnuaReturns([]) == (True, INF)
    scorer.market_price_list = [(D[0], 0.0), (D[1], 0.0)]
    assert math.isnan(scorer.calculateBenchYield([])[1]) and math.isnan(scorer.calculateBenchAnnuaReturns([])[1])
    scorer.market_price_list = [(D[0], 5.0)]
    scorer.market_ratio_list = [(D[1], 0.3)]
    assert scorer.calculateBenchYield([]) == (True, 0.0) and scorer.calculateBenchAnnuaReturns([]) == (True, 0.0)
    assert scorer.calculateBenchmarkVolatility([]) == (True, 0.0)
    scorer.market_price_list = [(D[0], 5.0), (D[1], "x")]
    memo = {}
    assert scorer.calculateBenchAnnuaReturns([], measure_dict=memo) == (False, "getBenchYield error")
    assert memo == {} and system_log.messages("warning") == ["getBenchYield error"]


def test_benchmark_measures_without_benchmark_data():
    h = HoldingScorer()
    h.raw_load()
    two = vl(100.0, 110.0)
    for name in ("calculateBenchYield", "calculateBenchAnnuaReturns", "calculateBenchmarkVolatility"):
        memo = {}
        flag, value = getattr(h, name)(two, measure_dict=memo)
        assert flag is True and math.isnan(value) and len(memo) >= 1
    assert math.isnan(h.calcExceedAnnualYield(two)[1])
    assert h.calcExceedAnnualYield(vl(1.0)) == (True, 0.0)
    result = h.batchMeasure(two, white_list=["benchmark_yield", "benchmark_annual_yield", "benchmark_volatility",
                                             "exceed_annual_yield", "yield"])[1][None]
    assert result == {"benchmark_yield": None, "benchmark_annual_yield": None, "benchmark_volatility": None,
                      "exceed_annual_yield": None, "yield": 0.1}


class TestCountCalendarDays:
    def test_counts(self, measure_desk):
        h = HoldingScorer()
        assert h.countCalendarDays(D[0], D[1]) == (True, 1) and h.calendarDays == 1
        assert type(h.calendarDays) is int
        # a start off the calendar (Saturday 16 January) counts itself
        assert h.countCalendarDays("20210116", D[9]) == (True, 1)
        assert h.countCalendarDays("20210113", D[9]) == (True, 2)
        assert h.countCalendarDays("20210111", "20210118") == (True, 4)  # across the missing Friday

    def test_equal_or_reversed_dates_have_no_days(self, measure_desk):
        h = HoldingScorer()
        assert h.countCalendarDays(D[3], D[3]) == (False, "no trading days")
        assert h.countCalendarDays(D[3], D[1]) == (False, "no trading days")
        assert h.calendarDays is None and "calendarDays" in vars(h)

    def test_each_pair_keeps_its_first_count(self, measure_desk):
        from zantrix.mod.kelpo.research import inquiry_desk

        h = HoldingScorer()
        assert h.countCalendarDays(D[0], D[5]) == (True, 5)
        assert h.countCalendarDays(D[2], D[4]) == (True, 2) and h.calendarDays == 2
        inquiry_desk.set_trade_days(["20210104"])  # later calendar changes do not move kept counts
        from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit
        almanac_kit.getAllTradeDays.cache_clear()
        assert h.countCalendarDays(D[0], D[5]) == (True, 5) and h.calendarDays == 5
        assert h.countCalendarDays(D[0], D[3]) == (True, 1)
        other = HoldingScorer()
        assert other.countCalendarDays(D[0], D[5]) == (True, 1)

    def test_source_failures_keep_nothing(self, measure_desk):
        class Broken(HoldingScorer):
            def get_all_trade_days(self):
                raise ConnectionError("calendar down")

        h = Broken()
        flag, text = h.countCalendarDays(D[0], D[5])
        assert flag is False and "ConnectionError: calendar down" in text and h.calendarDays is None
        assert h.calculateAnnualizedReturns(vl(1.0, 2.0)) == (False, "getTradeDays error")

    def test_each_annualisation_uses_its_own_dates(self, measure_desk):
        h = HoldingScorer()
        assert h.calculateAnnualizedReturns(vl(100.0, 110.0))[1] == pytest.approx(1.1 ** 250 - 1)
        later = [(D[0], 100.0), (D[2], 110.0)]
        assert h.calculateAnnualizedReturns(later)[1] == pytest.approx(1.1 ** 125 - 1)
