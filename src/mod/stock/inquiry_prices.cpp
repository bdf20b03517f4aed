// get_price_future and get_price_stock: bars of one or more codes through
// the data proxy's QuickFeed.history_window.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/fastfn.hpp"
#include "common/pytime.hpp"
#include "core/almanac/trading_date.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

using fastarg::opt;

[[noreturn]] void invalid(const char* text, py::handle value) {
  py::object message = py::str(text).attr("format")(value);
  PyErr_SetObject(global("QZInvalidArgument").ptr(), message.ptr());
  throw py::error_already_set();
}

bool same_text(py::handle v, const char* text) {
  const int r = PyObject_RichCompareBool(v.ptr(), py::str(text).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A bound as a nanosecond count, or None when it tests false.
py::object bound(py::handle v, const char* arg) {
  if (!truth(v)) return py::none();
  refuse_zoned(v, arg);
  return global("pd").attr("Timestamp")(v).attr("value");
}

constexpr const char* kHalvedExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
constexpr const char* kHalvedColumns[] = {"volume", "turnover", "open_interest", "pos_change"};

// Volume-type columns of bars before 2020-01-02 halved by true division.
// Each column is replaced by a new array, so the data source's arrays (which
// the frame may share) are never written.
void halve(py::object frame, py::handle fields) {
  py::object wanted = py::reinterpret_steal<py::object>(PySet_New(fields.ptr()));
  if (!wanted) throw py::error_already_set();
  py::object np = global("np");
  py::array_t<bool> early = py::array_t<bool>::ensure(frame.attr("index").attr("__lt__")("2020-01-02"));
  if (!early) throw py::error_already_set();
  bool any = false;
  for (py::ssize_t i = 0; i < early.size(); ++i) any = any || early.data()[i];
  if (!any) return;
  for (const char* name : kHalvedColumns) {
    if (!wanted.attr("__contains__")(name).cast<bool>()) continue;
    py::object values = frame[py::str(name)].attr("to_numpy")();
    py::object halved = np.attr("where")(early, np.attr("true_divide")(values, 2), values);
    frame[py::str(name)] = halved;
  }
}

PyObject* own_trading_date = nullptr;  // QuickFeed.get_trading_date as loaded, kept for good
PyObject* own_feed_class = nullptr;

// One get_trading_date per row from row `from` on, read from the bar times'
// int64 buffer directly (no row-wise apply).  A whole-microsecond time goes
// as the date-time made in C++, far cheaper than a boxed timestamp; a finer
// one as a timestamp.  Each answer goes to out(k, answer) (which steals it).
template <typename Out>
void days_row_by_row(py::handle trading_date, const std::int64_t* t, py::ssize_t from, py::ssize_t n,
                     Out out) {
  for (py::ssize_t k = from; k < n; ++k) {
    py::object when = t[k] % 1000 == 0 ? pytime::to_datetime(t[k]) : pytime::to_timestamp(t[k]);
    PyObject* arg = when.ptr();
    PyObject* day = PyObject_Vectorcall(trading_date.ptr(), &arg, 1, nullptr);
    if (!day) throw py::error_already_set();
    out(k, day);
  }
}

// The feed whose own get_trading_date the looked-up callable is (a bound
// method of that function on a QuickFeed), or null: then anything else
// answers, and is asked row by row.
PyObject* own_method_self(py::handle trading_date) {
  if (!own_trading_date || !PyMethod_Check(trading_date.ptr())) return nullptr;
  if (PyMethod_GET_FUNCTION(trading_date.ptr()) != own_trading_date) return nullptr;
  PyObject* self = PyMethod_GET_SELF(trading_date.ptr());
  const int is_feed = PyObject_IsInstance(self, own_feed_class);
  if (is_feed < 0) throw py::error_already_set();
  return is_feed ? self : nullptr;
}

// The feed's calendar as int64 nanoseconds, asked afresh as the method asks
// it (its `asi8` view); false when it has none of that shape, and the rows
// go to the method itself.
bool calendar_view(PyObject* feed, py::object& keep, almanac::strided<std::int64_t>& days) {
  PyObject* self = feed;
  py::object cal = py::reinterpret_steal<py::object>(PyObject_VectorcallMethod(
      py::str("get_trading_calendar").ptr(), &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!cal) throw py::error_already_set();
  PyObject* asi8 = PyObject_GetAttrString(cal.ptr(), "asi8");
  if (!asi8) {
    PyErr_Clear();
    return false;
  }
  keep = py::reinterpret_steal<py::object>(asi8);
  if (!py::isinstance<py::array_t<std::int64_t>>(keep)) return false;  // native int64 only
  py::array a = py::reinterpret_borrow<py::array>(keep);
  if (a.ndim() != 1) return false;
  days = {static_cast<const char*>(a.data()), a.strides(0), a.size()};
  return true;
}

// Whether a new column of a fresh object array of ours can go into `frame`
// by the step that frame[key] = Series(array, index=frame.index) ends in,
// without the copy and the row-label parse that come before it: a plain
// DataFrame without that column, of a pandas that has the step.
bool adds_in_place(py::handle frame) {
  if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(global("pd").attr("DataFrame").ptr()))
    return false;
  if (!py::hasattr(frame, "_set_item_mgr")) return false;
  return !frame.attr("columns").attr("__contains__")("calendar_date").cast<bool>();
}

// The trading day of each bar.  When get_trading_date is the feed's own
// method, the column is computed in one pass over the bar times and the
// calendar the method reads (the rows it cannot answer, a NaT or a time past
// the calendar's end, and every row after, go to the method, which raises
// what it raises); anything else is called once per row, in row order.
void add_calendar_date(py::object frame) {
  py::object source = global("data_proxy").attr("_data_source");
  py::object trading_date = source.attr("get_trading_date");
  py::array_t<std::int64_t> ns =
      py::array_t<std::int64_t>::ensure(frame[py::str("trade_date")].attr("to_numpy")("dtype"_a = "int64"));
  if (!ns) throw py::error_already_set();
  const auto n = ns.size();
  const std::int64_t* t = ns.data();
  py::object column;
  PyObject* feed = n ? own_method_self(trading_date) : nullptr;
  py::object keep;
  almanac::strided<std::int64_t> days;
  // A first row the method refuses before reading the calendar (NaT) goes
  // to it first, as the row-by-row calls would.
  if (feed && almanac::plain_time(t[0]) && calendar_view(feed, keep, days)) {
    py::array objects(py::dtype("O"), std::vector<py::ssize_t>{n});  // zero-filled: every slot is set below
    PyObject** slots = static_cast<PyObject**>(objects.mutable_data());
    // One date per run of equal days (a date is immutable), its count raised
    // once for the run's slots.
    const py::ssize_t done =
        almanac::trading_day_runs(days, t, n, [&](std::int64_t begin, std::int64_t end, std::int64_t day) {
          PyObject* made = pytime::to_date(day).release().ptr();
          Py_SET_REFCNT(made, Py_REFCNT(made) + (end - begin) - 1);
          std::fill(slots + begin, slots + end, made);
        });
    days_row_by_row(trading_date, t, done, n, [&](py::ssize_t k, PyObject* day) { slots[k] = day; });
    if (adds_in_place(frame)) {
      frame.attr("_set_item_mgr")("calendar_date", objects);
      return;
    }
    column = std::move(objects);
  } else {
    py::list answers(n);
    days_row_by_row(trading_date, t, 0, n, [&](py::ssize_t k, PyObject* day) {
      PyList_SET_ITEM(answers.ptr(), k, day);  // steals into the new list's empty slot
    });
    column = global("np").attr("array")(answers, "dtype"_a = "object");
  }
  // An object array given as an object Series: pandas takes it as it is,
  // where a list or a bare array would be scanned for dates to convert.
  frame[py::str("calendar_date")] = global("pd").attr("Series")(column, "index"_a = frame.attr("index"),
                                                                "dtype"_a = "object", "copy"_a = false);
}

}  // namespace

void keep_own_trading_date(py::handle feed_class) {
  if (own_trading_date) return;
  if (!PyType_Check(feed_class.ptr())) return;
  PyObject* fn =
      PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(feed_class.ptr())->tp_dict, "get_trading_date");
  // Only the compiled method itself (not a replacement made before this
  // module loaded) counts as the feed's own.
  if (!fn || !std::string_view(Py_TYPE(fn)->tp_name).ends_with("fast_function")) return;
  own_trading_date = py::reinterpret_borrow<py::object>(fn).release().ptr();
  own_feed_class = py::reinterpret_borrow<py::object>(feed_class).release().ptr();
}

namespace {

py::object get_price_future(PyObject* const* a) {
  py::handle symbol_list = a[0], start_date = a[1], end_date = a[2], fre_step = a[3], skip_paused = a[5],
             fq = a[6], bar_count = a[7], is_panel = a[8];
  py::object fields = py::reinterpret_borrow<py::object>(a[4]);
  bool calendar = false;
  if (truth(fields) && PyList_Check(fields.ptr()) &&
      fields.attr("__contains__")("calendar_date").cast<bool>()) {
    calendar = true;
    py::list kept;
    for (py::handle f : fields)
      if (!same_text(f, "calendar_date")) kept.append(f);
    fields = kept;
  }
  py::list codes;
  bool is_list = false;
  if (PyUnicode_Check(symbol_list.ptr())) {
    codes.append(symbol_list);
  } else if (PyList_Check(symbol_list.ptr())) {
    codes = py::reinterpret_borrow<py::list>(symbol_list);
    is_list = true;
  } else {
    invalid("Unknown symbol_list type: {}", symbol_list);
  }
  py::object fre = fre_step[py::int_(-1)];
  if (!same_text(fre, "d") && !same_text(fre, "m")) invalid("Unsupported fre_step: {}", fre_step);
  py::object start = bound(start_date, "start_date");
  py::object end = bound(end_date, "end_date");
  {
    py::object head =
        fre_step[py::reinterpret_steal<py::object>(PySlice_New(Py_None, py::int_(-1).ptr(), Py_None))];
    PyObject* count = PyNumber_Long(head.ptr());
    if (!count) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      invalid("Unsupported fre_step: {}", fre_step);
    }
    const int positive = PyObject_RichCompareBool(count, py::int_(0).ptr(), Py_GT);
    Py_DECREF(count);
    if (positive < 0) throw py::error_already_set();
    if (!positive) invalid("Unsupported fre_step: {}", fre_step);
  }
  py::object standard = global(same_text(fre, "d") ? "FUTURES_DAILY_FIELDS" : "FUTURES_MINUTE_FIELDS");
  py::object proxy = global("data_proxy");
  py::dict out;
  bool halving = PyUnicode_Check(fq.ptr()) && same_text(fq, "pre");
  for (py::handle code : codes) {
    py::object instrument = proxy.attr("instruments")(code);
    if (instrument.is_none()) invalid("Unknown symbol_list: {}", code);
    if (fields.is_none()) {
      fields = standard;
    } else if (PyList_Check(fields.ptr())) {
      py::object diff = py::reinterpret_steal<py::object>(PySet_New(fields.ptr()))
                            .attr("__sub__")(py::reinterpret_steal<py::object>(PySet_New(standard.ptr())));
      if (py::len(diff)) invalid("Unknown fields: {}", py::list(diff));
      if (py::len(fields) == 0) {
        PyErr_SetObject(global("QZInvalidArgument").ptr(), py::str("fields can not be empty").ptr());
        throw py::error_already_set();
      }
      py::list prefixed;
      prefixed.append("trade_date");
      for (py::handle f : fields)
        if (!same_text(f, "trade_date")) prefixed.append(f);
      fields = prefixed;
    }
    py::object frame = proxy.attr("_data_source")
                           .attr("history_window")(instrument.attr("order_book_id"), end, bar_count, fre_step,
                                                   fields, skip_paused, fq, start);
    if (halving) {
      py::object exchange = instrument.attr("exchange");
      bool listed = false;
      for (const char* name : kHalvedExchanges) listed = listed || same_text(exchange, name);
      if (listed) halve(frame, fields);
    }
    if (calendar) add_calendar_date(frame);
    frame.attr("__delitem__")("trade_date");
    out[code] = frame;
  }
  if (!is_list) return out[codes[0]];
  if (truth(is_panel)) return global("pd_Panel").attr("from_dict")(out, "orient"_a = "minor");
  return out;
}

py::object get_price_stock(PyObject* const* a) {
  py::handle inst_id_list = a[0], start_date = a[1], end_date = a[2], fre_step = a[3], fields = a[4],
             bar_count = a[5], fq = a[6];
  py::list codes;
  if (PyUnicode_Check(inst_id_list.ptr()))
    codes.append(inst_id_list);
  else if (PyList_Check(inst_id_list.ptr()))
    codes = py::reinterpret_borrow<py::list>(inst_id_list);
  else
    invalid("Unknown inst_id_list type: {}", inst_id_list);
  if (fields.is_none()) invalid("Unknown fields: {}", fields);
  py::object start = bound(start_date, "start_date");
  py::object end = bound(end_date, "end_date");
  py::object history = global("data_proxy").attr("_data_source").attr("history_window");
  py::dict out;
  for (py::handle code : codes) out[code] = history(code, end, bar_count, fre_step, fields, false, fq, start);
  return out;
}

}  // namespace

py::object make_get_price_future() {
  return fastfn::function({"get_price_future", "", kModule},
                          {"symbol_list", "start_date", "end_date", "fre_step", opt("fields", py::none()),
                           opt("skip_paused", py::bool_(false)), opt("fq", py::none()),
                           opt("bar_count", py::int_(0)), opt("is_panel", py::int_(0))},
                          [](PyObject* const* a) { return get_price_future(a); });
}

py::object make_get_price_stock() {
  return fastfn::function(
      {"get_price_stock", "", kModule},
      {"inst_id_list", "start_date", "end_date", opt("fre_step", py::str("1d")), opt("fields", py::none()),
       opt("bar_count", py::int_(0)), opt("fq", py::str("pre"))},
      [](PyObject* const* a) { return get_price_stock(a); });
}

}  // namespace zx::inquiry_desk
