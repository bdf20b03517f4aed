// The body of a C-API callable written with pybind11 objects: whatever C++
// throws leaves as the matching pending Python error and nullptr, so the
// caller sees the Python exception itself (never a binding library's text).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace zx::capi {

// body() returns a py::object; its reference is handed to the caller.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (pybind11::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace zx::capi
