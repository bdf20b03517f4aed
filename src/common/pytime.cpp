/*
 * Turns Python time values into int64 nanoseconds since 1970 and back. to_ns() tells the accepted
 * kinds apart and to_yyyymmdd() builds on it, while from_yyyymmdd() reads text. Calendar fields go
 * through checked(), which raises pandas' OutOfBoundsDatetime when the result does not fit. Aware
 * times are brought to UTC and naive ones are taken as they stand.
 */
#include "common/pytime.hpp"

#include <datetime.h>

#include <cstdio>

#include "common/errors.hpp"
#include "common/pyvalue.hpp"
#include "core/time/civil.hpp"

namespace zx::pytime {

namespace {

// datetime.h keeps its C API pointer in a per-file static.
void ensure_datetime_api() {
  // The datetime macros read through this pointer, which is null until the import, so functions
  // here that use them call this first.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// Looked up once. The reference is released on purpose, so no destructor touches Python after the
// interpreter has ended.
py::handle timestamp_class() {
  static py::handle cls = py::object(py::module_::import("pandas").attr("Timestamp")).release();
  return cls;
}

// pandas' own error for a time datetime64[ns] cannot hold, in its words.
[[noreturn]] void out_of_bounds(const std::string& text) {
  errors::raise(py::module_::import("pandas.errors").attr("OutOfBoundsDatetime"),
                "Out of bounds nanosecond timestamp" + text);
}

[[noreturn]] void out_of_bounds(const civil::date_time& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ": %d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  out_of_bounds(std::string(buf));
}

// The kind's name as type(value).__name__ gives it, whatever it holds.
[[noreturn]] void not_a_time(py::handle value) {
  py::object kind = py::type::of(value).attr("__name__");
  errors::raise_text(PyExc_TypeError,
                     pyvalue::concat("时间应为 datetime、date、Timestamp、datetime64 或 int 类型, 收到的是 ",
                                     pyvalue::str_of(kind)));
}

// The object must already be known to be a datetime, as the macros do not check. Its tzinfo is
// ignored here; the caller passes the offset to checked().
civil::date_time datetime_fields(PyObject* o) {
  return {PyDateTime_GET_YEAR(o),
          static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
          static_cast<unsigned>(PyDateTime_GET_DAY(o)),
          static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(o)),
          static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(o)),
          static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(o)),
          PyDateTime_DATE_GET_MICROSECOND(o) * 1000LL};
}

std::int64_t checked(const civil::date_time& t, std::int64_t minus_seconds = 0) {
  if (auto ns = civil::to_ns_checked(t, minus_seconds)) return *ns;
  out_of_bounds(t);
}

}  // namespace

// The order of the tests matters. bool is a kind of int, Timestamp a kind of datetime, and
// datetime a kind of date, so the narrower type comes first; a Timestamp read as a plain datetime
// would lose its nanoseconds.
std::int64_t to_ns(py::handle value) {
  ensure_datetime_api();
  PyObject* o = value.ptr();
  if (PyBool_Check(o)) not_a_time(value);
  // An int is taken as nanoseconds already.
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a valid value, so only a pending error tells failure apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The number's own digits (an int subclass's __str__ is not asked).
    if (overflow) out_of_bounds(" " + std::string(py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(o))));
    return v;
  }
  // A naive plain datetime has no offset to ask for (a subclass might
  // answer utcoffset() its own way, so only the exact type).
  if (PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None)
    return checked(datetime_fields(o), 0);
  if (py::isinstance(value, timestamp_class())) {
    py::object ts = py::reinterpret_borrow<py::object>(value);
    if (!ts.attr("tzinfo").is_none()) ts = ts.attr("tz_convert")("UTC");
    return pyvalue::int64(ts.attr("value"));
  }
  if (PyDateTime_Check(o)) {
    std::int64_t offset = 0;
    py::object off = value.attr("utcoffset")();
    // The offset is taken off to reach UTC: 09:30 at +08:00 has offset 28800 and becomes 01:30.
    if (!off.is_none()) offset = static_cast<std::int64_t>(off.attr("total_seconds")().cast<double>());
    return checked(datetime_fields(o), offset);
  }
  if (PyDate_Check(o)) {
    return checked({PyDateTime_GET_YEAR(o), static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
                    static_cast<unsigned>(PyDateTime_GET_DAY(o)), 0, 0, 0, 0});
  }
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance(value, np.attr("datetime64"))) {
    // Through pandas, which refuses what numpy's own unit change would wrap.
    return pyvalue::int64(timestamp_class()(value).attr("value"));
  }
  not_a_time(value);
}

py::object to_timestamp(std::int64_t ns) { return timestamp_class()(ns); }

py::object to_datetime(std::int64_t ns) {
  ensure_datetime_api();
  const civil::date_time t = civil::from_ns(ns);
  // datetime stops at microseconds, so the rest is cut: 123456789 ns gives 123456.
  PyObject* o = PyDateTime_FromDateAndTime(t.year, static_cast<int>(t.month), static_cast<int>(t.day),
                                           static_cast<int>(t.hour), static_cast<int>(t.minute),
                                           static_cast<int>(t.second), static_cast<int>(t.nanosecond / 1000));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object to_date(std::int64_t ns) {
  ensure_datetime_api();
  // Days are floored so that times before 1970 fall on the right date: -1 ns belongs to
  // 1969-12-31, where plain division would give 1970-01-01.
  const civil::ymd d = civil::civil_from_days(civil::floor_days(ns));
  PyObject* o = PyDate_FromDate(d.year, static_cast<int>(d.month), static_cast<int>(d.day));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// For an aware time this is the UTC day: 2024-01-02 07:00 at +08:00 gives 20240101.
std::string to_yyyymmdd(py::handle value) { return civil::format_yyyymmdd(to_ns(value)); }

std::int64_t from_yyyymmdd(const std::string& text) {
  auto d = civil::parse_yyyymmdd_date(text);
  // The wording is that of Python's strptime.
  if (!d) errors::raise(PyExc_ValueError, "time data '" + text + "' does not match format '%Y%m%d'");
  // Midnight of the day. A real date can still be out of range: 30000101 parses, but lies past the
  // year 2262, where int64 nanoseconds end.
  return checked({d->year, d->month, d->day, 0, 0, 0, 0});
}

}  // namespace zx::pytime
