// Bodies of the measure class's methods (self, then the parameter slots).
#pragma once

#include <array>

#include "mod/kelpo/modules/vxcelery_utils/scorer_face.hpp"

namespace zx::scorer::members {

#define SC_MEMBER(name) py::object name(py::handle self, PyObject* const* a)

// Each per-code table of the benchmarks beside the current one, in the order
// a code's tables are filed (init_codeIndexData) and made current again
// (checkAndPreIndexOk): price and ratio mappings, price and ratio lists, dates.
struct twin {
  PyObject* per_code;
  PyObject* current;
};
inline const std::array<twin, 5>& twin_tables() {
  static const std::array<twin, 5> t{{
      {ZX_NAME("market_price_dict_dict"), ZX_NAME("market_price_dict")},
      {ZX_NAME("market_ratio_dict_dict"), ZX_NAME("market_ratio_dict")},
      {ZX_NAME("market_price_list_dict"), ZX_NAME("market_price_list")},
      {ZX_NAME("market_ratio_list_dict"), ZX_NAME("market_ratio_list")},
      {ZX_NAME("date_list_dict"), ZX_NAME("date_list")},
  }};
  return t;
}

// the object and its tables
SC_MEMBER(init);
SC_MEMBER(init_allIndexData);
SC_MEMBER(init_oneIndexData);
SC_MEMBER(init_codeIndexData);
SC_MEMBER(getstate);
SC_MEMBER(setstate);
// registry
SC_MEMBER(getPercentKeyList);
SC_MEMBER(getMeasureNameDict);
SC_MEMBER(getMeasureDescription);
SC_MEMBER(getWhiteMeasureList);
SC_MEMBER(getAllMeaureList);
SC_MEMBER(getMeasureFunction);
// benchmark loading, selection, simulation
SC_MEMBER(get_index_price);
SC_MEMBER(get_all_trade_days);
SC_MEMBER(load);
SC_MEMBER(raw_load);
SC_MEMBER(getRiskFreeRate);
SC_MEMBER(simulateBenchMark);
SC_MEMBER(getAllBenchMarkValueList);
SC_MEMBER(getBenchMarkValueList);
SC_MEMBER(getBenchMarkPriceList);
SC_MEMBER(getBenchMarkRatioList);
SC_MEMBER(checkAndPreIndexOk);
// value lists, series, batch
SC_MEMBER(getValueListFromBackTestJson);
SC_MEMBER(filterItemList);
SC_MEMBER(modValueList);
SC_MEMBER(getShouyiList);
SC_MEMBER(getDeltaShouyiList);
SC_MEMBER(getDeltaValueList);
SC_MEMBER(batchMeasure);
SC_MEMBER(clearMeasure);
// returns and risk
SC_MEMBER(countCalendarDays);
SC_MEMBER(calculateYield);
SC_MEMBER(calculateAnnualizedReturns);
SC_MEMBER(calculateBenchYield);
SC_MEMBER(calculateBenchAnnuaReturns);
SC_MEMBER(calcExceedAnnualYield);
SC_MEMBER(calculateStandard);
SC_MEMBER(calculateAverageYield);
SC_MEMBER(calculateAverage_Extra_Yield);
SC_MEMBER(calculateVolatility);
SC_MEMBER(calculateBenchmarkVolatility);
SC_MEMBER(calculateMaxVolatility);
SC_MEMBER(calculateMaxDrawdown);
SC_MEMBER(calculateSharpeRatio);
SC_MEMBER(calculateCalmarRatio);
// benchmark-relative
SC_MEMBER(calculateBetaMeta);
SC_MEMBER(calculateBeta);
SC_MEMBER(calculateAlpha);
SC_MEMBER(calculateTreynorRatio);
SC_MEMBER(calculateDualBeta);
SC_MEMBER(calculateDualAlpha);
SC_MEMBER(calculateDownsideRisk);
SC_MEMBER(calculateSortino);
SC_MEMBER(calculateInformationRatio);
SC_MEMBER(calculateTrackingError);
// wins, concentration, scores
SC_MEMBER(calculateWinTimes);
SC_MEMBER(calculateLossTimes);
SC_MEMBER(calculateTradeTimes);
SC_MEMBER(calculateWinRate);
SC_MEMBER(calculateBenchmarkWinRate);
SC_MEMBER(calculateAverageWinYield);
SC_MEMBER(calculateAverageLossYield);
SC_MEMBER(calculateAssetWinLossRatio);
SC_MEMBER(calculateAverageWinLossRatio);
SC_MEMBER(calculateKellyScore);
SC_MEMBER(calculateTopPercentIncomeRatio);
SC_MEMBER(maxIncomeRatio);
SC_MEMBER(minIncomeRatio);
SC_MEMBER(norm2standar);
SC_MEMBER(calculateStockScore);
SC_MEMBER(calculateFuturesScore);

}  // namespace zx::scorer::members
