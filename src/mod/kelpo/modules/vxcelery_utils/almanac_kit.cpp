// Market trading-day calendars for the measures and for scripts.  Every
// market reads the one research calendar, memoised per argument form and
// handed out as a copy (copy_val); the walks over the day texts and the
// searches over the calendar's times run in src/core.
#include <datetime.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/ndspan.hpp"
#include "common/pytime.hpp"
#include "common/pyvalue.hpp"
#include "core/almanac/day_walks.hpp"
#include "core/almanac/dividers.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

namespace al = zx::almanac;

// Looks datetime up through the module attribute set at import, so the class is resolved on each
// call and not held here.
py::object now() { return modattr::get("datetime").attr("datetime").attr("now")(); }

// myTime, or the wall clock when it is missing or tests false.
py::object or_now(const py::object& t) { return py::bool_(t) ? t : now(); }

// The time of day is dropped: 2024-01-05 14:30 gives "20240105". With four-digit years the texts
// have a fixed width, so their text order is also date order, which the searches by day text rely
// on.
py::object day_text(const py::object& t) { return t.attr("strftime")("%Y%m%d"); }

// A day text's bytes for comparing in src/core (order kept, a lone
// surrogate included).
std::string_view utf8(py::handle s, std::vector<py::object>& keep) {
  // One element that is not a str refuses the whole day list with a TypeError naming its type.
  if (!PyUnicode_Check(s.ptr()))
    errors::raise(PyExc_TypeError, std::string("交易日应为 str 类型, 收到的是 ") + Py_TYPE(s.ptr())->tp_name);
  return pyvalue::ordered_utf8(s, keep);
}

// The day list as text views over its own str objects (kept alive here).
struct day_list {
  // For a list or tuple this is the caller's own object, not a copy, so it must not change size
  // while items are read from it.
  py::object seq;
  // Must live as long as the views, because a view may point into an object held here.
  std::vector<py::object> keep;
  std::vector<std::string_view> views;

  // Position i in views stands for item i of seq, which is how a result from src/core leads back
  // to a Python object. An argument that cannot be iterated raises TypeError with the message
  // below.
  explicit day_list(const py::object& days) {
    PyObject* fast = PySequence_Fast(days.ptr(), "交易日列表不是序列");
    if (!fast) throw py::error_already_set();
    seq = py::reinterpret_steal<py::object>(fast);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    views.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) views.push_back(utf8(items[i], keep));
  }
  // Encodes a probe by the same rule as the days, so the two compare correctly, and ties its bytes
  // to this object's lifetime.
  std::string_view text(py::handle s) { return utf8(s, keep); }
  // Returns a borrowed reference without a range check; i has to be a position in views.
  py::handle item(std::int64_t i) const { return PySequence_Fast_ITEMS(seq.ptr())[i]; }
};

// The range is half open, so begin equal to end gives an empty list. The result holds the
// calendar's own str objects, not new texts built from the views.
py::list texts_of(const day_list& days, const al::walk_result& r, std::initializer_list<py::handle> probes) {
  py::list out;
  for (std::size_t i = r.range.begin; i < r.range.end; ++i) {
    const std::int64_t src = r.line.source(i);
    if (src != al::day_line::added) {
      out.append(days.item(src));
      continue;
    }
    // never reached for these walks; kept exact all the same
    for (py::handle p : probes) {
      out.append(p);
      break;
    }
  }
  return out;
}

// Goes through the module attribute and so through the memo and copy wrappers put on at import.
py::object all_trade_days(const py::object& market) { return modattr::get("getAllTradeDays")(market); }

// ---- day tests ------------------------------------------------------------

bool judge_trade_day(py::object myTime, py::object market) {
  // Membership is tested on the day text alone, so any hour of a trading day counts.
  py::object s = day_text(or_now(myTime));
  py::object days = all_trade_days(market);
  // The answer has three values: 1 found, 0 absent, and -1 with a Python error set, which must be
  // thrown before the result is read as a bool.
  const int found = PySequence_Contains(days.ptr(), s.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The clock is read once and the same t goes to both tests, so they cannot fall on different days
// around midnight. There is no upper limit: on a trading day 09:29 gives 929 and false, 09:30
// gives 930 and true, and 20:00 is still true.
bool is_market_open(py::object myTime, py::object market) {
  py::object t = or_now(myTime);
  if (!py::bool_(modattr::get("judgeTradeDay")(t, market))) return false;
  // int(t.strftime("%H%M")) >= 930
  return !pyvalue::less(py::int_(t.attr("strftime")("%H%M")), py::int_(930));
}

// ---- neighbours by time -----------------------------------------------------

py::handle pandas_class(const char* name) {
  // The reference is released into a static handle and kept for the life of the process, so no
  // static destructor touches Python after the interpreter has shut down.
  static py::handle pd = py::module_::import("pandas").release();
  return py::object(pd.attr(name)).release();
}

// Nanoseconds of a naive date-time, the one kind searched here; the index
// itself decides every other kind (and refuses what it cannot compare).
std::optional<std::int64_t> naive_ns(const py::object& t) {
  // A plain date or a text has no value here and takes the index's own searchsorted.
  if (!PyDateTime_Check(t.ptr())) return std::nullopt;
  if (!t.attr("tzinfo").is_none()) return std::nullopt;
  static py::handle timestamp = pandas_class("Timestamp");
  // Timestamp is a datetime subclass, but its value also carries the nanoseconds that the datetime
  // fields, which stop at microseconds, would lose.
  if (py::isinstance(t, timestamp)) return pyvalue::int64(t.attr("value"));
  return pytime::to_ns(t);
}

// In a sorted index, left counts the entries before t and right counts those at or before t. The
// two differ only when t equals an entry, and that decides whether a neighbour search can return t
// itself.
std::int64_t insertion_point(const py::object& index, const py::object& t, bool right) {
  static py::handle datetime_index = pandas_class("DatetimeIndex");
  if (auto key = naive_ns(t); key && py::isinstance(index, datetime_index) && index.attr("tz").is_none()) {
    // This local owns the array that the view below reads, so it has to stay in scope until the
    // search is done.
    py::array stamps = index.attr("asi8");
    auto v = ndspan::view<std::int64_t>(stamps);
    const al::strided<std::int64_t> s{reinterpret_cast<const char*>(v.data()), sizeof(std::int64_t),
                                      static_cast<std::int64_t>(v.size())};
    return right ? al::search_right(s, *key) : al::search_left(s, *key);
  }
  py::object p =
      right ? index.attr("searchsorted")(t, py::arg("side") = "right") : index.attr("searchsorted")(t);
  return pyvalue::int64(p);  // an index that answers no integer: operator.index's TypeError
}

// Gives the last entry strictly before t. With entries at midnight on the 8th and 9th, 10:00 on
// the 9th has insertion point 2 and yields the 9th, while midnight on the 9th has point 1 and
// yields the 8th.
py::object prev_trade_day(py::object myTime, py::object market) {
  py::object t = or_now(myTime);
  py::object index = modattr::get("getRawTradeDays")(market);
  // A time at or before the first entry gives 0, which is kept at 0 below: -1 would wrap round to
  // the last entry.
  const std::int64_t p = insertion_point(index, t, false);
  return index[py::int_(p > 0 ? p - 1 : 0)];
}

// Gives the first entry strictly after t: an entry equal to t is passed over, since the search is
// on the right side.
py::object next_trade_day(py::object myTime, py::object market) {
  py::object t = or_now(myTime);
  py::object index = modattr::get("getRawTradeDays")(market);
  return index[py::int_(insertion_point(index, t, true))];  // past the end: the index's IndexError
}

// ---- look-ups by day text -----------------------------------------------------

py::object last_trade_day(py::object myTime, py::object market) {
  // Works on day texts and returns a str, where prev_trade_day compares times and returns an index
  // entry.
  py::object s = day_text(or_now(myTime));
  day_list days(all_trade_days(market));
  // No value means the walk found no day, reported as the IndexError a Python list would raise.
  auto i = al::last_trade_day(days.views, days.text(s));
  if (!i) errors::raise(PyExc_IndexError, "list index out of range");
  // Takes its own reference, because days drops the list when the function returns.
  return py::reinterpret_borrow<py::object>(days.item(*i));
}

// Unlike the functions above, a missing start or end is not replaced by the clock; None fails at
// strftime.
py::list date_range(py::object startTime, py::object endTime, py::object market) {
  day_list days(all_trade_days(market));
  py::object s = day_text(startTime);
  py::object e = day_text(endTime);
  return texts_of(days, al::date_range(days.views, days.text(s), days.text(e)), {s, e});
}

py::list date_count(py::object startTime, py::object count, py::object market) {
  day_list days(all_trade_days(market));
  py::object s = day_text(startTime);
  py::int_ zero(0);
  // the comparisons come first, as written: an incomparable count fails there
  (void)py::bool_(count < zero);
  (void)py::bool_(count > zero);
  // Accepts only integers and objects with __index__: 2.5 passes the comparisons above but raises
  // TypeError here.
  PyObject* index = PyNumber_Index(count.ptr());
  if (!index) throw py::error_already_set();
  const Py_ssize_t n = PyNumber_AsSsize_t(index, nullptr);  // clamps huge counts
  Py_DECREF(index);
  // -1 is also a valid count, so only a pending Python error marks a failure.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return texts_of(days, al::date_count(days.views, days.text(s), n), {s});
}

}  // namespace

ZX_PYMODULE(almanac_kit, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  // Fills this file's PyDateTimeAPI pointer, which PyDateTime_Check in naive_ns needs before its
  // first use.
  PyDateTime_IMPORT;
  // The import macro returns nothing; a null pointer is its only sign of failure.
  if (!PyDateTimeAPI) throw py::error_already_set();

  m.attr("datetime") = py::module_::import("datetime");
  py::object lru_cache = modattr::bring("cachetools.func", "lru_cache");
  py::object copy_val = modattr::bring("zantrix.mod.kelpo.utils.shim_kit", "copy_val");
  py::object source = modattr::bring("zantrix.mod.kelpo.research.inquiry_desk", "get_all_trade_days");

  // Seven keys share one source function. A market outside the table raises KeyError at the
  // look-up.
  py::dict table;
  table[py::none()] = source;
  for (const char* market : {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"})
    table[py::str(market)] = source;
  // The table is read only on a memo miss, so replacing an entry later does not affect a market
  // whose result is already held.
  m.attr("Market_Calendar_API") = table;
  // One memo each: a memo decorator holds its own cache.
  const std::size_t memo_size = py::len(table);

  // Runs only when the memo has no entry for the call.
  py::cpp_function raw([](py::object market) { return modattr::get("Market_Calendar_API")[market](); },
                       py::name("getRawTradeDays"), py::scope(m), py::arg("market") = "A",
                       "获取所有交易日,DatetimeIndex");
  const std::string module_name = py::str(m.attr("__name__"));
  auto face = [&](py::cpp_function& fn, const char* name) {  // the memo wraps a Python-faced function
    return pyfront::front(fn, {name, "", module_name.c_str()});
  };
  // The copy wraps the memo and not the other way round; otherwise callers would share the cached
  // object, and a change by one would reach the others.
  m.attr("getRawTradeDays") = copy_val(lru_cache(py::arg("maxsize") = memo_size)(face(raw, "getRawTradeDays")));

  m.def("prev_trade_day", &prev_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的前一个交易日期");
  m.def("next_trade_day", &next_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的下一个交易日期");

  // Reads the source itself and not getRawTradeDays, so the two memos fill independently, each
  // with its own call to the source.
  py::cpp_function all(
      [](py::object market) {
        py::object index = modattr::get("Market_Calendar_API")[market]();
        return py::list(index.attr("strftime")("%Y%m%d"));
      },
      py::name("getAllTradeDays"), py::scope(m), py::arg("market") = "A", "获取所有交易日,str形式");
  m.attr("getAllTradeDays") = copy_val(lru_cache(py::arg("maxsize") = memo_size)(face(all, "getAllTradeDays")));

  // isMarketOpen finds this function by its Python name, so a rename has to be made there too.
  m.def("judgeTradeDay", &judge_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "判断今天或者传入的日期是否为交易日");
  m.def("isMarketOpen", &is_market_open, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "判断当前时间是否在开盘之后");
  m.def("getLastTradeDay", &last_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的前一个交易日期");
  m.def("getDateRange", &date_range, py::arg("startTime"), py::arg("endTime"), py::arg("market") = "A",
        "获取开始和结束时间中的所有时间点");
  m.def("getDateCount", &date_count, py::arg("startTime"), py::arg("count"), py::arg("market") = "A");
  m.doc() =
      "各市场的交易日历。\n\n"
      "getAllTradeDays、getRawTradeDays 给出全部交易日；prev_trade_day、next_trade_day、getLastTradeDay 找相邻交易日，\n"
      "judgeTradeDay、isMarketOpen 判断交易日与开盘，getDateRange、getDateCount 取一段交易日。";
}
