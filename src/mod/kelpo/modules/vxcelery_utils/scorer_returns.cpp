// Period and annualised returns, averages and dispersion, drawdown, Sharpe
// and Calmar ratios.
#include <limits>
#include <string_view>

#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_texts.hpp"

namespace zx::scorer::members {

namespace ms = zx::measures;

namespace {

// Turns a backtest's value list and the benchmark lists held by the Python object into return,
// dispersion, drawdown and ratio figures. The metric members look in the memo first, then read
// their input or ask other members through the object, hand plain doubles to a kernel in
// zx::measures, and store the figure under its own key. Ratios such as Calmar build on the
// annualised return, which builds on the period return and a day count. Benchmark figures depend
// on market_price_list and market_ratio_list, which modValueList may replace, so a memo fits only
// one state of those lists.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

py::object f(double x) { return py::float_(x); }

// (v_last - v_first) / v_first over a pair list; strict or IEEE division.
double period_return(py::handle list, bool strict) {
  // Index 1 of a pair is its value and -1 counts from the end, so values running from 100 to 110
  // give (110 - 100) / 100 = 0.1. Only the two end pairs count, which makes the order of the list
  // matter.
  const double first = as_double(member(list, 0, 1));
  const double last = as_double(member(list, -1, 1));
  return strict ? ms::strict_div(last - first, first) : ms::ieee_div(last - first, first);
}

}  // namespace

// Counts the calendar's trading days for start and end through span_days. Counts are remembered on
// the object rather than in a measure memo, so they serve later calls with other memos. The latest
// answer is also left in calendarDays.
SC_MEMBER(countCalendarDays) {
  return guarded([&]() -> py::object {
    py::handle start = a[0], end = a[1];
    // Python mangles private names only when it compiles a class body, so the mangled form has to
    // be spelled out here.
    PyObject* field = ZX_NAME("_HoldingScorer__calendar_counts");
    py::object key = py::make_tuple(start, end);
    py::object counts = py::none();
    // A missing attribute is the normal first-call case. The AttributeError must be cleared, or it
    // would still be pending when later Python calls run; counts then stays None, meaning no dict
    // exists yet.
    if (PyObject* kept = PyObject_GetAttr(self.ptr(), field))
      counts = py::reinterpret_steal<py::object>(kept);
    else
      PyErr_Clear();
    // Each (start, end) pair keeps the first count it was answered.
    if (!counts.is_none() && memo_has(counts, key.ptr())) {
      // A hit writes calendarDays too, so the attribute follows the last pair asked for and not
      // the last one computed.
      py::object n = memo_get(counts, key.ptr());
      set(self, ZX_NAME("calendarDays"), n);
      return ok(n);
    }
    py::object calendar = call(self, ZX_NAME("get_all_trade_days"), {});
    // A list is read in place (nothing below runs Python code); any other
    // sequence is listed first.
    py::object days = PyList_CheckExact(calendar.ptr()) ? calendar : steal(PySequence_List(calendar.ptr()));
    // The views in dates own no characters. Those from ascii point into the str objects held by
    // days, so days must stay alive until span_days returns, and keep is declared outside the loop
    // to last as long.
    std::vector<py::object> keep;
    std::vector<std::string_view> dates;
    const Py_ssize_t m = PyList_GET_SIZE(days.ptr());
    dates.reserve(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
      PyObject* d = PyList_GET_ITEM(days.ptr(), i);
      const auto t = texts::ascii(d);
      dates.push_back(t ? *t : utf8(d, keep));
    }
    const std::size_t n = ms::span_days(std::move(dates), utf8(start, keep), utf8(end, keep));
    // The failure leaves before the memo and calendarDays are touched, so the same pair is counted
    // afresh next time.
    if (n == 0) return fail("no trading days");
    if (counts.is_none()) {
      counts = py::dict();
      set(self, field, counts);
    }
    py::int_ count(n);
    memo_put(counts, key.ptr(), count);
    set(self, ZX_NAME("calendarDays"), count);
    return ok(count);
  });
}

// Return over the whole period, with strict division. A list of fewer than two pairs has no period
// and is stored as 0.0.
SC_MEMBER(calculateYield) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("yield"))) return ok(memo_get(md, ZX_NAME("yield")));
    if (length(a[0]) < 2) return store_ok(md, ZX_NAME("yield"), f(0.0));
    return store_ok(md, ZX_NAME("yield"), f(period_return(a[0], true)));
  });
}

// The prices come from the object and a[0] is not read, so whatever list a caller passes has no
// effect on the result.
SC_MEMBER(calculateBenchYield) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("benchmark_yield"))) return ok(memo_get(md, ZX_NAME("benchmark_yield")));
    py::object prices = get(self, ZX_NAME("market_price_list"));
    const std::size_t m = length(prices);
    // No benchmark data: no benchmark return (NaN), never a flat 0.0.
    if (m == 0) return store_ok(md, ZX_NAME("benchmark_yield"), f(nan));
    // A single price is data without a period, hence 0.0, unlike the NaN for no prices at all.
    if (m < 2) return store_ok(md, ZX_NAME("benchmark_yield"), f(0.0));
    return store_ok(md, ZX_NAME("benchmark_yield"), f(period_return(prices, false)));
  });
}

// Compounds the period return to a full trading year. The length test comes first, so a short list
// needs neither the yield nor a day count.
SC_MEMBER(calculateAnnualizedReturns) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("annual_yield");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    if (length(vl) < 2) return store_ok(md, key, f(0.0));
    auto [yok, y] = ask(self, ZX_NAME("calculateYield"), vl, md);
    if (!yok) {
      warn(self, "getcalculateYield error");
      return fail("getcalculateYield error");
    }
    auto [dok, d] = days_of(self, vl);
    if (!dok) {
      warn(self, "getTradeDays error");
      return fail("getTradeDays error");
    }
    // A return of 0.1 over half a trading year has the exponent 2 and gives 1.1 * 1.1 - 1 = 0.21.
    return store_ok(md, key, f(ms::power(1.0 + y, ms::trading_year / d, true) - 1.0));
  });
}

SC_MEMBER(calculateBenchAnnuaReturns) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    PyObject* key = ZX_NAME("benchmark_annual_yield");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    py::object prices = get(self, ZX_NAME("market_price_list"));
    const std::size_t m = length(prices);
    // Answered before calculateBenchYield is asked, so missing benchmark data is a stored NaN and
    // not a failure. The batch driver later turns NaN into None.
    if (m == 0) return store_ok(md, key, f(nan));
    if (m < 2) return store_ok(md, key, f(0.0));
    auto [bok, b] = ask(self, ZX_NAME("calculateBenchYield"), prices, md);
    if (!bok) {
      warn(self, "getBenchYield error");
      return fail("getBenchYield error");
    }
    // The days are those of the benchmark's own prices, not of the value list.
    auto [dok, d] = days_of(self, prices);
    if (!dok) {
      warn(self, "getTradeDays error");
      return fail("getTradeDays error");
    }
    return store_ok(md, key, f(ms::power(1.0 + b, ms::trading_year / d, false) - 1.0));
  });
}

// Annualises the gap between the period returns of the value list and the benchmark, over the
// value list's days.
SC_MEMBER(calcExceedAnnualYield) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("exceed_annual_yield");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    if (length(vl) < 2) return store_ok(md, key, f(0.0));
    auto [yok, y] = ask(self, ZX_NAME("calculateYield"), vl, md);
    if (!yok) return fail("getcalculateYield error");
    auto [bok, b] = ask(self, ZX_NAME("calculateBenchYield"), vl, md);
    if (!bok) return fail("getBenchYield error");
    auto [dok, d] = days_of(self, vl);
    if (!dok) return fail("getTradeDays error");
    // The gap is taken before compounding. With y = 0.15, b = 0.05 and half a year this is 1.1
    // squared - 1 = 0.21, while subtracting two annualised returns would give 0.3225 - 0.1025 =
    // 0.22.
    return store_ok(md, key, f(ms::power((1.0 + y) - b, ms::trading_year / d, false) - 1.0));
  });
}

// ---- averages and dispersion ------------------------------------------------------

namespace {

using series_stat = double (*)(ms::values);

// A statistic over a daily series asked of the object.
py::object over_series(py::handle self, PyObject* const* a, PyObject* key, PyObject* provider,
                       const char* fail_text, series_stat stat) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, key)) return ok(memo_get(md, key));
    // The provider gets the same memo and keeps its series there under its own key, so the next
    // statistic over that series need not rebuild it.
    auto [flag, series] = unpack_result(call_md(self, provider, {a[0]}, md));
    if (!flag) return fail(fail_text);
    return store_ok(md, key, f(stat(doubles(series))));
  });
}

}  // namespace

SC_MEMBER(calculateAverageYield) {
  return over_series(self, a, ZX_NAME("average_yield"), ZX_NAME("getShouyiList"), "getShouyiList error",
                     ms::mean);
}

SC_MEMBER(calculateAverage_Extra_Yield) {
  return over_series(self, a, ZX_NAME("average_extra_yield"), ZX_NAME("getDeltaShouyiList"),
                     "get getDeltaShouyiList error", ms::mean);
}

// Dispersion of the daily excess returns over the benchmark; calculateVolatility works on the
// plain daily returns instead.
SC_MEMBER(calculateStandard) {
  return over_series(self, a, ZX_NAME("standard"), ZX_NAME("getDeltaShouyiList"),
                     "get getDeltaShouyiList error", ms::population_std);
}

SC_MEMBER(calculateVolatility) {
  return over_series(self, a, ZX_NAME("volatility"), ZX_NAME("getShouyiList"), "getShouyiList error",
                     ms::annual_volatility);
}

SC_MEMBER(calculateBenchmarkVolatility) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    PyObject* key = ZX_NAME("benchmark_volatility");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    // Takes the ready-made changes from the second member of each pair, so neither a[0] nor a
    // series provider is involved.
    const std::vector<double> changes = second_members(get(self, ZX_NAME("market_ratio_list")));
    // No benchmark data: no benchmark volatility.
    if (changes.empty()) return store_ok(md, key, f(nan));
    return store_ok(md, key, f(ms::annual_volatility(changes)));
  });
}

SC_MEMBER(calculateMaxVolatility) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    PyObject* key = ZX_NAME("max_volatility");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    // Works on the values themselves, not on daily returns. What read_pairs returns lives until
    // the end of this full expression, so the values stay valid while the kernel runs.
    return store_ok(md, key, f(ms::max_volatility(read_pairs(a[0])->values)));
  });
}

// ---- drawdown, Sharpe, Calmar -----------------------------------------------------------

SC_MEMBER(calculateMaxDrawdown) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    PyObject* key = ZX_NAME("max_drawdown");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    return store_ok(md, key, f(ms::max_drawdown(read_pairs(a[0])->values)));
  });
}

// Annualised return above the risk-free rate, per unit of volatility.
SC_MEMBER(calculateSharpeRatio) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("sharpe_ratio");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    // Both parts are asked with None for the memo, so figures already in md are not used here and
    // the parts are not added to it. calculateCalmarRatio does share md.
    auto [vok, vol] = ask(self, ZX_NAME("calculateVolatility"), vl, py::none());
    if (!vok) return fail("calculateVolatility error");
    auto [aok, annual] = ask(self, ZX_NAME("calculateAnnualizedReturns"), vl, py::none());
    if (!aok) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    const double rate = as_double(get(self, ZX_NAME("risk_free_rate")));
    // An annual return of 0.12, a rate of 0.02 and a volatility of 0.2 give 0.1 / 0.2 = 0.5.
    return store_ok(md, key, f(ms::strict_div((annual - rate) * 1.0, vol)));
  });
}

// Annualised return divided by the maximum drawdown, both asked with the caller's memo so that
// they are reused or left there for other measures.
SC_MEMBER(calculateCalmarRatio) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("calmar_ratio");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    auto [aok, annual] = ask(self, ZX_NAME("calculateAnnualizedReturns"), vl, md);
    if (!aok) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    auto [dok, down] = ask(self, ZX_NAME("calculateMaxDrawdown"), vl, md);
    if (!dok) {
      warn(self, "calculateMaxDrawdown error");
      return fail("calculateMaxDrawdown error");
    }
    // IEEE division lets a zero drawdown through as infinity or NaN instead of an error; the batch
    // driver reports either as None.
    return store_ok(md, key, f(ms::ieee_div(annual * 1.0, down)));
  });
}

}  // namespace zx::scorer::members
