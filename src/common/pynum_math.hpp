// The host's tests and rounding for pynum::number, found by the templates of
// src/core through argument-dependent lookup: what math.isnan, math.isinf,
// abs() and round() do to the held object.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "common/pynum.hpp"

namespace zx::pynum {

// x != x, with no identity shortcut: true for a float NaN, a Decimal NaN.
inline bool is_nan(const number& n) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(n.v.ptr(), n.v.ptr(), Py_NE));
  return detail::checked_bool(r ? PyObject_IsTrue(r.ptr()) : -1);
}

// Whole numbers always are; anything else is judged by its float value.
inline bool is_finite(const number& n) {
  if (PyLong_Check(n.v.ptr())) return true;
  double d = PyFloat_AsDouble(n.v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return std::isfinite(d);
}

inline number abs_value(const number& n) { return detail::checked(PyNumber_Absolute(n.v.ptr())); }

// round(x): the nearest whole number, halves to the even neighbour, as an int.
inline number round_even(const number& n) {
  return number(py::module_::import("builtins").attr("round")(n.v));
}

inline number nan_like(const number&) { return number(py::float_(std::numeric_limits<double>::quiet_NaN())); }

}  // namespace zx::pynum
