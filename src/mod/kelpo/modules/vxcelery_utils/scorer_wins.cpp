// Win and loss counts and rates, win and loss averages, the Kelly value,
// income concentration and the composite scores.
#include <cmath>

#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"

namespace zx::scorer::members {

namespace ms = zx::measures;

namespace {

// Derives win and loss figures, the Kelly value, income shares and weighted scores from a
// backtest's daily series. Most members run through one of two frames: over fetches a daily series
// and applies a small function to it, while score asks several members in turn and combines their
// numbers. Ratios and the Kelly value are chained through the object, each step sharing the memo,
// whereas the composite scores ask their parts without one. The two income ratios and the date
// formatter use no memo and work on their argument alone.
py::object f(double x) { return py::float_(x); }

// The daily returns (ratio) or differences asked of the object, as doubles;
// nullopt when the provider answered false.
std::optional<std::vector<double>> series_of(py::handle self, py::handle vl, py::handle md, bool ratio) {
  // getShouyiList stores ratios and differences under separate memo keys, so both forms can share
  // one memo. The differences have to be requested by keyword.
  py::object r = ratio ? call_md(self, ZX_NAME("getShouyiList"), {vl}, md)
                       : call_kw(self, ZX_NAME("getShouyiList"), {vl},
                                 {{ZX_NAME("ratio"), py::bool_(false)}, {ZX_NAME("measure_dict"), md}});
  auto [flag, series] = unpack_result(r);
  // nullopt means the provider failed; an empty vector is a valid answer and is left for the
  // caller to judge.
  if (!flag) return std::nullopt;
  return doubles(series);
}

using series_figure = py::object (*)(const std::vector<double>&);

// The frame of the members over one daily series.
py::object over(py::handle self, PyObject* const* a, PyObject* key, bool ratio, bool warned,
                series_figure figure) {
  // Shared path of the single-series members: memo, series, figure, store. The warned flag decides
  // only whether a provider failure is also logged; the failure itself is returned either way.
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, key)) return ok(memo_get(md, key));
    auto series = series_of(self, a[0], md, ratio);
    if (!series) {
      if (warned) warn(self, "getShouyiList error");
      return fail("getShouyiList error");
    }
    py::object value = figure(*series);
    // A figure function answers None when the series allows no figure. That becomes a failure, and
    // nothing is stored under the key.
    if (value.is_none()) return fail("no shouyi list");
    return store_ok(md, key, value);
  });
}

// Counts leave as Python int, while rates and averages go through f and leave as float.
py::object count(std::size_t n) { return py::int_(n); }

}  // namespace

// Counts on daily differences, not ratios: values 100, 105, 103 give 5 and -2, which is one win.
SC_MEMBER(calculateWinTimes) {
  return over(self, a, ZX_NAME("win_times"), false, false,
              [](const std::vector<double>& d) { return count(ms::count_wins(d)); });
}

SC_MEMBER(calculateLossTimes) {
  return over(self, a, ZX_NAME("loss_times"), false, false,
              [](const std::vector<double>& d) { return count(ms::count_losses(d)); });
}

SC_MEMBER(calculateTradeTimes) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("trade_times"))) return ok(memo_get(md, ZX_NAME("trade_times")));
    const std::size_t n = length(a[0]);
    // n values span n - 1 daily steps, so five values give 4. The test keeps an empty list at 0,
    // because the unsigned n - 1 would wrap round to a huge number.
    return store_ok(md, ZX_NAME("trade_times"), count(n > 0 ? n - 1 : 0));
  });
}

SC_MEMBER(calculateWinRate) {
  // Winning days over all days: three winning days of three are 1.0.
  return over(self, a, ZX_NAME("win_rate"), true, false, [](const std::vector<double>& r) -> py::object {
    // Without this an empty series would divide 0.0 by 0.0 and store NaN.
    if (r.empty()) return py::none();
    // Both counts are converted before dividing, since integer division would turn two wins in
    // three days into 0.
    return f(static_cast<double>(ms::count_wins(r)) / static_cast<double>(r.size()));
  });
}

// Share of days on which the daily return beat the benchmark's, counted as wins of the excess
// series.
SC_MEMBER(calculateBenchmarkWinRate) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    PyObject* key = ZX_NAME("benchmark_win_rate");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    auto [flag, excess] = unpack_result(call_md(self, ZX_NAME("getDeltaShouyiList"), {a[0]}, md));
    if (!flag) return fail("getDeltaShouyiList error");
    const std::vector<double> e = doubles(excess);
    // An empty excess series has no rate, so it is reported as a failure and not stored.
    if (e.empty()) return fail("no delta shouyi list");
    return store_ok(md, key, f(static_cast<double>(ms::count_wins(e)) / static_cast<double>(e.size())));
  });
}

SC_MEMBER(calculateAverageWinYield) {
  return over(self, a, ZX_NAME("average_win_yield"), true, true,
              [](const std::vector<double>& r) { return f(ms::mean_of_wins(r)); });
}

SC_MEMBER(calculateAverageLossYield) {
  return over(self, a, ZX_NAME("average_loss_yield"), true, true,
              [](const std::vector<double>& r) { return f(ms::mean_of_losses(r)); });
}

// Total gains over total losses in daily differences, so large days weigh more than in a ratio of
// counts.
SC_MEMBER(calculateAssetWinLossRatio) {
  return over(self, a, ZX_NAME("win_loss_ratio"), false, true, [](const std::vector<double>& d) {
    // fabs makes the loss total positive, and the 0.001 keeps the divisor above zero when nothing
    // was lost. Gains of 30 against losses of -10 give 30 / 10.001, about 2.9997; with a loss
    // total of 0 they give 30000.
    return f(ms::sum_of_wins(d) / (std::fabs(ms::sum_of_losses(d)) + 0.001));
  });
}

SC_MEMBER(calculateAverageWinLossRatio) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("average_win_loss_ratio");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    auto [wok, win] = ask(self, ZX_NAME("calculateAverageWinYield"), vl, md);
    if (!wok) {
      warn(self, "calculateAverageWinYield error");
      return fail("calculateAverageWinYield error");
    }
    auto [lok, loss] = ask(self, ZX_NAME("calculateAverageLossYield"), vl, md);
    if (!lok) {
      warn(self, "calculateAverageLossYield error");
      return fail("calculateAverageLossYield error");
    }
    // The added term is smaller than in calculateAssetWinLossRatio because these are averages of
    // daily ratios. A win of 0.02 and a loss of -0.01 give 0.02 / 0.010001, about 1.9998.
    return store_ok(md, key, f(win / (std::fabs(loss) + 0.000001)));
  });
}

// Combines the win rate p with the average win/loss ratio b. Both are asked with the caller's
// memo, so the daily returns behind them can be reused.
SC_MEMBER(calculateKellyScore) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject* key = ZX_NAME("kelly_score");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    auto [pok, p] = ask(self, ZX_NAME("calculateWinRate"), vl, md);
    if (!pok) {
      warn(self, "calculateWinRate error");
      return fail("calculateWinRate error");
    }
    auto [bok, b] = ask(self, ZX_NAME("calculateAverageWinLossRatio"), vl, md);
    if (!bok) {
      warn(self, "calculateAverageWinLossRatio error");
      return fail("calculateAverageWinLossRatio error");
    }
    // b is zero when the average win is zero, and the formula divides by it. The call then fails
    // without a value and stores nothing.
    if (b == 0.0) return fail_none();
    // With p = 0.6 and b = 2 this is 0.6 - 0.4 / 2 = 0.4; a negative result is kept as it is.
    return store_ok(md, key, f(p - (1.0 - p) / b));
  });
}

SC_MEMBER(calculateTopPercentIncomeRatio) {
  return guarded([&]() -> py::object {
    // The percent sits between the value list and the memo, so the memo is the third argument here
    // and not the second.
    py::handle vl = a[0], md = a[2];
    if (memo_has(md, ZX_NAME("top5Win_ratio"))) return ok(memo_get(md, ZX_NAME("top5Win_ratio")));
    auto returns = series_of(self, vl, md, true);
    if (!returns) {
      warn(self, "getShouyiList error");
      return fail("getShouyiList error");
    }
    const double percent = as_double(a[1]);
    double share = 0.0;
    // top_share writes its result into share and returns whether there was one; share must not be
    // used after false.
    if (!ms::top_share(*returns, percent, share)) return fail("No Trade list");
    return store_ok(md, percent > 0.0 ? ZX_NAME("top5Win_ratio") : ZX_NAME("Low5WinRatio"), f(share));
  });
}

namespace {

// income * 100.0 / (yield * count) in the mapping's own number arithmetic.
py::object income_ratio(py::handle json, const char* income_key, const char* yield_key,
                        const char* count_key) {
  // The arithmetic runs on Python objects, so the mapping's number types decide how it behaves. A
  // missing key or an unsuitable type raises and ends in the catch below.
  try {
    py::object income = json[py::str(income_key)];
    py::object yield = json[py::str(yield_key)];
    py::object count = json[py::str(count_key)];
    py::object product = steal(PyNumber_Multiply(yield.ptr(), count.ptr()));
    // The zero test comes before the division and uses Python's own comparison. A negative result
    // means the comparison itself raised, which must not be read as true.
    const int zero = PyObject_RichCompareBool(product.ptr(), py::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    if (zero) return fail_none();
    // An income of 50, a yield of 5 and a count of 10 give 50 * 100.0 / (5 * 10) = 100.0.
    py::object scaled = steal(PyNumber_Multiply(income.ptr(), py::float_(100.0).ptr()));
    return ok(steal(PyNumber_TrueDivide(scaled.ptr(), product.ptr())));
  } catch (py::error_already_set&) {
    // pybind11 takes the error out of the interpreter when it builds the exception, so no Python
    // error is left pending after this return.
    return fail_none();
  }
}

}  // namespace

SC_MEMBER(maxIncomeRatio) { return income_ratio(a[0], "maxIncome", "averageProfitYield", "profitTimes"); }
SC_MEMBER(minIncomeRatio) { return income_ratio(a[0], "minIncome", "averageLoseYield", "lossesTimes"); }

// Takes the text before the first comma and rewrites YYYYMMDD as YYYY-MM-DD 00:00:00. The result
// is a bare str, not wrapped by ok as in the measures.
SC_MEMBER(norm2standar) {
  py::object date = steal(PyObject_CallMethodOneArg(a[0], ZX_NAME("split"), py::str(",").ptr()))[py::int_(0)];
  // Python slices do not raise past the end, so a short text gives empty pieces rather than an
  // error.
  auto piece = [&](Py_ssize_t from, Py_ssize_t to) {
    return steal(PySequence_GetSlice(date.ptr(), from, to));
  };
  py::object out =
      piece(0, 4) + py::str("-") + piece(4, 6) + py::str("-") + piece(6, 8) + py::str(" 00:00:00");
  return out;
}

// ---- composite scores -------------------------------------------------------------

namespace {

// One part of a composite score: the member to ask, and the text returned if it fails.
struct component {
  PyObject* name;
  const char* fail_text;
};

// The components asked with the value list alone, in order; the first that
// fails ends the score.
py::object score(py::handle self, PyObject* const* a, PyObject* key, std::initializer_list<component> parts,
                 double (*combine)(const double*)) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    if (memo_has(md, key)) return ok(memo_get(md, key));
    // Room for eight parts, with no check in the loop; a longer component list needs a larger
    // array.
    double values[8];
    std::size_t i = 0;
    for (const component& c : parts) {
      // None is passed as the memo, so parts already in md are not reused and only the finished
      // score is stored there.
      auto [flag, v] = ask(self, c.name, vl, py::none());
      if (!flag) return fail(c.fail_text);
      // Values are stored in list order, so combine's v[0] is the first component. Reordering the
      // list means renumbering the formula.
      values[i++] = v;
    }
    return store_ok(md, key, f(combine(values)));
  });
}

}  // namespace

SC_MEMBER(calculateStockScore) {
  return score(
      self, a, ZX_NAME("stock_score"),
      {{ZX_NAME("calculateSharpeRatio"), "calculateSharpeRatio error"},
       {ZX_NAME("calculateYield"), "calculateYield error"},
       {ZX_NAME("calculateBenchYield"), "calculateBenchYield error"},
       {ZX_NAME("calculateVolatility"), "calculateVolatility error"},
       {ZX_NAME("calculateMaxDrawdown"), "calculateMaxDrawdown error"}},
      [](const double* v) { return ((v[0] * 0.3 + (v[1] - v[2]) * 0.3) + v[3] * 0.15) + v[4] * 0.25; });
}

// Uses the annualised return and no benchmark part, so it can be computed without benchmark
// prices. Sharpe 1, annual return 0.3 and drawdown 0.1 give 0.4 + 0.12 + 0.02 = 0.54.
SC_MEMBER(calculateFuturesScore) {
  return score(self, a, ZX_NAME("futures_score"),
               {{ZX_NAME("calculateSharpeRatio"), "calculateSharpeRatio error"},
                {ZX_NAME("calculateAnnualizedReturns"), "calculateAnnualizedReturns error"},
                {ZX_NAME("calculateMaxDrawdown"), "calculateMaxDrawdown error"}},
               [](const double* v) { return (v[0] * 0.4 + v[1] * 0.4) + v[2] * 0.2; });
}

}  // namespace zx::scorer::members
