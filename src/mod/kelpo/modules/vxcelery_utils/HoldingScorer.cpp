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

constexpr const char* cls = "HoldingScorer";

using zx::fastarg::param;

py::object none() { return py::none(); }

// A member body as a fastfn body: slot 0 is self.
template <scorer::body fn>
struct thunk {
  py::object operator()(PyObject* const* a) const { return fn(a[0], a + 1); }
};

template <scorer::body fn>
void member(pyclass::class_builder& b, const char* name, std::initializer_list<param> params,
            const char* doc = nullptr, const char* key = nullptr) {
  b.put(key ? key : name, fastfn::function(b.meta(name, doc), params, thunk<fn>{}));
}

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
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  const std::string module = m.attr("__name__").cast<std::string>();

  m.attr("traceback") = py::module_::import("traceback");
  m.attr("math") = py::module_::import("math");
  m.attr("copy") = py::module_::import("copy");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring(modattr::sibling("almanac_kit").c_str(), "getAllTradeDays");
  modattr::bring("zantrix.mod.kelpo.research.inquiry_desk", "get_price");

  // The four empty-list defaults, made once and shared by every call.
  py::list white_a, black_a, white_b, black_b;

  pyclass::class_builder b(cls, module);
  b.doc("各类指标计算类");
  member<sm::init>(b, "__init__", {"self"});
  member<sm::init_allIndexData>(b, "init_allIndexData", {"self"});
  member<sm::init_oneIndexData>(b, "init_oneIndexData", {"self"});
  member<sm::init_codeIndexData>(b, "init_codeIndexData", {"self", "index_code"});
  member<sm::get_index_price>(b, "get_index_price", {"self", "symbol", "start_date", "end_date"});
  member<sm::get_all_trade_days>(b, "get_all_trade_days", {"self"});
  member<sm::load>(b, "load", {"self", "start_date_str", "end_date_str", param("index_code", none())});
  member<sm::raw_load>(b, "raw_load", {"self", param("index_code", none())});
  member<sm::simulateBenchMark>(
      b, "simulateBenchMark",
      {"self", param("cache", py::float_(100000.0)), param("buy_commission", py::float_(0.001)),
       param("sell_commission", py::float_(0.001))});
  member<sm::getPercentKeyList>(b, "getPercentKeyList", {"self"}, "返回需要转换为百分比的字段名称");
  member<sm::getMeasureNameDict>(b, "getMeasureNameDict", {"self"});
  member<sm::getMeasureDescription>(b, "getMeasureDescription", {"self"});
  member<sm::getRiskFreeRate>(b, "getRiskFreeRate", {"self", "start_date", "end_date"});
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
  member<sm::getWhiteMeasureList>(b, "getWhiteMeasureList",
                                  {"self", param("white_list", white_a), param("black_list", black_a)},
                                  "获取需要计算的指标列表，顺序很重要");
  member<sm::filterItemList>(b, "filterItemList", {"self", "value_list", "white_dates"});
  member<sm::modValueList>(b, "modValueList", {"self", "value_list"});
  member<sm::batchMeasure>(b, "batchMeasure",
                           {"self", "value_list", param("white_list", white_b), param("black_list", black_b),
                            param("measure_dict", none())});
  member<sm::getAllMeaureList>(b, "getAllMeaureList", {"self"}, "现在支持的指标");
  member<sm::getMeasureFunction>(b, "getMeasureFunction", {"self", "measure"}, "返回指标对应的函数名称");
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
  member<sm::getShouyiList>(
      b, "getShouyiList",
      {"self", "value_list", param("ratio", py::bool_(true)), param("measure_dict", none())}, shouyi_doc);
  calc<sm::calculateCalmarRatio>(b, "calculateCalmarRatio");
  calc<sm::calculateKellyScore>(b, "calculateKellyScore");
  member<sm::calculateTopPercentIncomeRatio>(
      b, "calculateTopPercentIncomeRatio",
      {"self", "value_list", param("percent", py::float_(0.05)), param("measure_dict", none())});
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
  member<sm::setstate>(b, "__setstate__", {"self", "state"});

  py::object built = b.build();
  scorer::direct::remember(built);
  m.attr(cls) = built;
}
