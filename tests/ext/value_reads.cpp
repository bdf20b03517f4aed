// Test-only module for the benchmarks: the floor of the measure batch, the
// time merely to read value lists of (date, value) tuples into an array of
// dates (their texts, read in place) and an array of values, list by list,
// with the checks any reader makes (a 2-tuple, a str date, a float or int
// value).  Nothing is computed from what is read.
#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// Reads every list of `lists` as above; gives the number of days read (the
// arrays are kept until the last list so that no read can be left out).
py::int_ read_value_lists(py::handle lists) {
  if (!PyList_Check(lists.ptr())) throw py::type_error("a list of value lists");
  std::vector<std::string_view> dates;
  std::vector<double> values;
  std::size_t days = 0;
  double checksum = 0.0;
  for (py::handle list : lists) {
    if (!PyList_Check(list.ptr())) throw py::type_error("a value list is a list");
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    dates.resize(static_cast<std::size_t>(n));
    values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list.ptr(), i);
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2)
        throw py::type_error("a (date, value) tuple");
      PyObject* date = PyTuple_GET_ITEM(item, 0);
      PyObject* value = PyTuple_GET_ITEM(item, 1);
      if (!PyUnicode_CheckExact(date) || !PyUnicode_IS_COMPACT_ASCII(date))
        throw py::type_error("a date text");
      dates[static_cast<std::size_t>(i)] =
          std::string_view(static_cast<const char*>(PyUnicode_DATA(date)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(date)));
      double v;
      if (PyFloat_CheckExact(value)) {
        v = PyFloat_AS_DOUBLE(value);
      } else {
        v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      }
      values[static_cast<std::size_t>(i)] = v;
    }
    days += static_cast<std::size_t>(n);
    if (n) checksum += values.back() + static_cast<double>(dates.back().size());
  }
  // the checksum keeps the reads from being optimised away
  return py::int_(days + (checksum != checksum ? 1 : 0));
}

}  // namespace

PYBIND11_MODULE(value_reads, m) {
  m.def("read_value_lists", &read_value_lists, py::arg("lists"),
        "Reads each (date, value) list into arrays of dates and values; returns the days read.");
}
