// Small helpers for module code written against the C API: owned results,
// attribute access by interned name, and entry points that hand a Python
// error to the caller as itself.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace zx::capi {

namespace py = pybind11;

// A new reference as an object; the pending error when null.
inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object get(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }
inline void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Runs f for a C-API entry point: its object as a new reference, or nullptr
// with the Python error set (a Python error passes as itself).
template <typename F>
PyObject* entry(F&& f) noexcept {
  try {
    return f().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Whether a caught error is an ordinary one (Exception); interrupts and exit
// requests are not.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

inline bool equals(py::handle a, PyObject* b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a PyMethodDef
// holds.
#define ZX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace zx::capi
