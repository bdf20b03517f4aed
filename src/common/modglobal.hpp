// Raw look-up of a global of the extension module (see modattr.hpp), for hot
// paths written against the C API: one dict look-up, no pybind11 objects.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/fields.hpp"
#include "common/modattr.hpp"

namespace zx::modattr {

// Borrowed reference, or nullptr with NameError set, as Python reports a
// missing global.
inline PyObject* global(PyObject* name) {
  PyObject* dict = namespace_dict();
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

// The members of one module global (ORDER_STATUS.FILLED, ...), for a call
// site that needs several: the global is one dict probe at each call, and
// its members are read again only when the global is another object than
// last time (replaced by a monkeypatch or a host hook).  A function-local
// static per call site:
//   static modattr::members<2> side(ZX_NAME("SIDE"), {"BUY", "SELL"});
//   PyObject* const* m = side.get();  // borrowed, m[0] is SIDE.BUY
template <std::size_t N>
class members {
 public:
  members(PyObject* global_name, const char* const (&names)[N]) : global_(global_name) {
    for (std::size_t i = 0; i < N; ++i) names_[i] = fields::intern(names[i]);
  }
  members(const members&) = delete;
  members& operator=(const members&) = delete;

  PyObject* const* get() {
    PyObject* owner = global_ref(global_).ptr();
    if (owner != owner_) refresh(owner);
    return values_;
  }

 private:
  void refresh(PyObject* owner) {
    PyObject* fresh[N];
    for (std::size_t i = 0; i < N; ++i) {
      fresh[i] = PyObject_GetAttr(owner, names_[i]);
      if (!fresh[i]) {
        for (std::size_t j = 0; j < i; ++j) Py_DECREF(fresh[j]);
        throw py::error_already_set();
      }
    }
    // Kept for the life of the process (released when replaced).
    for (std::size_t i = 0; i < N; ++i) {
      Py_XDECREF(values_[i]);
      values_[i] = fresh[i];
    }
    Py_XDECREF(owner_);
    owner_ = Py_NewRef(owner);
  }

  PyObject* global_;
  PyObject* owner_ = nullptr;
  PyObject* names_[N];
  PyObject* values_[N] = {};
};

// Environment.get_instance(), through the module's global, afresh.
inline py::object current_environment() {
  return call_class_method(global_ref(ZX_NAME("Environment")).ptr(), ZX_NAME("get_instance"));
}

}  // namespace zx::modattr
