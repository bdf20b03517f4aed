// Raw look-up of a global of the extension module (see modattr.hpp), for hot
// paths written against the C API: one dict look-up, no pybind11 objects.
#pragma once

#include <Python.h>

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

}  // namespace zx::modattr
