// Names that a module takes from other modules at load are kept as
// attributes of the module and looked up there at each call, as a Python
// global is: replacing one on the module (a test's monkeypatch, a host hook)
// takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/fields.hpp"

namespace zx::modattr {

namespace py = pybind11;

// The extension module itself; set once at the top of its init function.
// One per extension module (this header's inline state is not shared across
// modules: symbols are hidden).
inline py::handle& self() {
  static py::handle module;
  return module;
}

// Its namespace (a module keeps one dict for its life), for global look-ups.
inline PyObject*& namespace_dict() {
  static PyObject* dict = nullptr;
  return dict;
}

inline void bind(py::module_& m) {
  self() = m;
  namespace_dict() = PyModule_GetDict(m.ptr());
}

inline py::object get(const char* name) { return self().attr(name); }

// cls.name() for a class method (or static method) of a plain class: the
// method's function called with the class directly, as the bound call would
// (no bound method made, no attribute walk).  Anything else - another
// metaclass, an instance, a plain function - goes through the full call.
inline py::object call_class_method(PyObject* cls, PyObject* name) {
  if (PyType_Check(cls) && Py_TYPE(cls) == &PyType_Type) {
    PyObject* d = zx::cpython::type_lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    const bool is_class = d && Py_TYPE(d) == &PyClassMethod_Type;
    if (is_class || (d && Py_TYPE(d) == &PyStaticMethod_Type)) {
      // The wrapped function of the last descriptor seen, held with it.
      static PyObject* seen = nullptr;
      static PyObject* func = nullptr;
      if (d != seen) {
        PyObject* f = PyObject_GetAttr(d, ZX_NAME("__func__"));
        if (!f) throw py::error_already_set();
        Py_XSETREF(func, f);
        Py_XSETREF(seen, Py_NewRef(d));
      }
      PyObject* fn = func;
      Py_INCREF(fn);  // the call may replace the cached pair
      PyObject* r = is_class ? PyObject_Vectorcall(fn, &cls, 1, nullptr) : PyObject_CallNoArgs(fn);
      Py_DECREF(fn);
      return fields::steal(r);
    }
  }
  return fields::steal(PyObject_CallMethodNoArgs(cls, name));
}

// The framework's current environment, through the module's own
// `Environment` (brought at load), asked afresh at each use.
inline py::object environment() {
  static PyObject* const name = fields::intern("Environment");
  PyObject* env_cls = PyDict_GetItemWithError(namespace_dict(), name);
  if (!env_cls) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return call_class_method(env_cls, ZX_NAME("get_instance"));
}

// The dotted path of module `name` in this module's own package, for a
// module that is imported under more than one package path.
inline std::string sibling(const char* name) {
  const std::string path = self().attr("__name__").cast<std::string>();
  return path.substr(0, path.rfind('.') + 1) + name;
}

// Import module.name now and keep it as the module attribute `as`.
inline py::object bring(const char* module, const char* name, const char* as = nullptr) {
  py::object value = py::module_::import(module).attr(name);
  self().attr(as ? as : name) = value;
  return value;
}

}  // namespace zx::modattr
