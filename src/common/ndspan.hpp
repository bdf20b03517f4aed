// numpy buffers as C++ spans, without copies, for the loops in src/core.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/errors.hpp"

namespace zx::ndspan {

namespace py = pybind11;

namespace detail {
inline void check_layout(const py::array& a, py::ssize_t itemsize) {
  if (a.ndim() != 1) errors::raise(PyExc_ValueError, "a one-dimensional array is needed");
  if (a.itemsize() != itemsize || (a.size() > 1 && a.strides(0) != itemsize))
    errors::raise(PyExc_ValueError, "a contiguous array is needed");
}
}  // namespace detail

// The array's own memory as a span of T.  The dtype must be exactly T (for
// int64 also datetime64[ns] and timedelta64[ns], whose buffers are int64), the
// array one-dimensional and contiguous; otherwise TypeError / ValueError.  The
// span lives as long as the array object does: keep the array alive.
template <typename T>
std::span<const T> view(const py::array& a) {
  const py::dtype dt = a.dtype();
  bool ok = dt.is(py::dtype::of<T>()) || dt.equal(py::dtype::of<T>());
  if (!ok && std::is_same_v<T, std::int64_t>) {
    const char k = dt.kind();
    ok = (k == 'M' || k == 'm') && dt.itemsize() == 8 && py::str(py::handle(dt)).cast<std::string>().find("[ns]") != std::string::npos;
  }
  if (!ok) errors::raise(PyExc_TypeError, "array of dtype " + py::str(py::handle(dt)).cast<std::string>() + " where " +
                                              py::str(py::handle(py::dtype::of<T>())).cast<std::string>() + " is needed");
  detail::check_layout(a, sizeof(T));
  return {static_cast<const T*>(a.data()), static_cast<std::size_t>(a.size())};
}

template <typename T>
std::span<T> mutable_view(py::array& a) {
  auto s = view<T>(a);
  if (!a.writeable()) errors::raise(PyExc_ValueError, "the array is read-only");
  return {const_cast<T*>(s.data()), s.size()};
}

// A new one-dimensional array of n elements whose memory the caller fills.
template <typename T>
py::array_t<T> empty(std::size_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n));
}

}  // namespace zx::ndspan
