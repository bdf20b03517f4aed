/*
 * Makes Python callables from PyMethodDef records and binds their arguments. add_methods puts
 * method descriptors on a type, function makes a module-level builtin, and bind sorts raw
 * vectorcall arguments into slots, with surplus keywords going to an optional dict.
 */
#include "common/fastcall.hpp"

#include <cstring>

namespace zx::fastcall {

void add_methods(py::handle type, PyMethodDef* defs, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The descriptor keeps a pointer to the record, so defs must outlive the type.
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &defs[i]);
    if (!descr) throw py::error_already_set();
    const int rc = PyObject_SetAttrString(type.ptr(), defs[i].ml_name, descr);
    // Setting the attribute took its own reference, so this one is released whether or not that
    // succeeded.
    Py_DECREF(descr);
    if (rc < 0) throw py::error_already_set();
  }
}

py::object function(PyMethodDef* def, py::handle module) {
  py::object name = py::getattr(module, "__name__");
  // The function has no self, and def must outlive it because only its address is kept.
  PyObject* f = PyCFunction_NewEx(def, nullptr, name.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

bool bind(const char* fname, std::initializer_list<const char*> names, std::size_t required,
          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, PyObject** extra) {
  const std::size_t count = names.size();
  const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(static_cast<std::size_t>(nargs)));
  if (given > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given", fname, count,
                 given);
    return false;
  }
  // Null marks a slot not given, and an optional one may still be null on success.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < given ? args[i] : nullptr;
  if (extra) *extra = nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[given + static_cast<std::size_t>(k)];
    std::size_t i = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
      ++i;
    }
    // i equals count when no name matched, so the keyword is surplus.
    if (i < count) {
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names.begin()[i]);
        if (extra) Py_CLEAR(*extra);
        return false;
      }
      out[i] = value;
      continue;
    }
    if (!extra) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    // The dict is made at the first surplus keyword, so *extra stays null when there are none. On
    // success the caller owns it; the failure paths clear it.
    if (!*extra && !(*extra = PyDict_New())) return false;
    if (PyDict_SetItem(*extra, key, value) < 0) {
      Py_CLEAR(*extra);
      return false;
    }
  }
  // Stops at the first required slot still null, so the error names one parameter even if several
  // are missing.
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", fname, names.begin()[i]);
      if (extra) Py_CLEAR(*extra);
      return false;
    }
  }
  return true;
}

}  // namespace zx::fastcall
