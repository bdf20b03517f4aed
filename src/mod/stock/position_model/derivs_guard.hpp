// Which positions may take the direct paths: those whose class is exactly
// DerivsBook with the members it was built with.
#pragma once

#include <pybind11/pybind11.h>

#include "common/fields.hpp"

namespace zx::derivs {

namespace py = pybind11;

// Holds while an object's class is exactly the armed class with the
// members its classes had when armed.  A change of a class (or of a base)
// gives it a new version tag; the members are then compared once with those
// kept at arm(): the same objects again (a replacement undone, as a test's
// monkeypatch does) and the new tag is taken, else it is remembered as a
// changed class, which goes through its members.
class exact_class {
 public:
  void arm(py::handle cls) {
    type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Kept for the life of the process (never released: a static).
    mro_ = Py_NewRef(type_->tp_mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro_);
    dicts_ = fields::steal(PyTuple_New(n)).release().ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* copy = PyDict_Copy(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro_, i))->tp_dict);
      if (!copy) throw py::error_already_set();
      PyTuple_SET_ITEM(dicts_, i, copy);
    }
    tag_ = current_tag();
  }
  bool holds(py::handle obj) {
    if (Py_TYPE(obj.ptr()) != type_) return false;
    const unsigned int tag = current_tag();
    if (tag == tag_) return tag != 0;
    if (tag == 0 || tag == changed_) return false;
    if (!same_members()) {
      changed_ = tag;
      return false;
    }
    tag_ = tag;
    return true;
  }

 private:
  unsigned int current_tag() const {
    if (!zx::cpython::type_tag(type_)) zx::cpython::type_lookup(type_, ZX_NAME("__init__"));  // assigns one
    return zx::cpython::type_tag(type_);
  }
  bool same_members() const {
    PyObject* mro = type_->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) != PyTuple_GET_SIZE(mro_)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      if (PyTuple_GET_ITEM(mro, i) != PyTuple_GET_ITEM(mro_, i)) return false;
      PyObject* now = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
      PyObject* then = PyTuple_GET_ITEM(dicts_, i);
      if (PyDict_Size(now) != PyDict_Size(then)) return false;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(then, &pos, &key, &value)) {
        PyObject* current = PyDict_GetItemWithError(now, key);
        if (current != value) {
          PyErr_Clear();
          return false;
        }
      }
    }
    return true;
  }

  PyTypeObject* type_ = nullptr;
  PyObject* mro_ = nullptr;    // the classes, in order
  PyObject* dicts_ = nullptr;  // a copy of each one's dict, in the same order
  unsigned int tag_ = 0, changed_ = 0;
};

}  // namespace zx::derivs
