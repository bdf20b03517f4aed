"""The measure object: its module, class, constructor, tables, key registry,
daily return series and pickling, used as a task worker uses them."""
import inspect
import math
import pickle

import pytest

from zantrix.mod.kelpo.modules.vxcelery_utils import HoldingScorer as module
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

METHODS = [
    "__init__", "init_allIndexData", "init_oneIndexData", "init_codeIndexData", "get_index_price",
    "get_all_trade_days", "load", "raw_load", "simulateBenchMark", "getPercentKeyList", "getMeasureNameDict",
    "getMeasureDescription", "getRiskFreeRate", "getDeltaValueList", "getDeltaShouyiList",
    "getAllBenchMarkValueList", "getBenchMarkValueList", "getBenchMarkPriceList", "getBenchMarkRatioList",
    "checkAndPreIndexOk", "getWhiteMeasureList", "filterItemList", "modValueList", "batchMeasure",
    "getAllMeaureList", "getMeasureFunction", "calculateWinTimes", "calculateLossTimes", "calculateTradeTimes",
    "calculateMaxDrawdown", "calculateAverageLossYield", "calculateAverageWinYield", "calculateAssetWinLossRatio",
    "calculateAverageWinLossRatio", "clearMeasure", "getValueListFromBackTestJson", "getShouyiList",
    "calculateCalmarRatio", "calculateKellyScore", "calculateTopPercentIncomeRatio", "maxIncomeRatio",
    "minIncomeRatio", "norm2standar", "countCalendarDays", "calculateYield", "calculateAnnualizedReturns",
    "calculateBenchYield", "calculateBenchAnnuaReturns", "calculateStandard", "calculateWinRate",
    "calculateBenchmarkWinRate", "calculateInformationRatio", "calculateTrackingError", "calculateDownsideRisk",
    "calculateSortino", "calculateBeta", "calculateDualBeta", "calculateDualAlpha",
    "_HoldingScorer__calculateBetaMeta", "calculateAlpha", "calculateTreynorRatio", "calculateVolatility",
    "calculateBenchmarkVolatility", "calculateMaxVolatility", "calculateSharpeRatio", "calculateAverageYield",
    "calculateAverage_Extra_Yield", "calcExceedAnnualYield", "calculateStockScore", "calculateFuturesScore",
]

KEYS = [
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha", "win_loss_ratio",
    "beta", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility",
    "trade_times", "win_times", "loss_times", "average_loss_yield", "average_win_yield", "average_win_loss_ratio",
    "top5Win_ratio", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error", "downside_risk", "sortino",
    "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score",
]
CALCULATORS = [
    "calculateStandard", "calculateWinRate", "calculateBenchmarkWinRate", "calculateAnnualizedReturns",
    "calculateMaxDrawdown", "calculateAlpha", "calculateAssetWinLossRatio", "calculateBeta",
    "calculateSharpeRatio", "calculateInformationRatio", "calculateVolatility", "calculateBenchmarkVolatility",
    "calculateMaxVolatility", "calculateTradeTimes", "calculateWinTimes", "calculateLossTimes",
    "calculateAverageLossYield", "calculateAverageWinYield", "calculateAverageWinLossRatio",
    "calculateTopPercentIncomeRatio", "calculateDualBeta", "calculateDualBeta", "calculateDualAlpha",
    "calculateDualAlpha", "calculateTreynorRatio", "calculateKellyScore", "calculateCalmarRatio",
    "calculateBenchAnnuaReturns", "calculateBenchYield", "calculateYield", "calculateTrackingError",
    "calculateDownsideRisk", "calculateSortino", "calculateAverageYield", "calculateAverage_Extra_Yield",
    "calcExceedAnnualYield", "calculateStockScore", "calculateFuturesScore",
]
# Display names by position in the name table, descriptions' positions.
NAME_POS = [1, 5, 6, 3, 13, 21, 14, 18, 27, 26, 15, 16, 17, 12, 10, 11, 7, 8, 9, 29, 19, 20, 22, 23, 24, 25, 28,
            30, 31, 2, 34, 33, 32, 4, 35, 36, 37, 38]
DESCR_POS = [1, 7, 8, 3, 18, 26, 19, 23, 32, 31, 20, 21, 22, 17, 12, 16, 9, 10, 11, 34, 24, 25, 27, 28, 29, 30, 33,
             6, 5, 2, 15, 14, 13, 4, 35, 36, 37, 38]
PERCENT = ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]

D0, D1, D2 = "20210104", "20210105", "20210106"


def test_module_binds_its_names_in_order():
    import copy
    import math as math_module
    import traceback

    import numpy
    import pandas
    from qzquant.utils.logger import system_log
    from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit
    from zantrix.mod.kelpo.research import inquiry_desk

    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["traceback", "math", "copy", "np", "pd", "system_log", "getAllTradeDays", "get_price",
                     "HoldingScorer"]
    assert (module.traceback, module.math, module.copy, module.np, module.pd) == (
        traceback, math_module, copy, numpy, pandas)
    assert module.system_log is system_log
    assert module.getAllTradeDays is almanac_kit.getAllTradeDays
    assert module.get_price is inquiry_desk.get_price


def test_class_and_method_table():
    assert HoldingScorer.__bases__ == (object,) and HoldingScorer.__doc__ == "各类指标计算类"
    assert (HoldingScorer.__module__, HoldingScorer.__qualname__) == (module.__name__, "HoldingScorer")
    members = [n for n in vars(HoldingScorer) if callable(vars(HoldingScorer)[n])]
    assert members == METHODS + ["__getstate__", "__setstate__"]
    assert not any(isinstance(v, (list, dict, int, float, str)) for k, v in vars(HoldingScorer).items()
                   if not k.startswith("__"))
    assert HoldingScorer.getAllMeaureList.__doc__ == "现在支持的指标"
    assert HoldingScorer.getMeasureFunction.__doc__ == "返回指标对应的函数名称"
    assert HoldingScorer.getWhiteMeasureList.__doc__ == "获取需要计算的指标列表，顺序很重要"
    assert HoldingScorer.getPercentKeyList.__doc__ == "返回需要转换为百分比的字段名称"
    assert HoldingScorer.getShouyiList.__doc__.splitlines() == [
        "计算前后天的收益, value_list:[(date, value)]", "ratio = True: 表示计算收益率", "ratio = False: 表示计算收益额"]
    assert HoldingScorer.getDeltaShouyiList.__doc__ == "计算 每日(策略收益率-基准收益率)"
    assert HoldingScorer.getDeltaValueList.__doc__ == "计算 每日扣去大盘的资产曲线"
    assert HoldingScorer._HoldingScorer__calculateBetaMeta.__name__ == "__calculateBetaMeta"


@pytest.mark.parametrize("name, params", [
    ("load", "(self, start_date_str, end_date_str, index_code=None)"),
    ("simulateBenchMark", "(self, cache=100000.0, buy_commission=0.001, sell_commission=0.001)"),
    ("getShouyiList", "(self, value_list, ratio=True, measure_dict=None)"),
    ("calculateTopPercentIncomeRatio", "(self, value_list, percent=0.05, measure_dict=None)"),
    ("calculateAlpha", "(self, value_list, market_value_list=None, measure_dict=None)"),
    ("batchMeasure", "(self, value_list, white_list=[], black_list=[], measure_dict=None)"),
    ("getWhiteMeasureList", "(self, white_list=[], black_list=[])"),
    ("_HoldingScorer__calculateBetaMeta", "(self, market_ratio_list, portfoilo_ratio_list)"),
    ("calculateSharpeRatio", "(self, value_list, measure_dict=None)"),
    ("countCalendarDays", "(self, start_date, end_date)"),
])
def test_signatures(name, params):
    assert str(inspect.signature(getattr(HoldingScorer, name))) == params


def test_the_four_empty_list_defaults_are_shared_and_stay_empty():
    defaults = [inspect.signature(getattr(HoldingScorer, n)).parameters[p].default
                for n in ("getWhiteMeasureList", "batchMeasure") for p in ("white_list", "black_list")]
    assert len({id(d) for d in defaults}) == 4 and all(d == [] for d in defaults)
    again = inspect.signature(HoldingScorer.batchMeasure).parameters["white_list"].default
    assert again is defaults[2]
    h = HoldingScorer()
    h.raw_load()
    h.getAllMeaureList().append("extra")
    assert h.batchMeasure([(D0, 1.0), (D1, 1.1)])[0] is True
    assert all(d == [] for d in defaults)


def test_bad_calls_raise_pythons_own_errors():
    h = HoldingScorer()
    with pytest.raises(TypeError, match=r"calculateYield\(\) missing 1 required positional argument: 'value_list'"):
        h.calculateYield()
    with pytest.raises(TypeError, match="unexpected keyword argument 'memo'"):
        h.calculateYield([], memo={})
    with pytest.raises(TypeError, match="multiple values for argument 'value_list'"):
        h.calculateYield([], value_list=[])


def test_fresh_object_attributes():
    from qzquant.utils.logger import system_log

    h = HoldingScorer()
    expected = [
        ("index_code_list", []), ("market_ratio_dict", {}), ("market_price_dict", {}), ("market_price_list", []),
        ("market_value_list", []), ("market_ratio_list", []), ("date_list", []), ("market_ratio_dict_dict", {}),
        ("market_price_dict_dict", {}), ("market_price_list_dict", {}), ("market_value_list_dict", {}),
        ("market_ratio_list_dict", {}), ("date_list_dict", {}), ("hq_api", module.get_price),
        ("logger", system_log), ("fq", "post"), ("default_index", "000300.SH"), ("calculate_no_index", False),
        ("calendarDays", None), ("risk_free_rate", 0.0325), ("measure_list", KEYS),
    ]
    assert list(vars(h)) == [name for name, _ in expected] + ["measure_function"]
    for name, value in expected:
        assert getattr(h, name) == value, name
    assert h.hq_api is module.get_price and h.logger is system_log
    other = HoldingScorer()
    containers = [v for v in vars(h).values() if isinstance(v, (list, dict))]
    assert not any(c is o for c in containers for o in vars(other).values())
    assert not hasattr(h, "measure_name_dict") and not hasattr(h, "percent_key_list")


def test_measure_function_binds_the_objects_own_calculators():
    h = HoldingScorer()
    assert list(h.measure_function) == KEYS
    for key, name in zip(KEYS, CALCULATORS):
        bound = h.measure_function[key]
        assert bound.__self__ is h and bound.__func__ is vars(HoldingScorer)[name] and bound.__name__ == name
    assert h.measure_function["beta+"] == h.measure_function["beta-"]
    assert h.measure_function["alpha+"] == h.measure_function["alpha-"]


def test_subclass_calculator_and_hooks_are_bound_through_the_object():
    calls = []

    class Mine(HoldingScorer):
        def calculateSharpeRatio(self, value_list, measure_dict=None):
            return True, 9.0

        def init_oneIndexData(self):
            calls.append("one")
            super().init_oneIndexData()

    h = Mine()
    assert h.measure_function["sharpe_ratio"].__func__ is Mine.calculateSharpeRatio
    assert h.getMeasureFunction("sharpe_ratio")([]) == (True, 9.0)
    assert calls == ["one"]
    h.extra = 1
    assert h.__dict__["extra"] == 1


def test_constructor_errors_reach_the_caller_as_themselves():
    class Broken(HoldingScorer):
        def init_allIndexData(self):
            raise LookupError("no tables")

    with pytest.raises(LookupError, match="no tables"):
        Broken()


def test_resets_and_filing_by_reference():
    h = HoldingScorer()
    h.market_price_list.append((D0, 1.0))
    tables = {n: getattr(h, n) for n in ("market_price_dict", "market_ratio_dict", "market_price_list",
                                         "market_ratio_list", "date_list")}
    h.init_codeIndexData("A")
    for name, twin in [("market_price_dict", "market_price_dict_dict"), ("market_ratio_dict", "market_ratio_dict_dict"),
                       ("market_price_list", "market_price_list_dict"), ("market_ratio_list", "market_ratio_list_dict"),
                       ("date_list", "date_list_dict")]:
        assert getattr(h, twin)["A"] is tables[name]
    assert h.market_value_list_dict == {}
    h.init_oneIndexData()
    assert h.market_price_list == [] and h.market_price_list_dict["A"] == [(D0, 1.0)]
    assert h.market_price_list is not tables["market_price_list"]
    h.init_codeIndexData("A")  # filing again replaces every entry
    assert h.market_price_list_dict["A"] is h.market_price_list
    twins = h.date_list_dict
    h.init_allIndexData()
    assert h.date_list_dict == {} and h.date_list_dict is not twins


def test_registry_tables():
    h = HoldingScorer()
    assert h.getAllMeaureList() is h.measure_list and h.measure_list == KEYS
    names = h.getMeasureNameDict()
    assert [list(names).index(k) + 1 for k in KEYS] == NAME_POS
    assert names["max_drawdown"] == "历史最大回撤" and names["top5Win_ratio"] == "前5%收益占比"
    assert names["benchmark_annual_yield"] == "沪深300基准年收益率" and names["kelly_score"] == "科里值"
    descriptions = h.getMeasureDescription()
    assert [list(descriptions).index(k) + 1 for k in KEYS] == DESCR_POS
    assert descriptions["max_drawdown"] == "最大回撤"
    assert sum(descriptions[k] == names[k] for k in KEYS) == 16
    assert descriptions["stock_score"] == "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤"
    again = h.getMeasureNameDict()
    assert again == names and again is not names and h.measure_name_dict is again
    assert h.getPercentKeyList() == PERCENT and h.percent_key_list == PERCENT
    assert h.getPercentKeyList() is not h.getPercentKeyList()
    assert h.measure_descp == descriptions


@pytest.mark.parametrize("white, black, expected", [
    ([], [], KEYS),
    (["win_times", "annual_yield"], [], ["win_times", "annual_yield"]),
    ([], ["alpha+", "alpha-"], [k for k in KEYS if k not in ("alpha+", "alpha-")]),
    (["beta", "beta", "nope", "yield"], ["yield", "other"], ["beta", "beta", "nope"]),
    (["a", "b"], [], ["a", "b"]),
])
def test_white_and_black_lists(white, black, expected):
    h = HoldingScorer()
    got = h.getWhiteMeasureList(white_list=white, black_list=black)
    assert got == expected and got is not h.measure_list and got is not white


def test_white_list_errors_and_registry_changes():
    h = HoldingScorer()
    with pytest.raises(TypeError):
        h.getWhiteMeasureList(white_list=None)
    with pytest.raises(TypeError):
        h.getWhiteMeasureList(black_list=None)
    h.getAllMeaureList().append("extra")
    assert h.getWhiteMeasureList()[-1] == "extra" and len(h.getWhiteMeasureList()) == 39
    assert h.getMeasureFunction("RatioList") is None and h.getMeasureFunction("extra") is None
    assert h.getMeasureFunction("beta-") == h.getMeasureFunction("beta+")


# ---- daily return series ----------------------------------------------------------

THREE = [(D0, 100.0), (D1, 110.0), (D2, 99.0)]


def _bench(h, changes):
    h.market_ratio_list = [(d, c) for d, c in zip([D1, D2, "20210107"], changes)]


@pytest.mark.parametrize("call, memo, expected, keys_after", [
    (lambda h, vl, md: h.getShouyiList(vl, measure_dict=md), {}, [0.1, -0.1], ["RatioList"]),
    (lambda h, vl, md: h.getShouyiList(vl, False, md), {}, [10.0, -11.0], ["DetaList"]),
    (lambda h, vl, md: h.getShouyiList(vl[:1], measure_dict=md), {}, [], ["RatioList"]),
    (lambda h, vl, md: h.getShouyiList([], False, md), {}, [], ["DetaList"]),
    # memo hits answer the stored series whatever the list holds
    (lambda h, vl, md: h.getShouyiList([], measure_dict=md), {"RatioList": "kept"}, "kept", ["RatioList"]),
    (lambda h, vl, md: h.getShouyiList(vl, ratio=False, measure_dict=md), {"RatioList": "x"}, [10.0, -11.0],
     ["RatioList", "DetaList"]),
    (lambda h, vl, md: h.getDeltaShouyiList(vl, md), {}, [0.05, -0.08], ["RatioList", "DeltaShouyiList"]),
    (lambda h, vl, md: h.getDeltaShouyiList([], md), {"DeltaShouyiList": 1}, 1, ["DeltaShouyiList"]),
])
def test_series_examples(call, memo, expected, keys_after):
    h = HoldingScorer()
    _bench(h, [0.05, -0.02])
    flag, series = call(h, THREE, memo)
    assert flag is True
    if isinstance(expected, list):
        assert series == pytest.approx(expected, abs=1e-15)
    else:
        assert series == expected
    assert list(memo) == keys_after


def test_excess_value_curve():
    h = HoldingScorer()
    _bench(h, [0.05, -0.02])
    memo = {}
    flag, curve = h.getDeltaValueList(THREE, memo)
    assert flag and curve[0] is THREE[0]
    assert [d for d, _ in curve] == [D0, D1, D2]
    assert [v for _, v in curve] == pytest.approx([100.0, 105.0, 96.6])
    assert list(memo) == ["RatioList", "DeltaShouyiList", "DeltaValueList"] and memo["DeltaValueList"] is curve
    h.market_ratio_list = []
    assert h.getDeltaValueList([(D0, 7.0)]) == (True, [(D0, 7.0)])


@pytest.mark.parametrize("value_list, fails_with", [
    ([(D0, 100.0), (D1, 0.0), (D2, 5.0)], "ZeroDivisionError"),  # a zero value before the last
    ([(D0, 100.0), (D1,), (D2, 5.0)], "ValueError"),
    ([(D0, 100.0), 5], "TypeError"),
])
def test_daily_returns_fail_with_a_trace_and_store_nothing(value_list, fails_with):
    h = HoldingScorer()
    _bench(h, [0.0, 0.0])
    memo = {}
    flag, text = h.getShouyiList(value_list, measure_dict=memo)
    assert flag is False and fails_with in text and memo == {}
    assert h.getDeltaShouyiList(value_list, memo) == (False, "getShouyiList error") and memo == {}
    assert h.getDeltaValueList(value_list, memo) == (False, "get getDeltaShouyiList error") and memo == {}


@pytest.mark.parametrize("value_list, changes", [
    (THREE, [0.01, 0.05, -0.02]),  # the benchmark keeps the change into the first day
    (THREE[:2], [0.01, 0.05]),  # one return is never paired with every change
    (THREE[:2], []),
    (THREE[:1], [0.01]),  # no return, one change
])
def test_excess_returns_need_one_change_per_return(value_list, changes):
    h = HoldingScorer()
    _bench(h, changes)
    memo = {}
    flag, text = h.getDeltaShouyiList(value_list, memo)
    assert flag is False and "ValueError" in text and "could not be broadcast" in text
    assert list(memo) == ["RatioList"]
    assert h.getDeltaValueList(value_list, {}) == (False, "get getDeltaShouyiList error")


def test_series_without_memo_compute_afresh_and_store_nothing():
    h = HoldingScorer()
    first = h.getShouyiList(THREE)
    second = h.getShouyiList(THREE)
    assert first == second and first[1] is not second[1]
    assert h.getShouyiList([(D0, 0.0), (D1, 5.0)], False) == (True, [5.0])
    assert h.getDeltaValueList([])[0] is False


def test_trace_text_names_the_error_kind_and_message():
    h = HoldingScorer()
    flag, text = h.getShouyiList([(D0, 1.0), 5])
    assert flag is False and "TypeError" in text and "cannot unpack non-iterable int object" in text


# ---- pickling ------------------------------------------------------------------------


def test_pickle_round_trips_fresh_and_filled_objects():
    from qzquant.utils.logger import system_log

    h = HoldingScorer()
    back = pickle.loads(pickle.dumps(h))
    assert type(back) is HoldingScorer and back.logger is system_log and back.hq_api is module.get_price
    assert list(vars(back)) == list(vars(h))
    assert back.measure_function["beta+"].__self__ is back

    h.raw_load(["A", "B"])
    h.custom = {"x": [1, 2]}
    memo = {}
    h.calculateYield(THREE, measure_dict=memo)
    result = h.batchMeasure(THREE)
    back = pickle.loads(pickle.dumps(h))
    assert back.index_code_list == ["A", "B"] and back.custom == {"x": [1, 2]} and back.calendarDays == h.calendarDays == 2
    assert back.date_list_dict["A"] is back.date_list_dict["B"]
    assert back.logger is system_log
    assert pickle.loads(pickle.dumps(result)) == result
    assert back.batchMeasure(THREE) == result


def test_pickle_keeps_a_replaced_logger_by_value():
    h = HoldingScorer()
    h.logger = ["my own"]
    assert pickle.loads(pickle.dumps(h)).logger == ["my own"]


def test_module_globals_are_read_at_each_use(monkeypatch):
    def source(*args, **kwargs):
        return None

    monkeypatch.setattr(module, "get_price", source)
    assert HoldingScorer().hq_api is source
    calls = []
    monkeypatch.setattr(module, "getAllTradeDays", lambda: calls.append(1) or ["20210104", "20210105"])
    assert HoldingScorer().countCalendarDays("20210104", "20210105") == (True, 1) and calls == [1]


def test_a_process_pool_scores_a_pickled_object():
    import multiprocessing
    from operator import methodcaller

    h = HoldingScorer()
    h.raw_load()
    score = methodcaller("batchMeasure", THREE, white_list=["yield", "volatility"])
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        (answer,) = pool.map(score, [h])
    assert answer == score(h) == (True, {"000300.SH": {"yield": -0.01, "volatility": 2.2361},
                                         None: {"yield": -0.01, "volatility": 2.2361}})
