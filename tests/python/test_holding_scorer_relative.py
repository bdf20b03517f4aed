"""Beta, alpha and Treynor, the up- and down-market beta and alpha, downside
risk, Sortino, information ratio and tracking error of the measure object."""
import math

import numpy as np
import pytest

from qzquant.utils.logger import system_log
from support.measures_oracle import oracle_mismatches
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

NAN = float("nan")
D = ["20210104", "20210105", "20210106", "20210107", "20210108", "20210111", "20210112", "20210113", "20210114",
     "20210118"]
KEYS = ["beta", "alpha", "treynor_ratio", "beta+", "beta-", "alpha+", "alpha-", "downside_risk", "sortino",
        "information_ratio", "tracking_error"]


def test_members_match_the_oracle(loaded_scorer, measure_sample):
    assert oracle_mismatches(loaded_scorer, measure_sample, KEYS) == []


def vl(*values):
    return list(zip(D, values))


def scorer_with(changes, closes=None, rate=0.0325):
    """An object whose current benchmark has these changes on D[1], D[2], ..."""
    h = HoldingScorer()
    h.market_ratio_dict = dict(zip(D[1:], changes))
    h.market_ratio_list = list(zip(D[1:], changes))
    if closes is not None:
        h.market_price_dict = dict(zip(D, closes))
        h.market_price_list = list(zip(D, closes))
    h.risk_free_rate = rate
    return h


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12)
    return a == b


DUAL_VALUES = (64.0, 128.0, 192.0, 192.0, 144.0, 216.0)
DUAL_CHANGES = [0.5, 0.25, 0.0, -0.25, 0.125]

WORKED = [
    # changes, calculator, value list, memo in, answer, memo keys after
    ([0.05, -0.05], "calculateBeta", vl(100.0, 110.0, 99.0), {}, (True, 2.0), ["beta"]),
    ([0.05], "calculateBeta", vl(100.0, 110.0), {}, (True, NAN), ["beta"]),
    ([], "calculateBeta", vl(100.0), None, (True, NAN), None),
    ([], "calculateBeta", [], {}, (True, NAN), ["beta"]),
    ([0.01, 0.01], "calculateBeta", vl(1.0, 2.0, 1.0), None, (True, NAN), None),
    ([0.05, -0.05], "calculateBeta", vl(5.0, 5.0, 5.0), None, (True, 0.0), None),
    (DUAL_CHANGES, "calculateDualBeta", vl(*DUAL_VALUES), {}, (True, (2.0, 1.8571428571428572)), ["beta+", "beta-"]),
    (DUAL_CHANGES, "calculateDualBeta", vl(*DUAL_VALUES), {"beta+": 9.0}, (True, (2.0, 13 / 7)), ["beta+", "beta-"]),
    (DUAL_CHANGES, "calculateDualBeta", [], {"beta+": 1, "beta-": 2}, (True, (1, 2)), ["beta+", "beta-"]),
    ([0.0, 0.0, 0.0], "calculateDualBeta", vl(1.0, 2.0, 3.0, 5.0), None, (True, (NAN, NAN)), None),
    ([], "calculateDualBeta", vl(1.0), {}, (True, (NAN, NAN)), ["beta+", "beta-"]),
    ([], "calculateDualAlpha", [], {}, (True, (NAN, NAN)), ["alpha+", "alpha-"]),
    ([0.0, 0.01], "calculateDownsideRisk", vl(100.0, 99.0, 99.0), {}, (True, math.sqrt(0.025)), ["downside_risk"]),
    ([0.0, 0.0], "calculateDownsideRisk", vl(100.0, 99.0, 100.0), None, (True, math.sqrt(0.0125)), None),
    ([0.0, 0.0], "calculateDownsideRisk", vl(100.0, 101.0, 102.01), {}, (True, 0.0), ["downside_risk"]),
    ([NAN, 0.0], "calculateDownsideRisk", vl(100.0, 99.0, 100.0), None, (True, 0.0), None),
    ([0.0, 0.0], "calculateInformationRatio", vl(100.0, 102.0, 102.0), {}, (True, 15.811388300841896),
     ["information_ratio"]),
    ([0.0, 0.0], "calculateTrackingError", vl(100.0, 102.0, 102.0), {}, (True, 0.01 * 15.811388300841896),
     ["tracking_error"]),
    ([0.0, 0.0], "calculateInformationRatio", vl(1.0, 1.0, 1.0), None, (True, NAN), None),
    ([0.0, 0.0], "calculateTrackingError", vl(1.0, 1.0, 1.0), None, (True, 0.0), None),
    ([], "calculateSortino", [], {"annual_yield": 0.1, "downside_risk": 0.15}, (False, "IndexError"),
     ["annual_yield", "downside_risk"]),
    ([0.0], "calculateSortino", vl(1.0, 2.0), {"annual_yield": 0.1, "downside_risk": 0.15}, (True, 0.45),
     ["annual_yield", "downside_risk", "sortino"]),
    ([], "calculateTreynorRatio", [], {"annual_yield": 0.3, "beta": 2.0}, (True, 0.15),
     ["annual_yield", "beta", "treynor_ratio"]),
]


@pytest.mark.parametrize("changes, name, value_list, memo, answer, keys_after", WORKED)
def test_worked_examples(measure_desk, changes, name, value_list, memo, answer, keys_after):
    h = scorer_with(changes, rate=0.0 if name == "calculateTreynorRatio" else 0.0325)
    flag, value = getattr(h, name)(value_list, measure_dict=memo)
    assert flag is answer[0]
    assert same(value, answer[1]) if flag else answer[1] in value
    if memo is not None:
        assert list(memo) == keys_after
    assert system_log.messages("warning") == []


def test_beta_kernel():
    h = HoldingScorer()
    assert h._HoldingScorer__calculateBetaMeta([0.05, -0.05], [0.1, -0.1]) == (True, 2.0)
    assert h._HoldingScorer__calculateBetaMeta(market_ratio_list=[0.1], portfoilo_ratio_list=[0.2, 0.3]) == (
        False, None)
    assert h._HoldingScorer__calculateBetaMeta([0.1, "x"], [0.2, 0.3]) == (False, None)
    assert math.isnan(h._HoldingScorer__calculateBetaMeta([0.0, 0.0], [0.2, 0.3])[1])
    assert h._HoldingScorer__calculateBetaMeta([0.0, 1.0], [0.0, 0.0]) == (True, 0.0)
    assert system_log.records == []


def test_alpha_and_treynor_build_on_the_annual_returns_and_beta(measure_desk):
    closes = [100.0, 105.0, 99.75]
    h = scorer_with([0.05, -0.05], closes=closes)
    values = vl(100.0, 110.0, 99.0)
    memo = {}
    flag, alpha = h.calculateAlpha(values, measure_dict=memo)
    realized = (0.99) ** 125 - 1
    market = (0.9975) ** 125 - 1
    assert flag and alpha == pytest.approx(realized - (0.0325 + (market - 0.0325) * 2.0), rel=1e-12)
    assert list(memo) == ["yield", "annual_yield", "beta", "alpha"]
    assert h.calculateAlpha(values) == (True, alpha)
    # an explicit benchmark list: its own annual return, beta still by date
    flag, other = h.calculateAlpha(values, market_value_list=[(D[0], 1.0), (D[2], 1.21)])
    assert other == pytest.approx(realized - (0.0325 + ((1.21 ** 125 - 1) - 0.0325) * 2.0), rel=1e-12)
    memo = {}
    flag, score = h.calculateTreynorRatio(values, measure_dict=memo)
    assert flag and score == pytest.approx((realized - 0.0325) / 2.0) and list(memo) == [
        "yield", "annual_yield", "beta", "treynor_ratio"]


def test_a_flat_run_against_a_moving_benchmark(measure_desk):
    h = scorer_with([0.05, -0.03], closes=[100.0, 105.0, 101.85])
    flat = vl(5.0, 5.0, 5.0)
    assert h.calculateBeta(flat) == (True, 0.0)
    assert h.calculateAlpha(flat) == (True, -0.0325)
    assert h.calculateTreynorRatio(flat) == (True, -math.inf)


FAILURES = [
    # what goes wrong, changes, values, calculator, answer, warnings
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateBeta", (False, None), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateAlpha", (False, "calculateBeta error"), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateTreynorRatio", (False, None), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateDualBeta", (False, None), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateDualAlpha", (False, "KeyError"), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateDownsideRisk", (False, "KeyError"), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateInformationRatio", (False, "KeyError"), []),
    ("missing date", [0.05], vl(100.0, 110.0, 99.0), "calculateTrackingError", (False, "KeyError"), []),
    ("zero value", [0.05, 0.01, 0.02], vl(100.0, 0.0, 99.0, 98.0), "calculateBeta", (False, None), []),
    ("zero value", [0.05, 0.01, 0.02], vl(100.0, 0.0, 99.0, 98.0), "calculateAlpha", (False, "calculateBeta error"),
     []),
    ("zero value", [0.05, 0.01, 0.02], vl(100.0, 0.0, 99.0, 98.0), "calculateDualBeta", (False, None), []),
    ("zero value", [0.05, 0.01, 0.02], vl(100.0, 0.0, 99.0, 98.0), "calculateDownsideRisk",
     (False, "ZeroDivisionError"), []),
    ("zero first value", [0.05, 0.01], vl(0.0, 1.0, 2.0), "calculateAlpha",
     (False, "calculateAnnualizedReturns error"), ["getcalculateYield error", "calculateAnnualizedReturns error"]),
    ("zero first value", [0.05, 0.01], vl(0.0, 1.0, 2.0), "calculateSortino", (False, "getAnnualYield error"),
     ["getcalculateYield error"]),
    ("text change", [0.05, "x"], vl(100.0, 110.0, 99.0), "calculateBeta", (False, "__calculateBetaMeta error"),
     ["__calculateBetaMeta error"]),
    ("text change", [0.05, "x"], vl(100.0, 110.0, 99.0), "calculateAlpha", (False, "calculateBeta error"),
     ["__calculateBetaMeta error"]),
    ("text change", [0.05, "x"], vl(100.0, 110.0, 99.0), "calculateTreynorRatio",
     (False, "__calculateBetaMeta error"), ["__calculateBetaMeta error"]),
    ("text change", [0.05, "x"], vl(100.0, 110.0, 99.0), "calculateDualBeta", (False, None), []),
    ("one pair", [], vl(100.0), "calculateDownsideRisk", (False, "ZeroDivisionError"), []),
    ("one pair", [], vl(100.0), "calculateSortino", (False, "getdownside_risk error"), []),
    ("one pair", [], vl(100.0), "calculateInformationRatio", (False, "no trading days"), []),
    ("no pairs", [], [], "calculateTrackingError", (False, "IndexError"), []),
    ("no shortfall", [0.0], vl(100.0, 110.0), "calculateSortino", (False, "ZeroDivisionError"), []),
    ("same day twice", [0.0, 0.0], [(D[0], 1.0), (D[1], 1.1), (D[0], 1.2)], "calculateInformationRatio",
     (False, "KeyError"), []),
]


@pytest.mark.parametrize("what, changes, values, name, answer, logged", FAILURES,
                         ids=[f"{f[3]}-{f[0]}" for f in FAILURES])
def test_failures(measure_desk, what, changes, values, name, answer, logged):
    h = scorer_with(changes, closes=[100.0, 101.0, 102.0, 103.0][:len(changes) + 1])
    memo = {}
    flag, payload = getattr(h, name)(values, measure_dict=memo)
    assert flag is False
    if answer[1] is None or answer[1].endswith("error") or answer[1] == "no trading days":
        assert payload == answer[1]
    else:
        assert answer[1] in payload
    own = {"calculateBeta": ["beta"], "calculateAlpha": ["alpha"], "calculateTreynorRatio": ["treynor_ratio"],
           "calculateDualBeta": ["beta+", "beta-"], "calculateDualAlpha": ["alpha+", "alpha-"]}.get(name, [])
    assert not set(own) & set(memo)
    assert system_log.messages("warning") == logged


def test_sortino_takes_the_rate_of_the_hook(measure_desk):
    class Variant(HoldingScorer):
        def getRiskFreeRate(self, start_date, end_date):
            self.asked = (start_date, end_date)
            return self.answer

    h = Variant()
    h.market_ratio_dict = {D[1]: 0.0, D[2]: 0.01}
    memo = {"annual_yield": 0.1}
    h.answer = (True, 0.02)
    values = vl(100.0, 99.0, 99.0)
    flag, sortino = h.calculateSortino(values, measure_dict=memo)
    assert flag and sortino == pytest.approx((0.1 - 0.02) / math.sqrt(0.025)) and h.asked == (D[0], D[2])
    h.answer = (False, 0.01)  # warned, and the second element is still the rate
    assert h.calculateSortino(values, measure_dict={"annual_yield": 0.1})[1] == pytest.approx(
        0.09 / math.sqrt(0.025))
    h.answer = (False, "no rate today")
    memo = {"annual_yield": 0.1}
    flag, text = h.calculateSortino(values, measure_dict=memo)
    assert flag is False and "TypeError" in text and list(memo) == ["annual_yield", "downside_risk"]
    assert system_log.messages("warning") == ["getRiskFreeRate error"] * 2


def test_dual_beta_sides_keep_value_list_order_and_dual_alpha_sorts_by_date(measure_desk):
    h = scorer_with(DUAL_CHANGES, closes=[100.0, 150.0, 187.5, 187.5, 140.625, 158.203125])
    values = vl(*DUAL_VALUES)
    memo = {}
    flag, (plus, minus) = h.calculateDualAlpha(values, measure_dict=memo)
    assert flag and math.isnan(plus) and list(memo) == ["alpha+", "alpha-"]
    down = [(D[i], DUAL_VALUES[i]) for i in (3, 4, 5)]
    bench = [(D[i], h.market_price_dict[D[i]]) for i in (3, 4, 5)]
    assert minus == h.calculateAlpha(down, market_value_list=bench)[1]
    # the same days out of order give the same up and down alphas
    shuffled = [values[0]] + [values[i] for i in (5, 3, 1, 4, 2)]
    assert same(h.calculateDualAlpha(shuffled)[1], (plus, minus))
    assert system_log.messages("warning") == []


def test_dual_alpha_side_failure_is_warned(measure_desk):
    h = scorer_with(DUAL_CHANGES, closes=[100.0, 150.0, 187.5, 187.5, 140.625, 0.0])
    memo = {}
    values = vl(64.0, 128.0, 192.0, 0.0, 144.0, 216.0)
    assert h.calculateDualAlpha(values, measure_dict=memo) == (False, None) and memo == {}
    assert system_log.messages("warning")[-1] == "calculateAlpha minus error"
