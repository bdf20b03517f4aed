// Shared by the read and write halves of feather_frame.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/errors.hpp"
#include "common/pyvalue.hpp"
#include "core/feather/types.hpp"

namespace zx::feather_frame::detail {

namespace py = pybind11;

// Runs f, turning the library's exceptions into Python ones.
template <typename F>
auto translate(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const feather::unsupported& e) {
    errors::raise(PyExc_NotImplementedError, e.what());
  } catch (const feather::error& e) {
    errors::raise(PyExc_ValueError, e.what());
  } catch (const std::system_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
}

// A path argument as the file system's bytes, or nullopt when it is not a
// path (a file object, a buffer).
inline std::optional<std::string> path_of(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr()) && !py::hasattr(obj, "__fspath__"))
    return std::nullopt;
  return pyvalue::fs_path(obj);
}

// str(v) as UTF-8: a text UTF-8 cannot hold raises UnicodeEncodeError, as
// encoding it in Python would.
inline std::string str_of(py::handle v) { return std::string(pyvalue::utf8(py::str(v))); }

// A name of the file's metadata or a caller's column name as UTF-8, or
// nullopt when it is no str or holds a lone surrogate: no field of a file
// (UTF-8 by the format) has such a name.
inline std::optional<std::string> name_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<std::size_t>(n));
}

[[noreturn]] inline void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace zx::feather_frame::detail
