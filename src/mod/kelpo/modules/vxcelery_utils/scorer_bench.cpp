// Benchmark loading, selection and the buy-and-hold simulation.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/modglobal.hpp"
#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"

namespace zx::scorer::members {

namespace {

// Shared by load_body, which builds the message, and logged, which recognises it by this prefix.
constexpr const char* kWrongCode = "getTargetIndexDateData wrong code:";

// The codes rule of load and raw_load: empty or false means the default
// index; only a list stands for several codes.
py::list codes_of(py::handle self, py::handle index_code) {
  // None, an empty text and an empty list all select default_index, which may itself be a list.
  py::object code = truth(index_code) ? py::reinterpret_borrow<py::object>(index_code)
                                      : get(self, ZX_NAME("default_index"));
  // The same list object is handed on, not a copy, and later becomes index_code_list. A tuple is
  // not a list and so counts as one code.
  if (PyList_Check(code.ptr())) return py::reinterpret_borrow<py::list>(code);
  py::list one;
  one.append(code);
  return one;
}

// The local calendar date of the end date is today or later.
bool ends_today_or_later(py::handle end_date_str) {
  // Timestamp parses the text and date() drops its time, so an end date of today counts whatever
  // the hour.
  py::object pd = module_global(ZX_NAME("pd"));
  py::object end = pd.attr("Timestamp")(end_date_str).attr("date")();
  py::object today = py::module_::import("datetime").attr("date").attr("today")();
  return end >= today;
}

// Fills the current tables of one code from its close series.
void fill_tables(py::handle self, py::handle series, py::handle trade_days) {
  // texts and closes are parallel: position i in both belongs to the same bar.
  py::list texts = series.attr("index").attr("strftime")("%Y%m%d").attr("tolist")();
  py::list closes = series.attr("tolist")();
  // Membership by a hash set of the calendar's texts.
  py::object days = steal(PySequence_Fast(trade_days.ptr(), "the trading days are not a sequence"));
  // Owns whatever the views in calendar point to, so it is declared first and destroyed after the
  // set.
  std::vector<py::object> keep;
  std::unordered_set<std::string_view> calendar;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(days.ptr()); ++i) {
    PyObject* d = PySequence_Fast_ITEMS(days.ptr())[i];
    // Calendar entries that are not str are passed over without an error and can match no date.
    if (PyUnicode_Check(d)) calendar.insert(utf8(d, keep));
  }
  // These are the lists and dicts held on self, and they are filled in place.
  py::list date_list = get(self, ZX_NAME("date_list"));
  py::dict price_dict = get(self, ZX_NAME("market_price_dict"));
  py::list price_list = get(self, ZX_NAME("market_price_list"));
  py::dict ratio_dict = get(self, ZX_NAME("market_ratio_dict"));
  py::list ratio_list = get(self, ZX_NAME("market_ratio_list"));
  const std::size_t n = py::len(texts);
  for (std::size_t i = 0; i < n; ++i) {
    py::handle t = PyList_GET_ITEM(texts.ptr(), i);
    // A bar outside the calendar is dropped from every table, so the next ratio runs from the last
    // kept date.
    if (!calendar.count(utf8(t, keep))) continue;
    py::handle close = PyList_GET_ITEM(closes.ptr(), i);
    date_list.append(t);
    // If two bars fall on one date, the dict keeps the later close while the lists keep both.
    price_dict[t] = close;
    price_list.append(py::make_tuple(t, close));
  }
  // Starts at 1 because the first date has no earlier close; the ratio list is thus one shorter
  // than date_list. Closes of 10 and then 10.5 give (10.5 - 10) / 10 = 0.05 for the second date.
  for (std::size_t i = 1; i < py::len(date_list); ++i) {
    py::handle prev = PyList_GET_ITEM(date_list.ptr(), i - 1);
    py::handle date = PyList_GET_ITEM(date_list.ptr(), i);
    const double before = as_double(price_dict[prev]);
    const double now = as_double(price_dict[date]);
    py::float_ change(measures::strict_div((now - before) * 1.0, before));
    ratio_dict[date] = change;
    ratio_list.append(py::make_tuple(date, change));
  }
}

// Membership in a pandas Series looks at the index labels, not the values. A test that itself
// fails is counted as no message, and its error is cleared.
bool has_error_msg(py::handle series) {
  const int r = PySequence_Contains(series.ptr(), ZX_NAME("error_msg"));
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// Puts the adjustment mode back when a load returns, whatever the outcome.
struct fq_restore {
  py::handle self;
  py::object saved;
  // Stays false unless load_body changes fq, so a load of past dates leaves the attribute alone.
  bool armed = false;
  // May run while an exception is pending, so that error is set aside and put back around the
  // attribute write. A failed write is dropped, since a destructor must not throw.
  ~fq_restore() {
    if (!armed) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyObject_SetAttr(self.ptr(), ZX_NAME("fq"), saved.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

py::object load_body(py::handle self, py::handle start, py::handle end, py::handle index_code,
                     fq_restore& fq) {
  // The order of steps matters: the codes are stored and the tables initialised first, then each
  // code is priced, filled and passed to init_codeIndexData.
  py::list codes = codes_of(self, index_code);
  set(self, ZX_NAME("index_code_list"), codes);
  call(self, ZX_NAME("init_allIndexData"), {});
  if (ends_today_or_later(end)) {
    // Saved and armed before the change, so the old mode returns even if a later step throws.
    fq.saved = get(self, ZX_NAME("fq"));
    fq.armed = true;
    set(self, ZX_NAME("fq"), py::none());
  }
  for (py::handle code : py::list(codes)) {
    // Called by name on self, so a subclass's version is used; it must accept the keywords
    // start_date and end_date.
    py::object series = call_kw(self, ZX_NAME("get_index_price"), {code},
                                {{ZX_NAME("start_date"), start}, {ZX_NAME("end_date"), end}});
    // The first code without prices ends the whole load. Codes handled before it keep their
    // tables, and the risk-free rate is not fetched.
    if (length(series) == 0 || has_error_msg(series)) {
      return pair(false, py::str(kWrongCode) + text(code));
    }
    py::object days = call(self, ZX_NAME("get_all_trade_days"), {});
    // Has to come before fill_tables, which appends to the current tables and computes ratios over
    // all of date_list; init_codeIndexData has to follow once they are full.
    call(self, ZX_NAME("init_oneIndexData"), {});
    fill_tables(self, series, days);
    call(self, ZX_NAME("init_codeIndexData"), {code});
  }
  // A failed rate does not fail the load: it is only logged and risk_free_rate keeps its value.
  // The test is for the False object itself, so another falsy flag would still store the rate.
  auto [flag, rate] = unpack2(call(self, ZX_NAME("getRiskFreeRate"), {start, end}));
  if (flag.ptr() == Py_False)
    warn(self, "getRiskFreeRate error");
  else
    set(self, ZX_NAME("risk_free_rate"), rate);
  return ok(py::str("load ok"));
}

// A failure logged at warning level with its trace text.
py::object logged(py::handle self, const std::function<py::object()>& f) {
  py::object r = guarded(f);
  auto [flag, text] = unpack2(r);
  if (truth(flag)) return r;
  py::str message = scorer::text(text);
  // Direction -1 asks for a match at the start of the text. The result is 1, 0, or -1 on error.
  const Py_ssize_t wrong_code =
      PyUnicode_Tailmatch(message.ptr(), py::str(kWrongCode).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (wrong_code < 0) throw py::error_already_set();
  // A wrong code is reported to the caller through the returned pair only; other failures are
  // logged as well.
  if (!wrong_code) warn(self, message);
  return r;
}

}  // namespace

SC_MEMBER(get_index_price) {
  py::object hq = get(self, ZX_NAME("hq_api"));
  py::list fields;
  fields.append(py::str("close"));
  // Read at each call, which is how the None that load sets for current end dates reaches the
  // price function.
  py::object fq = get(self, ZX_NAME("fq"));
  py::object frame =
      hq(py::handle(a[0]), py::arg("start_date") = py::handle(a[1]), py::arg("end_date") = py::handle(a[2]),
         py::arg("fields") = fields, py::arg("fq") = fq);
  // The empty series has length 0, which load_body turns into the wrong-code answer.
  if (truth(frame.attr("empty")))
    return module_global(ZX_NAME("pd")).attr("Series")(py::arg("dtype") = "float64");
  return frame[py::str("close")];
}

// Passes no market, so the calendar function's default applies.
SC_MEMBER(get_all_trade_days) { return module_global(ZX_NAME("getAllTradeDays"))(); }

SC_MEMBER(load) {
  // Lives outside the lambda, so fq is put back only after the load and any logging have ended.
  fq_restore fq{self, py::object(), false};
  py::object r = logged(self, [&] { return load_body(self, a[0], a[1], a[2], fq); });
  return r;
}

// Prepares the codes without asking for prices or trading days. calculate_no_index is set last, so
// a failure in an earlier step leaves it unchanged.
SC_MEMBER(raw_load) {
  return logged(self, [&]() -> py::object {
    py::list codes = codes_of(self, a[0]);
    set(self, ZX_NAME("index_code_list"), codes);
    call(self, ZX_NAME("init_allIndexData"), {});
    for (py::handle code : py::list(codes)) call(self, ZX_NAME("init_codeIndexData"), {code});
    set(self, ZX_NAME("calculate_no_index"), py::bool_(true));
    return ok(py::str("load ok"));
  });
}

// Ignores the dates load passes and answers with the stored rate, so load writes the same value
// back unless a subclass overrides this.
SC_MEMBER(getRiskFreeRate) {
  return guarded([&] { return ok(get(self, ZX_NAME("risk_free_rate"))); });
}

SC_MEMBER(checkAndPreIndexOk) {
  py::handle code = a[0];
  const auto& twins = twin_tables();
  // the code's dates are looked for first, then its other tables
  for (int i : {4, 0, 1, 2, 3}) {
    // All the look-ups come before the first assignment, so a false answer leaves the current
    // tables as they were.
    const int has = PySequence_Contains(get(self, twins[i].per_code).ptr(), code.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return py::bool_(false);
  }
  // The current attributes then refer to the code's own objects, not copies, so changing one
  // changes the other.
  for (const auto& [per_code, current] : twins)
    set(self, current, steal(PyObject_GetItem(get(self, per_code).ptr(), code.ptr())));
  return py::bool_(true);
}

// Takes cash, buy cost rate and sell cost rate. With 1000, 0.001, 0.001 and a single ratio of
// 0.05, the curve starts at 1000, v becomes 999, then 1048.95, and the sell cost makes the last
// point 1047.90105.
SC_MEMBER(simulateBenchMark) {
  return guarded([&]() -> py::object {
    py::dict curves;
    set(self, ZX_NAME("market_value_list_dict"), curves);
    py::handle cash = a[0];
    const double c = as_double(cash), buy = as_double(a[1]), sell = as_double(a[2]);
    for (py::handle code : get(self, ZX_NAME("index_code_list"))) {
      // Also switches the current tables to this code, which the reads below depend on. A code
      // that is not ready is logged and gets no entry in curves.
      if (!truth(call(self, ZX_NAME("checkAndPreIndexOk"), {code}))) {
        py::object logger = get(self, ZX_NAME("logger"));
        logger.attr("info")(py::str("prepare index not ok,code:") + text(code));
        continue;
      }
      py::list curve;
      set(self, ZX_NAME("market_value_list"), curve);
      py::object dates = get(self, ZX_NAME("date_list"));
      // The first point is the cash as passed, before the buy cost. An empty date_list raises
      // IndexError here.
      curve.append(py::make_tuple(steal(PySequence_GetItem(dates.ptr(), 0)), cash));
      double v = c * (1.0 - buy);
      py::object ratios = get(self, ZX_NAME("market_ratio_list"));
      const std::size_t n = length(ratios);
      for (std::size_t i = 0; i < n; ++i) {
        auto [date, r] = unpack2(steal(PySequence_GetItem(ratios.ptr(), static_cast<Py_ssize_t>(i))));
        // Ratios compound on the unrounded value of the day before.
        v = v * (1.0 + as_double(r));
        curve.append(py::make_tuple(date, v));
      }
      // The sell cost is charged once, by replacing the final point after the loop.
      auto [last_date, x] = unpack2(curve[py::len(curve) - 1]);
      curve[py::len(curve) - 1] = py::make_tuple(last_date, as_double(x) * (1.0 - sell));
      curves[code] = curve;
    }
    return ok(curves);
  });
}

// The getters return the stored objects themselves, so a caller's change shows in the scorer.
SC_MEMBER(getAllBenchMarkValueList) { return get(self, ZX_NAME("market_value_list_dict")); }
// After a simulation this is the curve of the last code that was ready, not of all codes.
SC_MEMBER(getBenchMarkValueList) { return get(self, ZX_NAME("market_value_list")); }
SC_MEMBER(getBenchMarkPriceList) { return get(self, ZX_NAME("market_price_list")); }
SC_MEMBER(getBenchMarkRatioList) { return get(self, ZX_NAME("market_ratio_list")); }

}  // namespace zx::scorer::members
