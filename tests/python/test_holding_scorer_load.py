"""Benchmark loading, selection and simulation, value-list parsing and date
alignment, and the batch driver of the measure object, against the research
stand-in's closes and a fixture calendar."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

A, B = "000300.SH", "000905.SH"
# Trading days of the fixture calendar; 20210115 is not one.
D = ["20210104", "20210105", "20210106", "20210107", "20210108", "20210111", "20210112", "20210113", "20210114",
     "20210118"]


def closes(*values, dates=D):
    return dict(zip(dates, values))


def warnings():
    return system_log.messages("warning")


@pytest.fixture
def desk(measure_desk):
    measure_desk.set_closes(A, closes(100.0, 110.0, 99.0))
    measure_desk.set_closes(B, closes(10.0, 10.5, 10.0, 9.0))
    return measure_desk


# ---- load --------------------------------------------------------------------------


@pytest.mark.parametrize("index_code, codes", [
    (None, [A]), ("", [A]), ([], [A]), (B, [B]), ([A, B], [A, B]),
])
def test_load_codes(desk, index_code, codes):
    h = HoldingScorer()
    assert h.load(D[0], D[5], index_code) == (True, "load ok")
    assert h.index_code_list == codes and list(h.date_list_dict) == codes
    assert [c["symbol"] for c in desk.price_calls] == codes
    assert desk.price_calls[0] == dict(symbol=codes[0], start_date=D[0], end_date=D[5], fields=["close"], fq="post")
    last = codes[-1]
    for table, twin in [("date_list", "date_list_dict"), ("market_price_dict", "market_price_dict_dict"),
                        ("market_price_list", "market_price_list_dict"), ("market_ratio_dict", "market_ratio_dict_dict"),
                        ("market_ratio_list", "market_ratio_list_dict")]:
        assert getattr(h, table) is getattr(h, twin)[last]
    assert h.market_value_list_dict == {} and h.market_value_list == []
    assert warnings() == []


def test_load_tables_of_one_code(desk):
    h = HoldingScorer()
    h.load(D[0], D[5])
    assert h.date_list == D[:3]
    assert h.market_price_list == [(D[0], 100.0), (D[1], 110.0), (D[2], 99.0)]
    assert h.market_price_dict == {D[0]: 100.0, D[1]: 110.0, D[2]: 99.0}
    assert h.market_ratio_list == [(D[1], (110.0 - 100.0) * 1.0 / 100.0), (D[2], (99.0 - 110.0) * 1.0 / 110.0)]
    assert D[0] not in h.market_ratio_dict and h.market_ratio_dict[D[2]] == pytest.approx(-0.1)
    assert h.risk_free_rate == 0.0325 and h.calculate_no_index is False


def test_load_drops_closes_of_days_off_the_calendar(desk):
    desk.set_closes(A, {"20210114": 100.0, "20210115": 150.0, "20210118": 120.0})
    h = HoldingScorer()
    assert h.load("20210114", "20210118")[0]
    assert h.date_list == ["20210114", "20210118"] and h.market_ratio_list == [("20210118", 0.2)]


def test_load_one_close(desk):
    desk.set_closes(A, {D[0]: 5.0})
    h = HoldingScorer()
    assert h.load(D[0], D[0]) == (True, "load ok")
    assert (h.date_list, h.market_price_dict, h.market_ratio_list, h.market_ratio_dict) == ([D[0]], {D[0]: 5.0}, [], {})


def test_load_stops_at_a_code_without_closes(desk):
    h = HoldingScorer()
    assert h.load(D[0], D[5], [A, "999999.SH", B]) == (False, "getTargetIndexDateData wrong code:999999.SH")
    assert h.index_code_list == [A, "999999.SH", B] and list(h.date_list_dict) == [A]
    assert h.date_list is h.date_list_dict[A] and h.risk_free_rate == 0.0325
    assert warnings() == [] and len(desk.price_calls) == 2


def test_load_takes_an_error_msg_answer_as_no_data(desk):
    class Variant(HoldingScorer):
        def get_index_price(self, symbol, start_date, end_date):
            return {"error_msg": "no such index"}

    assert Variant().load(D[0], D[5]) == (False, "getTargetIndexDateData wrong code:" + A)
    assert warnings() == []


def test_load_failure_is_warned_with_its_trace(desk, monkeypatch):
    def broken(*args, **kwargs):
        raise ConnectionError("research service down")

    h = HoldingScorer()
    h.hq_api = broken
    flag, text = h.load(D[0], D[5], [A])
    assert flag is False and "ConnectionError: research service down" in text and "Traceback" in text
    assert warnings() == [text] and h.index_code_list == [A] and h.date_list_dict == {}


def test_load_unparsable_end_date(desk):
    h = HoldingScorer()
    flag, text = h.load(D[0], "not a date", [A, B])
    assert flag is False and warnings() == [text]
    assert h.index_code_list == [A, B] and h.date_list_dict == {} and desk.price_calls == []


@pytest.mark.parametrize("answer, rate, logged", [
    ((False, "no rate"), 0.0325, ["getRiskFreeRate error"]),
    ((True, 0.03), 0.03, []),
])
def test_load_risk_free_hook(desk, answer, rate, logged):
    seen = []

    class Variant(HoldingScorer):
        def getRiskFreeRate(self, start_date, end_date):
            seen.append((start_date, end_date))
            return answer

    h = Variant()
    assert h.load(D[0], D[5]) == (True, "load ok")
    assert seen == [(D[0], D[5])] and h.risk_free_rate == rate and warnings() == logged


def test_get_risk_free_rate():
    h = HoldingScorer()
    assert h.getRiskFreeRate("a", "b") == (True, 0.0325)
    del h.risk_free_rate
    flag, text = h.getRiskFreeRate("a", "b")
    assert flag is False and "AttributeError" in text


@pytest.mark.parametrize("end, fq_during", [(D[3], "post"), (D[4], None), ("20310108", None)])
def test_adjustment_mode_is_local_to_one_load(desk, today_is, end, fq_during):
    today_is(datetime.date(2021, 1, 8))
    h = HoldingScorer()
    assert h.load(D[0], end)[0] is True
    assert [c["fq"] for c in desk.price_calls] == [fq_during]
    assert h.fq == "post"
    # a failing load puts it back as well
    h.hq_api = lambda *a, **k: 1 / 0
    assert h.load(D[0], end)[0] is False and h.fq == "post"
    h.fq = "pre"
    h.hq_api = desk.get_price
    assert h.load(D[0], end)[0] is True and h.fq == "pre" and desk.price_calls[-1]["fq"] == (fq_during and "pre")


def test_raw_load(desk):
    h = HoldingScorer()
    assert h.raw_load() == (True, "load ok")
    assert h.index_code_list == [A] and h.calculate_no_index is True and h.risk_free_rate == 0.0325
    assert h.date_list_dict[A] is h.date_list and h.market_price_list_dict[A] == []
    assert h.raw_load([A, B]) == (True, "load ok")
    assert h.market_ratio_list_dict[A] is h.market_ratio_list_dict[B]
    assert desk.price_calls == [] and desk.calls == []
    # a later load keeps the flag
    assert h.load(D[0], D[5]) == (True, "load ok") and h.calculate_no_index is True


def test_raw_load_failure_is_warned():
    class Broken(HoldingScorer):
        def init_codeIndexData(self, index_code):
            raise RuntimeError("cannot file")

    flag, text = Broken().raw_load(B)
    assert flag is False and "RuntimeError: cannot file" in text and warnings() == [text]


# ---- selection and simulation ------------------------------------------------------


def test_check_and_prepare_binds_the_filed_tables(desk):
    h = HoldingScorer()
    h.load(D[0], D[5], [A, B])
    assert h.checkAndPreIndexOk(A) is True
    assert h.market_price_list is h.market_price_list_dict[A] and h.date_list is h.date_list_dict[A]
    assert h.market_price_dict is h.market_price_dict_dict[A] and h.market_ratio_dict is h.market_ratio_dict_dict[A]
    h.getBenchMarkPriceList().append(("x", 1.0))
    assert h.market_price_list_dict[A][-1] == ("x", 1.0)
    del h.market_ratio_list_dict[B]
    before = h.market_price_list
    assert h.checkAndPreIndexOk(B) is False and h.market_price_list is before
    assert h.checkAndPreIndexOk("nope") is False


def test_simulation_worked_example(desk):
    desk.set_closes(A, closes(100.0, 101.0, 98.98))
    h = HoldingScorer()
    h.load(D[0], D[2])
    r1, r2 = h.market_ratio_list[0][1], h.market_ratio_list[1][1]
    flag, curves = h.simulateBenchMark()
    assert flag is True and curves is h.market_value_list_dict and h.getAllBenchMarkValueList() is curves
    c = 100000.0
    assert curves[A] == [(D[0], c), (D[1], c * 0.999 * (1 + r1)), (D[2], c * 0.999 * (1 + r1) * (1 + r2) * 0.999)]
    assert h.getBenchMarkValueList() is curves[A]


def test_simulation_of_two_codes_a_single_date_and_an_unloaded_code(desk):
    desk.set_closes(B, {D[0]: 10.0})
    h = HoldingScorer()
    h.load(D[0], D[5], [A, B])
    h.index_code_list.append("nope")
    flag, curves = h.simulateBenchMark(cache=1000, buy_commission=0.01, sell_commission=0.02)
    assert flag is True and list(curves) == [A, B]
    assert curves[A][0] == (D[0], 1000) and curves[B] == [(D[0], 1000 * (1 - 0.02))]
    assert h.getBenchMarkValueList() is curves[B]
    assert system_log.messages("info") == ["prepare index not ok,code:nope"]
    h.index_code_list[:] = ["nope"]
    assert h.simulateBenchMark() == (True, {}) and h.market_value_list is curves[B]


def test_simulation_fails_on_an_empty_benchmark(desk):
    h = HoldingScorer()
    h.load(D[0], D[5], [A])
    h.init_oneIndexData()
    h.init_codeIndexData(B)
    h.index_code_list = [A, B]
    flag, text = h.simulateBenchMark()
    assert flag is False and "IndexError" in text
    assert list(h.market_value_list_dict) == [A] and warnings() == []
    h.index_code_list = [B]
    assert h.simulateBenchMark()[0] is False and h.market_value_list_dict == {}


def test_empty_index_code_list_simulates_nothing():
    h = HoldingScorer()
    h.market_value_list.append(("kept", 1))
    assert h.simulateBenchMark() == (True, {}) and h.market_value_list == [("kept", 1)]


# ---- parsing -------------------------------------------------------------------------


@pytest.mark.parametrize("text, expected", [
    ("", []),
    (",,,", []),
    ("20210104;1.5,20210105;2,", [("20210104", 1.5), ("20210105", 2.0)]),
    (" 20210104 ; 1.5 ,\t20210105;2", [("20210104", 1.5), ("20210105", 2.0)]),
    ("d;1_000,d;1e3", [("d", 1000.0), ("d", 1000.0)]),
    ("a;-inf,b;Infinity,c;+1.25E-2", [("a", -math.inf), ("b", math.inf), ("c", 0.0125)]),
])
def test_parser(text, expected):
    assert HoldingScorer().getValueListFromBackTestJson({"everydayIncomeStr": text}) == (True, expected)


def test_parser_nan():
    flag, days = HoldingScorer().getValueListFromBackTestJson({"everydayIncomeStr": "d;nan"})
    assert flag is True and math.isnan(days[0][1])


@pytest.mark.parametrize("record, kind", [
    ({"everydayIncomeStr": "d;1, "}, "ValueError"),  # a piece of blanks
    ({"everydayIncomeStr": "d;1;2"}, "ValueError"),
    ({"everydayIncomeStr": "d;"}, "ValueError"),
    ({"everydayIncomeStr": "d;1,5"}, "ValueError"),
    ({"everydayIncomeStr": "d;1__0"}, "ValueError"),
    ({"everydayIncomeStr": "d;0x10"}, "ValueError"),
    ({}, "KeyError"),
    ({"everydayIncomeStr": b"d;1"}, "TypeError"),
    (None, "TypeError"),
])
def test_parser_failures(record, kind):
    flag, text = HoldingScorer().getValueListFromBackTestJson(record)
    assert flag is False and kind in text and warnings() == []


# ---- alignment -------------------------------------------------------------------------


@pytest.fixture
def loaded(desk):
    desk.set_closes(A, closes(100.0, 101.0, 102.0, 103.0, 104.0))
    h = HoldingScorer()
    h.load(D[0], D[4])
    return h


def test_alignment_keeps_an_exact_match(loaded):
    lists = (loaded.market_price_list, loaded.market_ratio_list, loaded.date_list)
    vl = [(d, 1.0) for d in reversed(D[:5])]
    assert loaded.modValueList(vl) is vl
    assert (loaded.market_price_list, loaded.market_ratio_list, loaded.date_list) == lists
    assert loaded.market_price_list is lists[0]


@pytest.mark.parametrize("dates, kept, ratios", [
    (D[2:5], D[2:5], D[2:5]),  # a later stretch keeps the change into its first day
    (D[0:3], D[0:3], D[1:3]),
    ([D[1], D[1], D[3]], [D[1], D[3]], [D[1], D[3]]),
    (["2021-01-05", "20210105 ", 20210105], [], []),
    ([], [], []),
])
def test_alignment_cuts_the_three_lists(loaded, dates, kept, ratios):
    twins = (loaded.market_price_list, loaded.market_ratio_list, loaded.date_list)
    vl = [(d, 1.0) for d in dates]
    out = loaded.modValueList(vl)
    assert out == [(d, 1.0) for d in dates if d in kept]
    assert loaded.date_list == kept and [d for d, _ in loaded.market_price_list] == kept
    assert [d for d, _ in loaded.market_ratio_list] == ratios
    assert loaded.market_price_list_dict[A] is twins[0] and len(twins[2]) == 5
    assert loaded.market_price_dict is loaded.market_price_dict_dict[A] and len(loaded.market_price_dict) == 5
    assert loaded.checkAndPreIndexOk(A) and loaded.date_list is twins[2]


def test_alignment_edge_cases():
    h = HoldingScorer()
    empty = []
    assert h.modValueList(empty) is empty
    assert h.modValueList([(D[0], 1.0)]) == []
    h.calculate_no_index = True
    vl = [("x", 1.0)]
    assert h.modValueList(vl) is vl
    with pytest.raises(TypeError):
        HoldingScorer().filterItemList([5], {D[0]})
    with pytest.raises(ValueError):
        HoldingScorer().filterItemList([(D[0], 1.0, 2.0)], {D[0]})
    assert HoldingScorer().filterItemList([[D[0], 1], (D[1], 2), [D[0], 3]], [D[0]]) == [(D[0], 1), (D[0], 3)]


# ---- batch driver --------------------------------------------------------------------


def stub(values):
    """A measure object whose yield, win-times and Sharpe calculators store
    the given values; the rest are the object's own."""
    class Stub(HoldingScorer):
        def calculateYield(self, value_list, measure_dict=None):
            if measure_dict is not None:
                measure_dict["yield"] = values.get("yield", 0.5)
            return True, None

        def calculateSharpeRatio(self, value_list, measure_dict=None):
            if "sharpe" in values:
                measure_dict["sharpe_ratio"] = values["sharpe"]
                return True, None
            return False, "calculateSharpeRatio error"

    return Stub()


VL = [(D[0], 100.0), (D[1], 110.0), (D[2], 99.0)]


def test_batch_after_raw_load():
    h = HoldingScorer()
    h.raw_load()
    flag, result = h.batchMeasure(VL, white_list=["yield", "trade_times"])
    assert flag is True and list(result) == [A, None] and result[A] is result[None]
    assert result[A] == {"yield": -0.01, "trade_times": 2.0} and warnings() == []


def test_batch_with_nothing_loaded_calls_nothing():
    class Watch(HoldingScorer):
        def getMeasureFunction(self, measure):
            raise AssertionError("no calculator may be looked up")

    assert Watch().batchMeasure(VL) == (True, {}) and system_log.records == []


def test_batch_over_loaded_and_unloaded_codes(desk):
    h = HoldingScorer()
    h.load(D[0], D[2], [A, B])
    h.index_code_list.insert(1, "nope")
    flag, result = h.batchMeasure(VL, white_list=["annual_yield", "win_times"])
    assert flag is True and list(result) == [A, None, B] and result[None] is result[B]
    assert list(result[A]) == ["annual_yield", "win_times"]
    assert result[A]["annual_yield"] == float("%.4f" % ((0.99) ** 125 - 1))
    assert warnings() == ["prepare index not ok,code:nope"]
    # each pass aligns from the code's tables as loaded
    assert h.market_price_list_dict[A] == [(D[0], 100.0), (D[1], 110.0), (D[2], 99.0)]


def test_batch_all_keys_begin_in_memo_order(desk):
    h = HoldingScorer()
    h.load(D[0], D[2])
    flag, result = h.batchMeasure(VL)
    assert flag is True
    assert list(result[A])[:5] == ["standard", "win_rate", "benchmark_win_rate", "yield", "annual_yield"]


@pytest.mark.parametrize("kwargs, entries, logged", [
    (dict(white_list=["nope"]), {}, ["unknown function for measure:nope"]),
    (dict(white_list=["yield", "win_times"], black_list=["win_times", "yield"]), {}, []),
    (dict(white_list=["yield", "yield"]), {"yield": 0.5}, []),
    (dict(white_list=["sharpe_ratio"], measure_dict={"sharpe_ratio": 1.23456}), {"sharpe_ratio": 1.2346}, []),
    (dict(white_list=["sharpe_ratio"]), {}, ["calculate measure sharpe_ratio fail-warn"]),
    (dict(white_list=["max_drawdown"], measure_dict={"max_drawdown": math.nan}), {"max_drawdown": None}, []),
    (dict(white_list=["max_drawdown"], measure_dict={"max_drawdown": -math.inf}), {"max_drawdown": None}, []),
    (dict(white_list=["yield"], measure_dict={"RatioList": [1.0], "x": 1}), {"yield": 0.5}, []),
])
def test_batch_choices(kwargs, entries, logged):
    h = stub({})
    h.raw_load()
    memo = kwargs.get("measure_dict")
    before = None if memo is None else dict(memo)
    flag, result = h.batchMeasure(VL, **kwargs)
    assert flag is True and result[A] == entries and warnings() == logged
    assert memo == before


@pytest.mark.parametrize("value, rounded", [
    (0.123456, 0.1235), (0.03125, 0.0312), (2.00005, 2.0), (-0.00004, -0.0), (-0.00005, -0.0001), (1e20, 1e20),
    (244, 244.0), (True, 1.0), (math.inf, None), (np.float32(0.5), 0.5), (np.int64(7), 7.0),
    (np.array(0.123456), 0.1235), (np.array(math.nan), None),
])
def test_batch_rounding(value, rounded):
    h = stub({"yield": value})
    h.raw_load()
    got = h.batchMeasure(VL, white_list=["yield"])[1][A]["yield"]
    assert got == rounded and type(got) is type(rounded)
    if rounded == 0.0:
        assert math.copysign(1.0, got) == -1.0
    assert warnings() == []


@pytest.mark.parametrize("value", [None, "0.5", [0.1, 0.2], {"a": 1}, np.array([0.1, 0.2])])
def test_batch_values_that_are_no_number(value):
    h = stub({"yield": value, "sharpe": 1.0})
    h.raw_load()
    result = h.batchMeasure(VL, white_list=["yield", "sharpe_ratio"])[1][A]
    assert result == {"yield": None, "sharpe_ratio": 1.0}
    (text,) = warnings()
    assert text.startswith("convert measure yield fail-warn: ") and text.endswith(".")


def test_batch_memo_is_a_deep_copy_per_pass(desk):
    seen = []

    class Mutating(HoldingScorer):
        def calculateYield(self, value_list, measure_dict=None):
            seen.append(list(measure_dict["nested"]))
            measure_dict["nested"].append("touched")
            measure_dict["yield"] = 1.0
            return True, 1.0

    h = Mutating()
    h.load(D[0], D[2], [A, B])
    memo = {"nested": []}
    h.batchMeasure(VL, white_list=["yield"], measure_dict=memo)
    assert seen == [[], []] and memo == {"nested": []}


def test_batch_supplied_half_of_a_pair_is_replaced(desk):
    h = HoldingScorer()
    h.load(D[0], D[2])
    result = h.batchMeasure(VL, white_list=["beta+", "beta-"], measure_dict={"beta+": 99.0})[1][A]
    assert list(result) == ["beta+", "beta-"] and result["beta+"] != 99.0


def test_batch_warns_about_dropped_days_and_skips_short_lists(desk):
    h = HoldingScorer()
    h.load(D[0], D[2], [A, B])
    vl = VL + [(D[5], 1.0), ("20210115", 2.0)]
    flag, result = h.batchMeasure(vl, white_list=["yield"])
    assert flag is True and result[A] == {"yield": -0.01}
    assert warnings() == ["align value list drop 2 of 5 days,code:" + A, "align value list drop 2 of 5 days,code:" + B]
    system_log.clear()
    flag, result = h.batchMeasure([(D[0], 1.0), (D[5], 1.0)], white_list=["yield"])
    assert (flag, result) == (True, {})
    assert warnings() == ["align value list drop 1 of 2 days,code:" + A, "align value list less than 2 days,code:" + A,
                          "align value list drop 1 of 2 days,code:" + B, "align value list less than 2 days,code:" + B]


def test_batch_failure_is_a_pair_and_logs_nothing(desk):
    h = HoldingScorer()
    h.load(D[0], D[2])
    flag, text = h.batchMeasure(VL + [5])
    assert flag is False and "TypeError" in text and system_log.records == []
    assert HoldingScorer().batchMeasure(VL, white_list=None)[0] is False


def test_clear_measure_does_nothing(desk):
    h = HoldingScorer()
    h.load(D[0], D[2])
    first = h.batchMeasure(VL)
    assert h.clearMeasure() is None
    assert h.batchMeasure(VL) == first
