// Functions written against the C API (METH_FASTCALL | METH_KEYWORDS), to be
// put on classes through namedfn::make: the argument binding a Python `def`
// does, with Python's own TypeError texts, and the bodies' C++ errors turned
// back into the pending Python error.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zx::fastargs {

namespace py = pybind11;

// Binds the vectorcall arguments to the parameters `names` (positional or
// keyword, in order); the first `required` have no default.  out[i] is a
// borrowed reference, or nullptr where a defaulted parameter was not given.
// Returns false with TypeError set, as Python would word it ("f() missing 1
// required positional argument: 'x'", "... got an unexpected keyword
// argument 'y'", ...).
bool bind(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::initializer_list<const char*> names, int required, PyObject** out);

// Runs body() (returning py::object), handing pybind11 and C++ errors back as
// the pending Python error: the vectorcall protocol's nullptr.
template <typename F>
PyObject* guard(F&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace zx::fastargs
