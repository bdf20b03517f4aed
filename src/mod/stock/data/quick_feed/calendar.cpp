// The trading calendar: the previous and next trading day by binary search
// over the calendar's int64 view, the trading date of a moment, and the
// minute times of a trading day.
#include <datetime.h>

#include <unordered_map>

#include "common/errors.hpp"
#include "common/ndspan.hpp"
#include "common/pytime.hpp"
#include "core/almanac/trading_date.hpp"
#include "core/almanac/trading_minutes.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

namespace {

constexpr std::int64_t kHour = 60 * kMinute;

// obj.<name>() without making the bound method (the same look-up).
py::object call_method(py::handle obj, PyObject* name) {
  PyObject* self = obj.ptr();
  return fields::steal(PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A one-dimensional array of native int64 (any strides).
bool int64_days(const py::object& v) {
  return py::isinstance<py::array_t<std::int64_t>>(v) && py::reinterpret_borrow<py::array>(v).ndim() == 1;
}

// The calendar asked afresh, as int64 nanoseconds (kept alive by `keep`).
// The `asi8` view of the last calendar object is kept with a reference to
// that object (so its identity cannot be reused): reading the property costs
// more than the whole search, and a view sees any change of the buffer.
almanac::strided<std::int64_t> calendar_days(py::handle self, py::object& keep) {
  static auto* last_cal = new py::object();
  static auto* last_view = new py::object();
  py::object cal = call_method(self, ZX_NAME("get_trading_calendar"));
  if (cal.ptr() == last_cal->ptr()) {
    keep = *last_view;
  } else {
    // Only a one-dimensional int64 array is read as it stands; a calendar
    // whose `asi8` is anything else is converted as one without it is.
    keep = py::object();
    if (PyObject* asi8 = PyObject_GetAttr(cal.ptr(), ZX_NAME("asi8"))) {
      py::object view = py::reinterpret_steal<py::object>(asi8);
      if (int64_days(view)) {
        keep = view;
        *last_cal = cal;
        *last_view = keep;
      }
    } else {
      PyErr_Clear();
    }
    if (!keep) {
      keep = QF_G("np").attr("asarray")(cal, "datetime64[ns]").attr("view")("int64");
      if (!int64_days(keep)) errors::raise(PyExc_TypeError, "交易日历应为一维的 datetime64[ns] 序列");
    }
  }
  py::array a = py::reinterpret_borrow<py::array>(keep);
  return {static_cast<const char*>(a.data()), a.strides(0), a.size()};
}

// The moment of a date-time (a plain date or a text is refused, as the
// day walk's date arithmetic refuses it).
std::int64_t moment(py::handle v) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (!PyDateTime_Check(v.ptr()) && !PyObject_HasAttrString(v.ptr(), "to_datetime64"))
    errors::raise(PyExc_TypeError, "交易时间应为 datetime 或 Timestamp, 收到的是 " +
                                       py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
  return stamp_ns(v);
}

// Trading days as timestamps, made once per day value: a Timestamp is
// immutable, and building one costs more than the whole search.  Bounded:
// cleared when full.
py::object day_stamp(std::int64_t ns) {
  static auto* made = new std::unordered_map<std::int64_t, PyObject*>();
  auto it = made->find(ns);
  if (it != made->end()) return py::reinterpret_borrow<py::object>(it->second);
  py::object t = timestamp(ns);
  if (made->size() >= 16384) {
    for (auto& kv : *made) Py_DECREF(kv.second);
    made->clear();
  }
  made->emplace(ns, t.inc_ref().ptr());
  return t;
}

// The date of the last answer, made again only for another day: consecutive
// moments mostly share their trading day, and a date is immutable.
py::object day_date(std::int64_t ns) {
  static std::int64_t last_ns = kNaT;
  static auto* last = new py::object();
  if (ns != last_ns || !*last) {
    *last = pytime::to_date(ns);
    last_ns = ns;
  }
  return *last;
}

py::object stamp_or_none(const day_hit& h) { return h.has ? day_stamp(h.ns) : py::none(); }

}  // namespace

day_hit pre_trade_day(py::handle self, std::int64_t ns) {
  py::object keep;
  auto days = calendar_days(self, keep);
  const std::int64_t i = almanac::before_day(days, floor_day(ns));
  if (i < 0) return {};
  return {true, days[i]};
}

day_hit after_trade_day(py::handle self, std::int64_t ns) {
  py::object keep;
  auto days = calendar_days(self, keep);
  const std::int64_t i = almanac::after_day(days, floor_day(ns));
  if (i >= days.size) return {};
  return {true, days[i]};
}

py::object get_trading_calendar(PyObject* const* a) {
  return call_method(QF_AT(arg(a[0]), "_trading_dates"), ZX_NAME("get_trading_calendar"));
}

py::object trading_calendar_nano(PyObject* const* a) {
  py::object cal = QF_AT(arg(a[0]), "_trading_dates").attr("get_trading_calendar")();
  return QF_G("np").attr("asarray")(cal, "datetime64[ns]").attr("view")("int64").attr("copy")();
}

py::object available_data_range(PyObject* const*) {
  py::object date = QF_G("datetime").attr("now")().attr("date")();
  py::object first = py::module_::import("datetime").attr("date")(2005, 1, 1);
  return py::make_tuple(first, date.attr("replace")(py::arg("month") = 12, py::arg("day") = 31));
}

py::object get_pre_trade_date(PyObject* const* a) {
  return stamp_or_none(pre_trade_day(arg(a[0]), moment(a[1])));
}

py::object get_after_trade_date(PyObject* const* a) {
  return stamp_or_none(after_trade_day(arg(a[0]), moment(a[1])));
}

py::object get_trading_date(PyObject* const* a) {
  py::object self = arg(a[0]);
  const std::int64_t ns = moment(a[1]);
  py::object keep;
  auto days = calendar_days(self, keep);
  std::int64_t result = 0;
  if (!almanac::trading_day_of(days, ns, &result))
    errors::raise(PyExc_ValueError, "交易日历中没有 " + pytime::to_yyyymmdd(py::int_(ns)) + " 之后的交易日");
  return day_date(result);
}

py::object get_trading_minutes_for(PyObject* const* a) {
  py::object self = arg(a[0]), instrument = arg(a[1]);
  const bool fill = PyObject_IsTrue(a[3]) == 1;
  const std::int64_t t = stamp_ns(a[2]);
  if (t == kNaT) errors::raise(PyExc_ValueError, "交易日不能为空 (NaT)");
  const std::int64_t day = floor_day(t), clock = t - day - (t - day) % kMinute;  // hour and minute
  const std::int64_t keep_rest = (t - day) - clock;                              // seconds and below
  day_hit pre = pre_trade_day(self, t);
  almanac::minute_window w;
  w.start = pre.has ? pre.ns + 20 * kHour : day + 9 * kHour + keep_rest;
  w.end = day + 15 * kHour + 30 * kMinute + keep_rest;

  py::object code = QF_AT(instrument, "order_book_id");
  py::object store = bar_store(self, code, py::str("m"));
  if (store.is_none()) bare_not_implemented();
  py::list names;
  names.append("trade_date");
  py::object rows = store.attr("get_bars")(code, py::int_(t), names);
  py::array column = QF_G("np").attr("ascontiguousarray")(
      py::reinterpret_borrow<py::object>(
          rows)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)],
      "float64");
  almanac::strided<double> times{static_cast<const char*>(column.data()), 8, column.size()};

  if (fill && pre.has) {
    w.fill = true;
    w.pre_end = pre.ns + 15 * kHour + 30 * kMinute;
    w.pre_delta = w.end - w.pre_end;
    // With no minute found the copy starts at 20:00 of the trading day
    // before the previous one, so that day's night session comes along.
    day_hit pre_pre = pre_trade_day(self, pre.ns);
    w.empty_start = pre_pre.has ? pre_pre.ns + 20 * kHour : w.start - kDay;
  }
  std::vector<std::int64_t> found;
  {
    py::gil_scoped_release nogil;
    found = almanac::trading_minutes(times, w);
  }
  py::array_t<std::int64_t> ints(static_cast<py::ssize_t>(found.size()), found.data());
  return py::reinterpret_steal<py::object>(
      PySet_New(QF_G("pd").attr("DatetimeIndex")(ints.attr("view")("datetime64[ns]")).ptr()));
}

}  // namespace zx::quick_feed
