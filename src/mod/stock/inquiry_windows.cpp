// get_wek_interval, get_mon_interval, get_yea_interval: calendar windows
// counted back from a "%Y%m%d" day, made in src/core.
#include <pybind11/pybind11.h>

#include <string>

#include "common/fastfn.hpp"
#include "core/research/windows.hpp"
#include "mod/stock/inquiry_desk.hpp"

namespace zx::inquiry_desk {

namespace {

// dtstr[:8] read as strptime reads it; the errors Python's own code raises.
std::int64_t reference_day(py::handle dtstr) {
  // A value that is not a str is still sliced first, as Python evaluates dtstr[:8] before strptime
  // sees it. An object that cannot be sliced therefore raises its own error, and one that can gets
  // a TypeError naming the type of the slice.
  if (!PyUnicode_Check(dtstr.ptr())) {
    py::object head = py::reinterpret_steal<py::object>(
        PyObject_GetItem(dtstr.ptr(), py::slice(py::none(), py::int_(8), py::none()).ptr()));
    if (!head) throw py::error_already_set();
    throw py::type_error(std::string("strptime() argument 1 must be str, not ") +
                         Py_TYPE(head.ptr())->tp_name);
  }
  // The first eight characters (code points, not bytes).
  py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(dtstr.ptr(), 0, 8));
  if (!head) throw py::error_already_set();
  const std::string cut = head.cast<std::string>();
  // Anything after the eighth character is dropped before parsing, so "20240131 15:00" is read as
  // "20240131".
  const research::parsed_day d = research::parse_reference_day(cut);
  if (!d.day) throw py::value_error(d.error);
  return *d.day;
}

// Takes int and its subclasses, so True counts as 1, while a float such as 3.0 is refused with a
// TypeError.
std::int64_t window_count(py::handle n) {
  if (!PyLong_Check(n.ptr())) {
    throw py::type_error(std::string("'") + Py_TYPE(n.ptr())->tp_name +
                         "' object cannot be interpreted as an integer");
  }
  const long long v = PyLong_AsLongLong(n.ptr());
  // -1 is both a legal count and the error mark, so only a pending exception tells them apart. An
  // int too large for 64 bits leaves an OverflowError here.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

// The date is checked before the count, so a call with both wrong reports the date.
py::object interval(int span, py::handle dtstr, py::handle n) {
  const std::int64_t day = reference_day(dtstr);
  const std::int64_t count = window_count(n);
  auto ws = research::windows(static_cast<research::span>(span), day, count);
  if (!ws) throw py::value_error("date value out of range");
  py::list out(ws->size());
  for (std::size_t k = 0; k < ws->size(); ++k) {
    const research::window& w = (*ws)[k];
    // The third item is the difference of the two day numbers: first day 100 and last day 106 give
    // 6, not 7.
    out[k] = py::make_tuple(research::format_start(w.first_day), research::format_end(w.last_day),
                            py::int_(w.last_day - w.first_day));
  }
  return out;
}

py::object make_get_wek_interval() {
  return fastfn::function({"get_wek_interval", "", kModule}, {"dtstr", "n"}, [](PyObject* const* a) {
    return interval(static_cast<int>(research::span::week), a[0], a[1]);
  });
}

py::object make_get_mon_interval() {
  return fastfn::function({"get_mon_interval", "", kModule}, {"dtstr", "n"}, [](PyObject* const* a) {
    return interval(static_cast<int>(research::span::month), a[0], a[1]);
  });
}

py::object make_get_yea_interval() {
  return fastfn::function({"get_yea_interval", "", kModule}, {"dtstr", "n"}, [](PyObject* const* a) {
    return interval(static_cast<int>(research::span::year), a[0], a[1]);
  });
}

}  // namespace zx::inquiry_desk
