// Raw look-up of a global of the extension module (see modattr.hpp), for hot
// paths written against the C API: one dict look-up, no pybind11 objects.
#pragma once

#include <Python.h>

#include "common/fields.hpp"
#include "common/modattr.hpp"

namespace zx::modattr {

// Borrowed reference, or nullptr with NameError set, as Python reports a
// missing global.
inline PyObject* global(PyObject* name) {
  PyObject* dict = PyModule_GetDict(self().ptr());
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

// An interned name kept for the life of the process.
inline PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

// The global as a borrowed handle, raising NameError for pybind11 code.
inline py::handle global_ref(PyObject* name) {
  PyObject* v = global(name);
  if (!v) throw py::error_already_set();
  return v;
}

// GLOBAL.member (ORDER_STATUS.FILLED): one dict probe, then one attribute
// read by interned name.
inline py::object member(PyObject* global_name, PyObject* member_name) {
  return fields::attr(global_ref(global_name), member_name);
}

// Environment.get_instance(), through the module's global, afresh.
inline py::object current_environment() {
  return fields::steal(
      PyObject_CallMethodNoArgs(global_ref(ZX_NAME("Environment")).ptr(), ZX_NAME("get_instance")));
}

}  // namespace zx::modattr
