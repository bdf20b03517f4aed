// Prices and status flags from the daily bars, and the corporate-action
// look-ups.
#include <cmath>

#include "common/pytime.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

namespace {

py::object nan() { return py::float_(std::nan("")); }

// Goes through the get_bar attribute of self, so an override there also changes the prices
// computed below.
py::object day_bar(py::handle self, py::handle instrument, py::handle day) {
  return fields::attr(self, ZX_NAME("get_bar"))(instrument, day, "1d");
}

py::object pre_day(py::handle self, py::handle day) {
  return fields::attr(self, ZX_NAME("get_pre_trade_date"))(day);
}

// The daily bar at midnight of the day, from the daily store of the code's kind.
py::object flag_bar(py::handle self, py::handle code, py::handle day) {
  // The flags read the daily store directly instead of self.get_bar, so overriding get_bar leaves
  // them unaffected.
  py::object store = bar_store(self, code, py::str("d"));
  if (store.is_none()) bare_not_implemented();
  py::object midnight = QF_AT(self, "_frequncy_dt_normal")["d"](day);
  return store.attr("get_bar")(code, midnight);
}

}  // namespace

py::object get_close_price(args a) {
  py::object self = arg(a[0]), instrument = arg(a[1]), day = arg(a[2]);
  // The walk back over NaN closes is a loop: a long run never deepens the stack.
  for (;;) {
    py::object bar = day_bar(self, instrument, day);
    if (bar.is_none()) return nan();
    // A bar without a close counts as a NaN close, which sends the loop one trading day back.
    py::object close = bar.attr("get")("close", nan());
    // close == close without the identity shortcut: a NaN object is not equal to itself.
    PyObject* eq = PyObject_RichCompare(close.ptr(), close.ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    const int keep = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (keep < 0) throw py::error_already_set();
    // If Monday's close is NaN and Friday's is 10.2, the first pass falls through and the second
    // returns 10.2 from here.
    if (keep) return close;
    py::object pre = pre_day(self, day);
    // The walk ends when the calendar has no earlier day; the answer is then NaN, not None.
    if (pre.is_none()) return nan();
    day = pre;
  }
}

py::object get_pre_close_price(args a) {
  py::object self = arg(a[0]);
  py::object pre = pre_day(self, a[2]);
  if (pre.is_none()) return nan();
  // Because get_close_price does its own walk, a NaN close on the previous day is passed over as
  // well.
  return fields::attr(self, ZX_NAME("get_close_price"))(arg(a[1]), pre);
}

// No walk back here: a NaN settle is returned as it is, and a bar without the entry raises.
py::object get_settle_price(args a) {
  py::object bar = day_bar(a[0], a[1], a[2]);
  if (bar.is_none()) return nan();
  return bar["settle"];
}

py::object get_pre_settle_price(args a) {
  py::object self = arg(a[0]);
  py::object bar = day_bar(self, a[1], a[2]);
  // The bar is not tested for None first: indexing None raises TypeError, which takes the same
  // fallback as a missing entry.
  PyObject* v = PyObject_GetItem(bar.ptr(), ZX_NAME("prev_settle"));
  if (v) return py::reinterpret_steal<py::object>(v);
  // Errors outside Exception, such as KeyboardInterrupt, are passed on and do not start the
  // fallback.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  py::object pre = pre_day(self, a[2]);
  if (pre.is_none()) return nan();
  return fields::attr(self, ZX_NAME("get_settle_price"))(arg(a[1]), pre);
}

py::object is_st(args a) { return flag_bar(a[0], a[1], a[2]).attr("get")("is_st"); }

py::object is_suspended(args a) {
  py::list out;
  // One look-up per day, with answers in the order of the days given; no days give an empty tuple.
  for (py::handle day : py::iter(a[2])) out.append(flag_bar(a[0], a[1], day).attr("get")("is_paused"));
  return py::tuple(out);
}

py::object get_margin_info(args a) {
  py::object instrument = arg(a[1]);
  py::dict out;
  out["margin_type"] = QF_AT(instrument, "account_type");
  py::object margin = QF_AT(instrument, "margin");
  // Long and short share the instrument's single margin.
  out["long_margin_ratio"] = margin;
  out["short_margin_ratio"] = margin;
  return std::move(out);
}

py::object is_live_feed(args a) {
  py::object pd = QF_G("pd");
  py::object now = pd.attr("Timestamp")(QF_G("datetime").attr("now")());
  // Strictly later: a moment equal to the current time gives False.
  return py::bool_(now.attr("__gt__")(pd.attr("Timestamp")(arg(a[1]))).cast<bool>());
}

py::object get_split(args a) {
  py::object dividends = QF_AT(arg(a[0]), "_dividends");
  py::object code = arg(a[1]), dt = arg(a[2]);
  py::object factor = py::int_(0);
  py::object split = dividends.attr("get_splits_with_ex_date")(code, dt);
  // True division, so a split_ratio of 0.5 contributes 2.0; a ratio of zero raises.
  if (!split.is_none()) factor = factor + (py::int_(1) / py::object(QF_AT(split, "split_ratio")));
  py::object bonus = dividends.attr("get_stock_dividends_with_ex_date")(code, dt);
  if (!bonus.is_none())
    factor = factor + py::object(QF_AT(bonus, "dividend_ratio")) + py::int_(split.is_none() ? 1 : 0);
  // Zero means that neither action contributed anything, and the caller gets None instead of a
  // factor.
  if (factor.equal(py::int_(0))) return py::none();
  return factor;
}

py::object get_dividend(args a) {
  return QF_AT(arg(a[0]), "_dividends").attr("get_dividends_with_ex_date")(arg(a[1]), arg(a[2]));
}

}  // namespace zx::quick_feed
