// HoldingScorer: the performance-measure object.  One class built on the
// root object type with the class helper, so subclasses, __dict__ fields and
// name mangling behave as for a class written in Python; the methods are
// C-API callables (scorer_face) and the arithmetic lives in
// src/core/measures.
#include <pybind11/pybind11.h>

#include <string>

#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"

namespace py = pybind11;
using namespace zx;
namespace sm = zx::scorer::members;

namespace {

constexpr const char* cls = "HoldingScorer";

using zx::namedfn::param;

py::object none() { return py::none(); }

const char* shouyi_doc =
    "计算前后天的收益, value_list:[(date, value)]\n"
    "ratio = True: 表示计算收益率\n"
    "ratio = False: 表示计算收益额";

}  // namespace

PYBIND11_MODULE(HoldingScorer, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);

  const std::string module = m.attr("__name__").cast<std::string>();
  const std::string package = module.substr(0, module.rfind('.'));

  m.attr("traceback") = py::module_::import("traceback");
  m.attr("math") = py::module_::import("math");
  m.attr("copy") = py::module_::import("copy");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring((package + ".almanac_kit").c_str(), "getAllTradeDays");
  modattr::bring("zantrix.mod.kelpo.research.inquiry_desk", "get_price");

  // The four empty-list defaults, made once and shared by every call.
  py::list white_a, black_a, white_b, black_b;

  pyclass::class_builder b(cls, module);
  b.doc("各类指标计算类");
  const char* mod = module.c_str();
  auto put = [&](const char* name, std::initializer_list<param> params, scorer::body fn, const char* doc = nullptr,
                 const char* key = nullptr) {
    b.put(key ? key : name, scorer::method(cls, mod, name, params, fn, doc));
  };
  auto calc = [&](const char* name, scorer::body fn) { put(name, {{"value_list"}, {"measure_dict", {}, none()}}, fn); };

  put("__init__", {}, sm::init);
  put("init_allIndexData", {}, sm::init_allIndexData);
  put("init_oneIndexData", {}, sm::init_oneIndexData);
  put("init_codeIndexData", {{"index_code"}}, sm::init_codeIndexData);
  put("get_index_price", {{"symbol"}, {"start_date"}, {"end_date"}}, sm::get_index_price);
  put("get_all_trade_days", {}, sm::get_all_trade_days);
  put("load", {{"start_date_str"}, {"end_date_str"}, {"index_code", {}, none()}}, sm::load);
  put("raw_load", {{"index_code", {}, none()}}, sm::raw_load);
  put("simulateBenchMark",
      {{"cache", {}, py::float_(100000.0)}, {"buy_commission", {}, py::float_(0.001)},
       {"sell_commission", {}, py::float_(0.001)}},
      sm::simulateBenchMark);
  put("getPercentKeyList", {}, sm::getPercentKeyList, "返回需要转换为百分比的字段名称");
  put("getMeasureNameDict", {}, sm::getMeasureNameDict);
  put("getMeasureDescription", {}, sm::getMeasureDescription);
  put("getRiskFreeRate", {{"start_date"}, {"end_date"}}, sm::getRiskFreeRate);
  put("getDeltaValueList", {{"value_list"}, {"measure_dict", {}, none()}}, sm::getDeltaValueList,
      "计算 每日扣去大盘的资产曲线");
  put("getDeltaShouyiList", {{"value_list"}, {"measure_dict", {}, none()}}, sm::getDeltaShouyiList,
      "计算 每日(策略收益率-基准收益率)");
  put("getAllBenchMarkValueList", {}, sm::getAllBenchMarkValueList);
  put("getBenchMarkValueList", {}, sm::getBenchMarkValueList);
  put("getBenchMarkPriceList", {}, sm::getBenchMarkPriceList);
  put("getBenchMarkRatioList", {}, sm::getBenchMarkRatioList);
  put("checkAndPreIndexOk", {{"index_code"}}, sm::checkAndPreIndexOk);
  put("getWhiteMeasureList", {{"white_list", {}, white_a}, {"black_list", {}, black_a}}, sm::getWhiteMeasureList,
      "获取需要计算的指标列表，顺序很重要");
  put("filterItemList", {{"value_list"}, {"white_dates"}}, sm::filterItemList);
  put("modValueList", {{"value_list"}}, sm::modValueList);
  put("batchMeasure",
      {{"value_list"}, {"white_list", {}, white_b}, {"black_list", {}, black_b}, {"measure_dict", {}, none()}},
      sm::batchMeasure);
  put("getAllMeaureList", {}, sm::getAllMeaureList, "现在支持的指标");
  put("getMeasureFunction", {{"measure"}}, sm::getMeasureFunction, "返回指标对应的函数名称");
  calc("calculateWinTimes", sm::calculateWinTimes);
  calc("calculateLossTimes", sm::calculateLossTimes);
  calc("calculateTradeTimes", sm::calculateTradeTimes);
  calc("calculateMaxDrawdown", sm::calculateMaxDrawdown);
  calc("calculateAverageLossYield", sm::calculateAverageLossYield);
  calc("calculateAverageWinYield", sm::calculateAverageWinYield);
  calc("calculateAssetWinLossRatio", sm::calculateAssetWinLossRatio);
  calc("calculateAverageWinLossRatio", sm::calculateAverageWinLossRatio);
  put("clearMeasure", {}, sm::clearMeasure);
  put("getValueListFromBackTestJson", {{"backtest_json"}}, sm::getValueListFromBackTestJson);
  put("getShouyiList", {{"value_list"}, {"ratio", {}, py::bool_(true)}, {"measure_dict", {}, none()}},
      sm::getShouyiList, shouyi_doc);
  calc("calculateCalmarRatio", sm::calculateCalmarRatio);
  calc("calculateKellyScore", sm::calculateKellyScore);
  put("calculateTopPercentIncomeRatio",
      {{"value_list"}, {"percent", {}, py::float_(0.05)}, {"measure_dict", {}, none()}},
      sm::calculateTopPercentIncomeRatio);
  put("maxIncomeRatio", {{"backtest_json"}}, sm::maxIncomeRatio);
  put("minIncomeRatio", {{"backtest_json"}}, sm::minIncomeRatio);
  put("norm2standar", {{"date_str"}}, sm::norm2standar);
  put("countCalendarDays", {{"start_date"}, {"end_date"}}, sm::countCalendarDays);
  calc("calculateYield", sm::calculateYield);
  calc("calculateAnnualizedReturns", sm::calculateAnnualizedReturns);
  calc("calculateBenchYield", sm::calculateBenchYield);
  calc("calculateBenchAnnuaReturns", sm::calculateBenchAnnuaReturns);
  calc("calculateStandard", sm::calculateStandard);
  calc("calculateWinRate", sm::calculateWinRate);
  calc("calculateBenchmarkWinRate", sm::calculateBenchmarkWinRate);
  calc("calculateInformationRatio", sm::calculateInformationRatio);
  calc("calculateTrackingError", sm::calculateTrackingError);
  calc("calculateDownsideRisk", sm::calculateDownsideRisk);
  calc("calculateSortino", sm::calculateSortino);
  calc("calculateBeta", sm::calculateBeta);
  calc("calculateDualBeta", sm::calculateDualBeta);
  calc("calculateDualAlpha", sm::calculateDualAlpha);
  // A private name, mangled as a class statement mangles it.
  put("__calculateBetaMeta", {{"market_ratio_list"}, {"portfoilo_ratio_list"}}, sm::calculateBetaMeta, nullptr,
      "_HoldingScorer__calculateBetaMeta");
  put("calculateAlpha", {{"value_list"}, {"market_value_list", {}, none()}, {"measure_dict", {}, none()}},
      sm::calculateAlpha);
  calc("calculateTreynorRatio", sm::calculateTreynorRatio);
  calc("calculateVolatility", sm::calculateVolatility);
  calc("calculateBenchmarkVolatility", sm::calculateBenchmarkVolatility);
  calc("calculateMaxVolatility", sm::calculateMaxVolatility);
  calc("calculateSharpeRatio", sm::calculateSharpeRatio);
  calc("calculateAverageYield", sm::calculateAverageYield);
  calc("calculateAverage_Extra_Yield", sm::calculateAverage_Extra_Yield);
  calc("calcExceedAnnualYield", sm::calcExceedAnnualYield);
  calc("calculateStockScore", sm::calculateStockScore);
  calc("calculateFuturesScore", sm::calculateFuturesScore);
  // Task workers score in process pools: the object pickles with its logger
  // and price source restored by reference.
  put("__getstate__", {}, sm::getstate);
  put("__setstate__", {{"state"}}, sm::setstate);

  m.attr(cls) = b.build();
}
