// HoldingScorer: the performance-measure object.  One class built on the
// root object type with the class helper, so subclasses, __dict__ fields and
// name mangling behave as for a class written in Python; the methods are
// fastfn callables and the arithmetic lives in src/core/measures.
#include <pybind11/pybind11.h>

#include <string>

#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_direct.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"

namespace py = pybind11;
using namespace zx;
namespace sm = zx::scorer::members;

namespace {

// Assembles the Python class HoldingScorer from member bodies defined elsewhere and publishes it
// on the module. Each body is wrapped by thunk, given its parameter names, defaults and doc text
// by member, and put into a class builder; calc is the short form for bodies that take a value
// list and an optional measure dictionary. Module initialisation first binds the module and brings
// in the Python names, then registers the members, adds the remaining doc texts, builds the class,
// hands it to scorer::direct and publishes it.
constexpr const char* cls = "HoldingScorer";

using zx::fastarg::param;

py::object none() { return py::none(); }

// A member body as a fastfn body: slot 0 is self.
template <scorer::body fn>
struct thunk {
  // The body sees its arguments without self, so its index 0 is the second name in the parameter
  // list: for getRiskFreeRate, start_date is at 0 and end_date at 1. Reordering or inserting a
  // parameter in the table shifts these positions and needs the same change in the body.
  py::object operator()(PyObject* const* a) const { return fn(a[0], a + 1); }
};

// The body is a template argument, so every registration gets a thunk type of its own and the
// thunk object carries no state. key is the name the class stores the member under and falls back
// to name; the two differ only for the mangled helper.
template <scorer::body fn>
void member(pyclass::class_builder& b, const char* name, std::initializer_list<param> params,
            const char* doc = nullptr, const char* key = nullptr) {
  // With no doc given here, a text can still come from the docs table near the end of the module
  // initialisation.
  b.put(key ? key : name, fastfn::function(b.meta(name, doc), params, thunk<fn>{}));
}

// Gives a measure the common call shape: value_list is required and measure_dict defaults to None.
// It has no doc parameter, so a measure that needs its own text or another parameter goes through
// member directly.
template <scorer::body fn>
void calc(pyclass::class_builder& b, const char* name) {
  member<fn>(b, name, {"self", "value_list", param("measure_dict", py::none())});
}

const char* shouyi_doc =
    "计算前后天的收益, value_list:[(date, value)]\n"
    "ratio = True: 表示计算收益率\n"
    "ratio = False: 表示计算收益额";

}  // namespace

ZX_PYMODULE(HoldingScorer, m) {
  // pybind11 restores its earlier settings when this object is destroyed, so it has to stay in
  // scope for the whole function. While it lives, pybind11 adds no signature lines to the doc
  // texts of functions it creates.
  py::options options;
  options.disable_function_signatures();
  // Comes before the bring calls, which put names on the module bound here.
  modattr::bind(m);
  // Taken from the module itself, so the class carries the name under which it was imported.
  // Pickle stores a class as module plus name, and a wrong module name would keep instances from
  // being loaded again.
  const std::string module = m.attr("__name__").cast<std::string>();

  // These become attributes of this module under the given names, numpy and pandas as np and pd.
  // If one of the imports fails, so does the import of this module.
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("math") = py::module_::import("math");
  m.attr("copy") = py::module_::import("copy");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("qzquant.utils.logger", "system_log");
  // The temporary string returned by sibling lives until the end of the statement, so the pointer
  // taken from it is valid for the whole call.
  modattr::bring(modattr::sibling("almanac_kit").c_str(), "getAllTradeDays");
  modattr::bring("zantrix.mod.kelpo.research.inquiry_desk", "get_price");

  // The four empty-list defaults, made once and shared by every call.
  py::list white_a, black_a, white_b, black_b;

  // Collects the members; no Python class is available from it until build is called at the end.
  pyclass::class_builder b(cls, module);
  b.doc("各类指标计算类");
  // The constructor takes nothing but self, so benchmark data has to arrive through a later call
  // such as load or raw_load.
  member<sm::init>(b, "__init__", {"self"});
  member<sm::init_allIndexData>(b, "init_allIndexData", {"self"});
  member<sm::init_oneIndexData>(b, "init_oneIndexData", {"self"});
  // index_code is required here and in checkAndPreIndexOk, whereas load and raw_load let it
  // default to None.
  member<sm::init_codeIndexData>(b, "init_codeIndexData", {"self", "index_code"});
  member<sm::get_index_price>(b, "get_index_price", {"self", "symbol", "start_date", "end_date"});
  member<sm::get_all_trade_days>(b, "get_all_trade_days", {"self"});
  member<sm::load>(b, "load", {"self", "start_date_str", "end_date_str", param("index_code", none())});
  member<sm::raw_load>(b, "raw_load", {"self", param("index_code", none())});
  // The defaults are Python floats made once during import. A call that gives only cache keeps
  // both commissions at 0.001.
  member<sm::simulateBenchMark>(
      b, "simulateBenchMark",
      {"self", param("cache", py::float_(100000.0)), param("buy_commission", py::float_(0.001)),
       param("sell_commission", py::float_(0.001))});
  member<sm::getPercentKeyList>(b, "getPercentKeyList", {"self"}, "返回需要转换为百分比的字段名称");
  member<sm::getMeasureNameDict>(b, "getMeasureNameDict", {"self"});
  member<sm::getMeasureDescription>(b, "getMeasureDescription", {"self"});
  member<sm::getRiskFreeRate>(b, "getRiskFreeRate", {"self", "start_date", "end_date"});
  // This entry and the next have the parameters of a calc member but use member, because each
  // passes its own doc text.
  member<sm::getDeltaValueList>(b, "getDeltaValueList", {"self", "value_list", param("measure_dict", none())},
                                "计算 每日扣去大盘的资产曲线");
  member<sm::getDeltaShouyiList>(b, "getDeltaShouyiList",
                                 {"self", "value_list", param("measure_dict", none())},
                                 "计算 每日(策略收益率-基准收益率)");
  member<sm::getAllBenchMarkValueList>(b, "getAllBenchMarkValueList", {"self"});
  member<sm::getBenchMarkValueList>(b, "getBenchMarkValueList", {"self"});
  member<sm::getBenchMarkPriceList>(b, "getBenchMarkPriceList", {"self"});
  member<sm::getBenchMarkRatioList>(b, "getBenchMarkRatioList", {"self"});
  member<sm::checkAndPreIndexOk>(b, "checkAndPreIndexOk", {"self", "index_code"});
  // A call that omits the lists gets these very objects, so a body must not change them: an item
  // appended to a default would still be there at the next call. batchMeasure has a separate pair,
  // which keeps the two methods independent.
  member<sm::getWhiteMeasureList>(b, "getWhiteMeasureList",
                                  {"self", param("white_list", white_a), param("black_list", black_a)},
                                  "获取需要计算的指标列表，顺序很重要");
  member<sm::filterItemList>(b, "filterItemList", {"self", "value_list", "white_dates"});
  member<sm::modValueList>(b, "modValueList", {"self", "value_list"});
  // measure_dict comes after both lists, so it is the fourth positional argument after self, not
  // the second as in the calc members. Passing it by keyword avoids handing a dictionary to
  // white_list.
  member<sm::batchMeasure>(b, "batchMeasure",
                           {"self", "value_list", param("white_list", white_b), param("black_list", black_b),
                            param("measure_dict", none())});
  member<sm::getAllMeaureList>(b, "getAllMeaureList", {"self"}, "现在支持的指标");
  member<sm::getMeasureFunction>(b, "getMeasureFunction", {"self", "measure"}, "返回指标对应的函数名称");
  // The members registered through calc can be called alike, with a value list and optionally a
  // dictionary, so code that picks one by name needs no special case. Members with other
  // parameters, such as calculateAlpha, do not fit this shape by position.
  calc<sm::calculateWinTimes>(b, "calculateWinTimes");
  calc<sm::calculateLossTimes>(b, "calculateLossTimes");
  calc<sm::calculateTradeTimes>(b, "calculateTradeTimes");
  calc<sm::calculateMaxDrawdown>(b, "calculateMaxDrawdown");
  calc<sm::calculateAverageLossYield>(b, "calculateAverageLossYield");
  calc<sm::calculateAverageWinYield>(b, "calculateAverageWinYield");
  calc<sm::calculateAssetWinLossRatio>(b, "calculateAssetWinLossRatio");
  calc<sm::calculateAverageWinLossRatio>(b, "calculateAverageWinLossRatio");
  member<sm::clearMeasure>(b, "clearMeasure", {"self"});
  member<sm::getValueListFromBackTestJson>(b, "getValueListFromBackTestJson", {"self", "backtest_json"});
  // ratio stands before measure_dict, so a dictionary passed as the second positional argument
  // would be taken for ratio, and a non-empty one counts as true. Without the argument the method
  // gives rates, not amounts.
  member<sm::getShouyiList>(
      b, "getShouyiList",
      {"self", "value_list", param("ratio", py::bool_(true)), param("measure_dict", none())}, shouyi_doc);
  calc<sm::calculateCalmarRatio>(b, "calculateCalmarRatio");
  calc<sm::calculateKellyScore>(b, "calculateKellyScore");
  // percent is a fraction, 0.05 standing for five percent, and it takes the position that
  // measure_dict has in the calc members.
  member<sm::calculateTopPercentIncomeRatio>(
      b, "calculateTopPercentIncomeRatio",
      {"self", "value_list", param("percent", py::float_(0.05)), param("measure_dict", none())});
  // This one and minIncomeRatio take the backtest result itself, not a value list, and have no
  // measure_dict.
  member<sm::maxIncomeRatio>(b, "maxIncomeRatio", {"self", "backtest_json"});
  member<sm::minIncomeRatio>(b, "minIncomeRatio", {"self", "backtest_json"});
  member<sm::norm2standar>(b, "norm2standar", {"self", "date_str"});
  member<sm::countCalendarDays>(b, "countCalendarDays", {"self", "start_date", "end_date"});
  calc<sm::calculateYield>(b, "calculateYield");
  calc<sm::calculateAnnualizedReturns>(b, "calculateAnnualizedReturns");
  calc<sm::calculateBenchYield>(b, "calculateBenchYield");
  calc<sm::calculateBenchAnnuaReturns>(b, "calculateBenchAnnuaReturns");
  calc<sm::calculateStandard>(b, "calculateStandard");
  calc<sm::calculateWinRate>(b, "calculateWinRate");
  calc<sm::calculateBenchmarkWinRate>(b, "calculateBenchmarkWinRate");
  calc<sm::calculateInformationRatio>(b, "calculateInformationRatio");
  calc<sm::calculateTrackingError>(b, "calculateTrackingError");
  calc<sm::calculateDownsideRisk>(b, "calculateDownsideRisk");
  calc<sm::calculateSortino>(b, "calculateSortino");
  calc<sm::calculateBeta>(b, "calculateBeta");
  calc<sm::calculateDualBeta>(b, "calculateDualBeta");
  calc<sm::calculateDualAlpha>(b, "calculateDualAlpha");
  // A private name, mangled as a class statement mangles it.
  member<sm::calculateBetaMeta>(b, "__calculateBetaMeta",
                                {"self", "market_ratio_list", "portfoilo_ratio_list"}, nullptr,
                                "_HoldingScorer__calculateBetaMeta");
  // The market list comes before measure_dict, so a second positional argument is taken as market
  // values. Per its doc text, None selects the current benchmark.
  member<sm::calculateAlpha>(
      b, "calculateAlpha",
      {"self", "value_list", param("market_value_list", none()), param("measure_dict", none())});
  calc<sm::calculateTreynorRatio>(b, "calculateTreynorRatio");
  calc<sm::calculateVolatility>(b, "calculateVolatility");
  calc<sm::calculateBenchmarkVolatility>(b, "calculateBenchmarkVolatility");
  calc<sm::calculateMaxVolatility>(b, "calculateMaxVolatility");
  calc<sm::calculateSharpeRatio>(b, "calculateSharpeRatio");
  calc<sm::calculateAverageYield>(b, "calculateAverageYield");
  calc<sm::calculateAverage_Extra_Yield>(b, "calculateAverage_Extra_Yield");
  calc<sm::calcExceedAnnualYield>(b, "calcExceedAnnualYield");
  calc<sm::calculateStockScore>(b, "calculateStockScore");
  calc<sm::calculateFuturesScore>(b, "calculateFuturesScore");
  // Task workers score in process pools: the object pickles with its logger
  // and price source restored by reference.
  member<sm::getstate>(b, "__getstate__", {"self"});
  // Default pickling recreates the object without running __init__ and passes what __getstate__
  // returned to this method. The two must agree on the form of the state, and anything __init__
  // would set has to be in that state or be rebuilt here.
  member<sm::setstate>(b, "__setstate__", {"self", "state"});

  // Supplies texts for members registered without one, matched by name, so a renamed member needs
  // its key changed here too. Members that passed a doc text above are not repeated. The mangled
  // helper and the two pickle methods have a text in neither place.
  b.docs({
      {"__init__", "空的指标计算对象：建好指标表与计算函数表，尚未载入基准。"},
      {"init_allIndexData", "清空全部基准的数据表。"},
      {"init_oneIndexData", "清空当前基准的数据表。"},
      {"init_codeIndexData", "为基准 index_code 建立空的数据表。"},
      {"get_index_price", "基准 symbol 在 start_date 至 end_date 的收盘价序列。"},
      {"get_all_trade_days", "全部交易日的 \"%Y%m%d\" 文本列表。"},
      {"load", "载入 start_date_str 至 end_date_str 的基准数据（index_code 为一个或多个指数代码，默认基准指数），返回 (是否成功, 信息)。"},
      {"raw_load", "不取基准数据地准备计算（index_code 同 load），返回 (是否成功, 信息)。"},
      {"simulateBenchMark", "以本金 cache 与买卖费率 buy_commission、sell_commission 模拟持有基准的净值。"},
      {"getMeasureNameDict", "指标键到中文名的字典。"},
      {"getMeasureDescription", "指标键到说明文字的字典。"},
      {"getRiskFreeRate", "start_date 至 end_date 期间的无风险利率。"},
      {"getAllBenchMarkValueList", "各基准的净值列表。"},
      {"getBenchMarkValueList", "当前基准的净值列表。"},
      {"getBenchMarkPriceList", "当前基准的价格列表。"},
      {"getBenchMarkRatioList", "当前基准的日收益率列表。"},
      {"checkAndPreIndexOk", "把基准 index_code 设为当前基准；未载入时返回 False。"},
      {"filterItemList", "只保留日期在 white_dates 中的净值项。"},
      {"modValueList", "把净值列表 value_list 与当前基准对齐：只留共有的交易日，基准的各列表同样截取。"},
      {"batchMeasure", "按指标表批量计算 value_list 的各项指标（white_list 指定要算的、black_list 排除的），\n"
                   "返回以基准代码为键的指标字典。"},
      {"calculateWinTimes", "盈利次数（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateLossTimes", "亏损次数（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateTradeTimes", "交易次数（净值项数减一；value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateMaxDrawdown", "最大回撤（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAverageLossYield", "平均亏损收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAverageWinYield", "平均盈利收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAssetWinLossRatio", "盈亏金额比（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAverageWinLossRatio", "平均盈亏比（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"clearMeasure", "清空已算出的指标。"},
      {"getValueListFromBackTestJson", "由回测结果 JSON backtest_json 得出净值列表 [(日期, 净值)]。"},
      {"calculateCalmarRatio", "Calmar 比率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateKellyScore", "凯利值（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateTopPercentIncomeRatio", "收益最高的 percent 比例交易日的收益占比（value_list、measure_dict 同其他指标），返回 (是否成功, 值)。"},
      {"maxIncomeRatio", "回测结果 backtest_json 中最大单笔盈利占总盈利的百分比，返回 (是否成功, 值)。"},
      {"minIncomeRatio", "回测结果 backtest_json 中最大单笔亏损占总亏损的百分比，返回 (是否成功, 值)。"},
      {"norm2standar", "日期文本 date_str（yyyyMMdd）改写为 \"yyyy-MM-dd 00:00:00\"。"},
      {"countCalendarDays", "start_date 至 end_date 的交易日数，返回 (是否成功, 天数)。"},
      {"calculateYield", "策略收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAnnualizedReturns", "策略年化收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateBenchYield", "基准收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateBenchAnnuaReturns", "基准年化收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateStandard", "日收益率的标准差（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateWinRate", "胜率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateBenchmarkWinRate", "相对基准的胜率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateInformationRatio", "信息比率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateTrackingError", "跟踪误差（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateDownsideRisk", "下行风险（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateSortino", "Sortino 比率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateBeta", "Beta（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateDualBeta", "双 Beta（上涨与下跌市场分别计算）（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateDualAlpha", "双 Alpha（上涨与下跌市场分别计算）（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAlpha", "Alpha（value_list 为净值列表，market_value_list 为基准净值，省略时用当前基准），返回 (是否成功, 值)。"},
      {"calculateTreynorRatio", "Treynor 比率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateVolatility", "策略波动率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateBenchmarkVolatility", "基准波动率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateMaxVolatility", "最大波动率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateSharpeRatio", "夏普比率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAverageYield", "平均日收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateAverage_Extra_Yield", "平均超额日收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calcExceedAnnualYield", "超额年化收益率（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateStockScore", "股票策略综合评分（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
      {"calculateFuturesScore", "期货策略综合评分（value_list 为净值列表，measure_dict 为可选的指标缓存字典），返回 (是否成功, 值)。"},
  });
  // Every member and doc text has to be in the builder by now, since the class is made from what
  // was collected.
  py::object built = b.build();
  // scorer::direct receives the same object that is published next, and it does so before Python
  // code can reach the class through the module.
  scorer::direct::remember(built);
  // The attribute name is the string the builder was given as class name. Pickle looks the class
  // up under that name, so the two have to stay equal.
  m.attr(cls) = built;
  m.doc() =
      "回测绩效指标库：HoldingScorer 载入基准数据，对策略的每日净值计算收益、风险、胜率与评分等指标。\n\n"
      "主要入口：load（或 raw_load）载入基准，batchMeasure 批量计算。";
}
