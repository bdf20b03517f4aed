// The host's numbers for the templates of src/core, computed natively where
// Python's own result is known bit for bit.
//
// A `fast` holds an exact int within +-2**53, an exact float, or any other
// object.  Between the first two, + - * / == > and the tests of pynum_math
// run on int64 / double exactly as CPython computes them (an int within
// 2**53 converts to a double exactly, so mixed arithmetic, comparisons and
// CPython's own int / int fast path give the same bits); results that would
// leave that range, a zero divisor, and every other kind (bool, Decimal,
// numpy scalars, int subclasses) go through the Python operators (pynum), so
// the kinds, the values and the errors are Python's.  Only results are boxed.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/pynum.hpp"
#include "common/pynum_math.hpp"

namespace zx::pynum {

class fast {
 public:
  enum class kind : std::uint8_t { integer, real, object };

  fast(py::handle h) { load(h); }         // NOLINT: implicit, as number's
  fast(const py::object& o) { load(o); }  // NOLINT
  explicit fast(long i) : kind_(kind::integer), i_(i) {}
  static fast real(double d) {
    fast f(0L);
    f.kind_ = kind::real;
    f.d_ = d;
    return f;
  }

  kind what() const noexcept { return kind_; }
  bool native() const noexcept { return kind_ != kind::object; }
  std::int64_t as_int() const noexcept { return i_; }
  double as_double() const noexcept { return kind_ == kind::integer ? static_cast<double>(i_) : d_; }

  // The Python object of the value (a new int or float where it is native).
  py::object object() const {
    switch (kind_) {
      case kind::integer:
        return py::reinterpret_steal<py::object>(checked(PyLong_FromLongLong(i_)));
      case kind::real:
        return py::reinterpret_steal<py::object>(checked(PyFloat_FromDouble(d_)));
      case kind::object:
        break;
    }
    return o_;
  }
  number boxed() const { return number(object()); }

  static constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  static bool in_range(std::int64_t v) noexcept { return v >= -kLimit && v <= kLimit; }

 private:
  static PyObject* checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return r;
  }
  void load(py::handle h) {
    PyObject* p = h.ptr();
    if (PyLong_CheckExact(p)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
      if (!overflow && in_range(v)) {
        kind_ = kind::integer;
        i_ = v;
        return;
      }
      PyErr_Clear();
    } else if (PyFloat_CheckExact(p)) {
      kind_ = kind::real;
      d_ = PyFloat_AS_DOUBLE(p);
      return;
    }
    kind_ = kind::object;
    o_ = py::reinterpret_borrow<py::object>(h);
  }

  kind kind_ = kind::object;
  std::int64_t i_ = 0;
  double d_ = 0.0;
  py::object o_;
};

namespace detail {

inline fast from_number(const number& n) { return fast(n.v); }
inline bool both_int(const fast& a, const fast& b) {
  return a.what() == fast::kind::integer && b.what() == fast::kind::integer;
}
inline bool both_native(const fast& a, const fast& b) { return a.native() && b.native(); }

// The result of int arithmetic, or the Python operator where it leaves the
// exact range.
template <class Slow>
fast int_result(bool overflow, std::int64_t r, Slow slow) {
  if (!overflow && fast::in_range(r)) return fast(static_cast<long>(r));
  return slow();
}

}  // namespace detail

inline fast operator+(const fast& a, const fast& b) {
  if (detail::both_int(a, b)) {
    std::int64_t r;
    const bool o = __builtin_add_overflow(a.as_int(), b.as_int(), &r);
    return detail::int_result(o, r, [&] { return detail::from_number(a.boxed() + b.boxed()); });
  }
  if (detail::both_native(a, b)) return fast::real(a.as_double() + b.as_double());
  return detail::from_number(a.boxed() + b.boxed());
}

inline fast operator-(const fast& a, const fast& b) {
  if (detail::both_int(a, b)) {
    std::int64_t r;
    const bool o = __builtin_sub_overflow(a.as_int(), b.as_int(), &r);
    return detail::int_result(o, r, [&] { return detail::from_number(a.boxed() - b.boxed()); });
  }
  if (detail::both_native(a, b)) return fast::real(a.as_double() - b.as_double());
  return detail::from_number(a.boxed() - b.boxed());
}

inline fast operator*(const fast& a, const fast& b) {
  if (detail::both_int(a, b)) {
    std::int64_t r;
    const bool o = __builtin_mul_overflow(a.as_int(), b.as_int(), &r);
    return detail::int_result(o, r, [&] { return detail::from_number(a.boxed() * b.boxed()); });
  }
  if (detail::both_native(a, b)) return fast::real(a.as_double() * b.as_double());
  return detail::from_number(a.boxed() * b.boxed());
}

// True division; a zero divisor raises Python's own ZeroDivisionError.
inline fast true_div(const fast& a, const fast& b) {
  if (detail::both_native(a, b) && b.as_double() != 0.0) return fast::real(a.as_double() / b.as_double());
  return detail::from_number(true_div(a.boxed(), b.boxed()));
}

inline bool operator==(const fast& a, const fast& b) {
  if (detail::both_int(a, b)) return a.as_int() == b.as_int();
  if (detail::both_native(a, b)) return a.as_double() == b.as_double();
  return a.boxed() == b.boxed();
}

inline bool operator>(const fast& a, const fast& b) {
  if (detail::both_int(a, b)) return a.as_int() > b.as_int();
  if (detail::both_native(a, b)) return a.as_double() > b.as_double();
  return a.boxed() > b.boxed();
}

inline bool is_nan(const fast& n) {
  if (n.native()) return std::isnan(n.as_double());
  return is_nan(n.boxed());
}

inline bool is_finite(const fast& n) {
  if (n.native()) return std::isfinite(n.as_double());
  return is_finite(n.boxed());
}

inline fast abs_value(const fast& n) {
  if (n.what() == fast::kind::integer)
    return fast(static_cast<long>(n.as_int() < 0 ? -n.as_int() : n.as_int()));
  if (n.what() == fast::kind::real) return fast::real(std::fabs(n.as_double()));
  return detail::from_number(abs_value(n.boxed()));
}

// round(x): an int is itself; a finite float within the exact range rounds
// half to even, as Python's round() does; anything else through round().
inline fast round_even(const fast& n) {
  if (n.what() == fast::kind::integer) return n;
  if (n.what() == fast::kind::real && std::fabs(n.as_double()) < 9.0e15) {
    return fast(static_cast<long>(std::nearbyint(n.as_double())));
  }
  return detail::from_number(round_even(n.boxed()));
}

inline fast nan_like(const fast&) { return fast::real(std::numeric_limits<double>::quiet_NaN()); }

}  // namespace zx::pynum
