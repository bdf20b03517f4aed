// The host's numbers for the templates of src/core: a held Python object
// whose operators are the host's own (int * int stays int, int / int is true
// division, Decimal stays Decimal), so records keep the kinds they were given.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zx::pynum {

namespace py = pybind11;

struct number {
  py::object v;

  number(py::object o) : v(std::move(o)) {}  // NOLINT: implicit on purpose
  explicit number(long i) : v(py::int_(i)) {}
};

namespace detail {
inline number checked(PyObject* r) {
  if (!r) throw py::error_already_set();
  return number(py::reinterpret_steal<py::object>(r));
}
inline bool checked_bool(int r) {
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
}  // namespace detail

inline number operator+(const number& a, const number& b) { return detail::checked(PyNumber_Add(a.v.ptr(), b.v.ptr())); }
inline number operator-(const number& a, const number& b) {
  return detail::checked(PyNumber_Subtract(a.v.ptr(), b.v.ptr()));
}
inline number operator*(const number& a, const number& b) {
  return detail::checked(PyNumber_Multiply(a.v.ptr(), b.v.ptr()));
}
inline number true_div(const number& a, const number& b) {
  return detail::checked(PyNumber_TrueDivide(a.v.ptr(), b.v.ptr()));
}
inline bool operator==(const number& a, const number& b) {
  return detail::checked_bool(PyObject_RichCompareBool(a.v.ptr(), b.v.ptr(), Py_EQ));
}
inline bool operator>(const number& a, const number& b) {
  return detail::checked_bool(PyObject_RichCompareBool(a.v.ptr(), b.v.ptr(), Py_GT));
}

}  // namespace zx::pynum
