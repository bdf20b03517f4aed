// Instance fields by interned name, through the instance __dict__.
//
// ZX_NAME("_quantity") is an interned string made once at its first use (one
// per call site, so once per module) and kept for the life of the process.
// get/set go straight to the instance dict, as `self._quantity` finds it;
// a name the dict lacks falls back to the full attribute look-up, so class
// attributes still read and a missing field raises Python's own
// AttributeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zx::fields {

namespace py = pybind11;

inline PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

#define ZX_NAME(text)                                                \
  ([]() -> PyObject* {                                               \
    static PyObject* const zx_interned = ::zx::fields::intern(text); \
    return zx_interned;                                              \
  }())

// The instance dict (borrowed), or null when the object keeps none.
inline PyObject* dict_of(PyObject* self) {
  PyObject** dp = _PyObject_GetDictPtr(self);
  return dp ? *dp : nullptr;
}

// self.<name>: a new reference, or null with the error set.
inline PyObject* get(PyObject* self, PyObject* name) { return PyObject_GetAttr(self, name); }

// self.<name> = value: 0, or -1 with the error set.
inline int set(PyObject* self, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(self, name, value);
}

// The same, raising as pybind11 code expects.
inline py::object read(py::handle self, PyObject* name) {
  PyObject* v = get(self.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

inline void write(py::handle self, PyObject* name, py::handle value) {
  if (set(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Any attribute by interned name (a property, a method, another object's field).
inline py::object attr(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// A new reference from the C API, or the pending Python error.
inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The UTF-8 text of a str; a lone surrogate raises UnicodeEncodeError, as
// encoding it in Python does.
inline std::string text(py::handle str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace zx::fields
