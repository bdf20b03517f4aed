"""Win and loss counts and rates, win and loss averages, the Kelly value,
income concentration and the composite scores of the measure object; and
the whole batch of 38 keys against the oracle."""
import math

import pytest

from qzquant.utils.logger import system_log
from support.measures_oracle import BENCH, oracle, oracle_mismatches
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

NAN = float("nan")
D = ["20210104", "20210105", "20210106", "20210107", "20210108", "20210111", "20210112", "20210113", "20210114",
     "20210118"]
KEYS = ["win_times", "loss_times", "trade_times", "win_rate", "benchmark_win_rate", "average_win_yield",
        "average_loss_yield", "win_loss_ratio", "average_win_loss_ratio", "kelly_score", "top5Win_ratio",
        "stock_score", "futures_score"]
# The order in which a full batch stores its entries: each key when its own
# calculator or an earlier one's dependency stores it.
BATCH_ORDER = [
    "standard", "win_rate", "benchmark_win_rate", "yield", "annual_yield", "max_drawdown", "beta", "alpha",
    "win_loss_ratio", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility",
    "trade_times", "win_times", "loss_times", "average_loss_yield", "average_win_yield", "average_win_loss_ratio",
    "top5Win_ratio", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_yield", "benchmark_annual_yield", "tracking_error", "downside_risk", "sortino", "average_yield",
    "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score",
]


def test_members_match_the_oracle(loaded_scorer, measure_sample):
    assert oracle_mismatches(loaded_scorer, measure_sample, KEYS) == []


def test_full_batch_matches_the_oracle_key_by_key(loaded_scorer, measure_sample):
    want = oracle(measure_sample)
    flag, result = loaded_scorer.batchMeasure(measure_sample.value_list)
    assert flag is True and list(result) == [BENCH, None]
    inner = result[BENCH]
    assert list(inner) == BATCH_ORDER and sorted(inner) == sorted(want)
    for key in BATCH_ORDER:
        assert abs(inner[key] - float("%.4f" % want[key])) <= 1.0001e-4, key
    assert system_log.messages("warning") == []
    assert isinstance(inner["win_times"], float) and inner["trade_times"] == 59.0


def vl(*values):
    return list(zip(D, values))


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12)
    return a == b and type(a) is type(b)


EXAMPLE = vl(100.0, 102.0, 102.0, 100.98)
P = 1 / 3

COUNTS_AND_RATES = [
    ("calculateWinTimes", EXAMPLE, {}, (True, 1), ["DetaList", "win_times"]),
    ("calculateLossTimes", EXAMPLE, {}, (True, 2), ["DetaList", "loss_times"]),
    ("calculateTradeTimes", EXAMPLE, {}, (True, 3), ["trade_times"]),
    ("calculateWinRate", EXAMPLE, {}, (True, P), ["RatioList", "win_rate"]),
    ("calculateWinTimes", vl(5.0), {}, (True, 0), ["DetaList", "win_times"]),
    ("calculateLossTimes", vl(5.0), {}, (True, 0), ["DetaList", "loss_times"]),
    ("calculateTradeTimes", vl(5.0), {}, (True, 0), ["trade_times"]),
    ("calculateTradeTimes", [], {}, (True, 0), ["trade_times"]),
    ("calculateWinRate", vl(5.0), {}, (False, "no shouyi list"), ["RatioList"]),
    ("calculateLossTimes", vl(3.0, 3.0, 3.0), None, (True, 2), None),
    ("calculateWinRate", vl(3.0, 3.0, 3.0), None, (True, 0.0), None),
    ("calculateWinRate", vl(1.0, 2.0, 3.0, 4.0), None, (True, 1.0), None),
    ("calculateWinRate", vl(1.0, 0.0, 3.0), {}, (False, "getShouyiList error"), []),
    ("calculateWinTimes", vl(1.0, 0.0, 3.0), None, (True, 1), None),
    ("calculateWinTimes", vl(-100.0, -50.0), None, (True, 1), None),
    ("calculateWinRate", vl(-100.0, -50.0), None, (True, 0.0), None),
    ("calculateWinTimes", vl(1.0, NAN, 2.0), None, (True, 0), None),
    ("calculateLossTimes", vl(1.0, NAN, 2.0), None, (True, 0), None),
    ("calculateWinRate", vl(1.0, 2.0, NAN), None, (True, 0.5), None),
    ("calculateWinTimes", [], {"DetaList": [1.0, 2.0, -1.0]}, (True, 2), ["DetaList", "win_times"]),
    ("calculateLossTimes", [], {"DetaList": [1.0, "x"]}, (False, "TypeError"), ["DetaList"]),
    ("calculateWinRate", [], {"win_rate": "kept"}, (True, "kept"), ["win_rate"]),
]

AVERAGES = [
    ("calculateAverageWinYield", EXAMPLE, {}, (True, 0.02), ["RatioList", "average_win_yield"]),
    ("calculateAverageLossYield", EXAMPLE, {}, (True, -0.005), ["RatioList", "average_loss_yield"]),
    ("calculateAssetWinLossRatio", EXAMPLE, {}, (True, 2.0 / (abs(0.0 - 1.0200000000000102) + 0.001)),
     ["DetaList", "win_loss_ratio"]),
    ("calculateAverageWinLossRatio", EXAMPLE, {}, (True, 0.020000000000000018 / (0.005000000000000004 + 0.000001)),
     ["RatioList", "average_win_yield", "average_loss_yield", "average_win_loss_ratio"]),
    ("calculateKellyScore", EXAMPLE, {},
     (True, P - (1 - P) / (0.020000000000000018 / (0.005000000000000004 + 0.000001))),
     ["RatioList", "win_rate", "average_win_yield", "average_loss_yield", "average_win_loss_ratio", "kelly_score"]),
    ("calculateAverageWinYield", vl(5.0), {}, (True, NAN), ["RatioList", "average_win_yield"]),
    ("calculateAverageLossYield", [], None, (True, NAN), None),
    ("calculateAssetWinLossRatio", vl(5.0), None, (True, 0.0), None),
    ("calculateAverageWinLossRatio", vl(5.0), None, (True, NAN), None),
    ("calculateKellyScore", vl(5.0), {}, (False, "calculateWinRate error"), ["RatioList"]),
    ("calculateAssetWinLossRatio", vl(100.0, 101.0), None, (True, 1.0 / 0.001), None),
    ("calculateKellyScore", vl(100.0, 101.0), None, (True, NAN), None),
    ("calculateAverageLossYield", vl(3.0, 3.0, 3.0), None, (True, 0.0), None),
    ("calculateKellyScore", vl(3.0, 3.0, 3.0), None, (True, NAN), None),
    ("calculateKellyScore", vl(100.0, 99.0, 98.0), None, (True, NAN), None),
    ("calculateAverageWinLossRatio", vl(100.0, 102.0, 102.0), None, (True, 0.02 / 0.000001), None),
    ("calculateKellyScore", [], {"average_win_loss_ratio": 0.0, "win_rate": 0.5}, (False, None),
     ["average_win_loss_ratio", "win_rate"]),
    ("calculateKellyScore", [], {"average_win_yield": 0.0, "average_loss_yield": 0.1, "win_rate": 0.5},
     (False, None), ["average_win_yield", "average_loss_yield", "win_rate", "average_win_loss_ratio"]),
    ("calculateAverageWinYield", vl(1.0, 0.0, 2.0), {}, (False, "getShouyiList error"), []),
    ("calculateAverageWinLossRatio", vl(1.0, 0.0, 2.0), {}, (False, "calculateAverageWinYield error"), []),
    ("calculateKellyScore", vl(1.0, 0.0, 2.0), {}, (False, "calculateWinRate error"), []),
    ("calculateAssetWinLossRatio", vl(1.0, 0.0, 2.0), None, (True, 2.0 / 1.001), None),
    ("calculateKellyScore", [], {"win_rate": "x"}, (False, "TypeError"), ["win_rate"]),
]

WARNED = {
    ("calculateKellyScore", "calculateWinRate error"): ["calculateWinRate error"],
    ("calculateAverageWinYield", "getShouyiList error"): ["getShouyiList error"],
    ("calculateAverageWinLossRatio", "calculateAverageWinYield error"): [
        "getShouyiList error", "calculateAverageWinYield error"],
}


@pytest.mark.parametrize("name, value_list, memo, answer, keys_after", COUNTS_AND_RATES + AVERAGES)
def test_worked_examples_and_edge_cases(name, value_list, memo, answer, keys_after):
    h = HoldingScorer()
    flag, value = getattr(h, name)(value_list, measure_dict=memo)
    assert flag is answer[0]
    if flag or answer[1] is None or answer[1].endswith(("error", "list")):
        assert same(value, answer[1])
    else:
        assert answer[1] in value
    if memo is not None:
        assert list(memo) == keys_after
    assert system_log.messages("warning") == WARNED.get((name, answer[1]), [])


def test_batch_reports_the_mended_win_rate():
    h = HoldingScorer()
    h.raw_load()
    inner = h.batchMeasure(EXAMPLE, white_list=["win_rate", "kelly_score", "win_times", "trade_times"])[1][None]
    assert inner["win_rate"] == 0.3333 and inner["win_times"] == 1.0 and inner["trade_times"] == 3.0
    assert inner["kelly_score"] == float("%.4f" % (P - (1 - P) / (0.02 / 0.005001)))


def test_benchmark_win_rate():
    h = HoldingScorer()
    h.market_ratio_list = [(D[1], 0.0), (D[2], 0.0), (D[3], 0.0)]
    memo = {}
    assert h.calculateBenchmarkWinRate(vl(1.0, 2.0, 3.0, 4.0), measure_dict=memo) == (True, 1.0)
    assert list(memo) == ["RatioList", "DeltaShouyiList", "benchmark_win_rate"]
    assert h.calculateBenchmarkWinRate(EXAMPLE) == (True, 1 / 3)
    assert h.calculateBenchmarkWinRate(vl(1.0, 2.0)) == (False, "getDeltaShouyiList error")
    h.market_ratio_list = []
    assert h.calculateBenchmarkWinRate(vl(1.0)) == (False, "no delta shouyi list")


# ---- income concentration ------------------------------------------------------------


def run_of(returns):
    """A value list whose daily returns are these."""
    values = [100.0]
    for r in returns:
        values.append(values[-1] * (1 + r))
    return [(str(20000000 + i), v) for i, v in enumerate(values)]


def shares(run, percent):
    """The top share computed from the run's own daily returns."""
    v = [x for _, x in run]
    r = [(b - a) * 1.0 / a for a, b in zip(v, v[1:])]
    chosen = sorted((x for x in r if x > 0), reverse=True) if percent > 0 else sorted(x for x in r if x <= 0)
    k = min(len(chosen), max(1, math.floor(len(chosen) * abs(percent))))
    return sum(chosen[:k]) * 100.0 / sum(chosen), k


@pytest.mark.parametrize("gains, losses, percent, taken", [
    (40, 59, 0.05, 2), (20, 10, 0.05, 1), (19, 10, 0.05, 1), (7, 3, 1.0, 7), (7, 3, 2.5, 7), (30, 40, -0.05, 2),
    (30, 19, -0.05, 1), (5, 6, 0.0, 1),
])
def test_top_share(gains, losses, percent, taken):
    returns = [0.001 * (i + 1) for i in range(gains)] + [-0.0005 * (i + 1) for i in range(losses)]
    run = run_of(returns[::2] + returns[1::2])
    expected, k = shares(run, percent)
    assert k == taken
    memo = {}
    flag, share = HoldingScorer().calculateTopPercentIncomeRatio(run, percent, memo)
    assert flag is True and share == pytest.approx(expected, rel=1e-12)
    assert list(memo) == ["RatioList", "top5Win_ratio" if percent > 0 else "Low5WinRatio"]
    if percent >= 1:
        assert share == pytest.approx(100.0)


def test_top_share_memo_and_failures():
    h = HoldingScorer()
    assert h.calculateTopPercentIncomeRatio([], -0.05, {"top5Win_ratio": 12.5}) == (True, 12.5)
    memo = {"Low5WinRatio": 3.0}
    run = run_of([-0.01, -0.02, 0.01])
    assert h.calculateTopPercentIncomeRatio(run, percent=-0.05, measure_dict=memo)[1] == pytest.approx(
        200.0 / 3, rel=1e-9)
    assert h.calculateTopPercentIncomeRatio(run_of([0.0, 0.0, 0.01]), -0.05) == (False, "No Trade list")
    assert h.calculateTopPercentIncomeRatio(run_of([-0.01, 0.0]), 0.05) == (False, "No Trade list")
    assert h.calculateTopPercentIncomeRatio(vl(1.0)) == (False, "No Trade list")
    assert h.calculateTopPercentIncomeRatio(vl(1.0, 0.0, 1.0)) == (False, "getShouyiList error")
    assert system_log.messages("warning") == ["getShouyiList error"]


@pytest.mark.parametrize("name, record, answer", [
    ("maxIncomeRatio", {"maxIncome": 500, "averageProfitYield": 100, "profitTimes": 10}, (True, 50.0)),
    ("maxIncomeRatio", {"maxIncome": 500, "averageProfitYield": 0, "profitTimes": 10}, (False, None)),
    ("maxIncomeRatio", {"maxIncome": 500, "averageProfitYield": 2.5, "profitTimes": 0}, (False, None)),
    ("maxIncomeRatio", {"maxIncome": 500, "profitTimes": 10}, (False, None)),
    ("maxIncomeRatio", {"maxIncome": "x", "averageProfitYield": 1, "profitTimes": 1}, (False, None)),
    ("minIncomeRatio", {"minIncome": -300, "averageLoseYield": -50, "lossesTimes": 12}, (True, 50.0)),
    ("minIncomeRatio", {"minIncome": -300, "averageLoseYield": 50, "lossesTimes": 12}, (True, -50.0)),
    ("minIncomeRatio", None, (False, None)),
])
def test_income_ratios(name, record, answer):
    got = getattr(HoldingScorer(), name)(record)
    assert got == answer and (got[1] is None or type(got[1]) is float)


@pytest.mark.parametrize("text, expected", [
    ("20210104", "2021-01-04 00:00:00"),
    ("20210104,later", "2021-01-04 00:00:00"),
    ("2021010499", "2021-01-04 00:00:00"),
    ("202101", "2021-01- 00:00:00"),
    ("", "-- 00:00:00"),
])
def test_norm2standar(text, expected):
    assert HoldingScorer().norm2standar(text) == expected


def test_norm2standar_refuses_what_is_no_text():
    with pytest.raises(AttributeError):
        HoldingScorer().norm2standar(None)
    with pytest.raises(AttributeError):
        HoldingScorer().norm2standar(20210104)


# ---- composite scores ------------------------------------------------------------------


class Components(HoldingScorer):
    """Components answering fixed values; each call recorded with its memo."""
    values = {}

    def __init__(self):
        super().__init__()
        self.asked = []

    def _answer(self, name, measure_dict):
        self.asked.append((name, measure_dict))
        v = self.values[name]
        return (False, "failed") if v is None else (True, v)


for _name in ("calculateSharpeRatio", "calculateYield", "calculateBenchYield", "calculateVolatility",
              "calculateMaxDrawdown", "calculateAnnualizedReturns"):
    setattr(Components, _name, (lambda n: lambda self, value_list, measure_dict=None: self._answer(n, measure_dict))(
        _name))


@pytest.mark.parametrize("values, name, answer, asked", [
    (dict(calculateSharpeRatio=1.5, calculateYield=0.2, calculateBenchYield=0.1, calculateVolatility=0.25,
          calculateMaxDrawdown=0.1), "calculateStockScore", (True, 0.5425), 5),
    (dict(calculateSharpeRatio=2.0, calculateAnnualizedReturns=0.25, calculateMaxDrawdown=0.5),
     "calculateFuturesScore", (True, 1.0), 3),
    (dict(calculateSharpeRatio=None), "calculateStockScore", (False, "calculateSharpeRatio error"), 1),
    (dict(calculateSharpeRatio=1.0, calculateYield=0.1, calculateBenchYield=None), "calculateStockScore",
     (False, "calculateBenchYield error"), 3),
    (dict(calculateSharpeRatio=1.0, calculateAnnualizedReturns=0.1, calculateMaxDrawdown=None),
     "calculateFuturesScore", (False, "calculateMaxDrawdown error"), 3),
    (dict(calculateSharpeRatio=NAN, calculateAnnualizedReturns=0.1, calculateMaxDrawdown=0.2),
     "calculateFuturesScore", (True, NAN), 3),
])
def test_scores(values, name, answer, asked):
    h = Components()
    h.values = values
    memo = {"sharpe_ratio": 100.0}
    flag, score = getattr(h, name)([], measure_dict=memo)
    assert flag is answer[0] and same(score, answer[1])
    assert len(h.asked) == asked and all(md is None for _, md in h.asked)
    key = "stock_score" if name == "calculateStockScore" else "futures_score"
    assert memo == ({"sharpe_ratio": 100.0, key: score} if flag else {"sharpe_ratio": 100.0})
    assert system_log.messages("warning") == []


def test_scores_of_real_runs(measure_desk):
    h = HoldingScorer()
    # a zero volatility: the Sharpe ratio fails, and so do both scores
    assert h.calculateStockScore(vl(1.0, 2.0)) == (False, "calculateSharpeRatio error")
    assert h.calculateFuturesScore(vl(3.0, 3.0, 3.0)) == (False, "calculateSharpeRatio error")
    assert h.calculateStockScore([], {"stock_score": "kept"}) == (True, "kept")
    memo = {}
    run = vl(100.0, 101.0, 100.0, 102.0)
    flag, score = h.calculateFuturesScore(run, memo)
    sharpe, annual, down = (h.calculateSharpeRatio(run)[1], h.calculateAnnualizedReturns(run)[1],
                            h.calculateMaxDrawdown(run)[1])
    assert flag and score == (sharpe * 0.4 + annual * 0.4) + down * 0.2 and list(memo) == ["futures_score"]
