// Shared by the read and write halves of feather_frame.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/errors.hpp"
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
  py::object p = py::module_::import("os").attr("fsencode")(obj);
  return p.cast<std::string>();
}

[[noreturn]] inline void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace zx::feather_frame::detail
