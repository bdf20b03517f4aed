// Instance fields by interned name, through the instance __dict__.
//
// ZX_NAME("_quantity") is an interned string made once at its first use (one
// per call site, so once per module) and kept for the life of the process.
// get/set go straight to the instance's own attributes, as `self._quantity`
// finds them: held inline where the instance keeps them so (inline_attrs.hpp,
// no dict is built for a read), else in its __dict__; a name it lacks falls
// back to the full attribute look-up, so class attributes still read and a
// missing field raises Python's own AttributeError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "common/cpython_layout.hpp"
#include "common/inline_attrs.hpp"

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
inline PyObject* dict_of(PyObject* self) { return cpython::instance_dict(self); }

// self.<name>: a new reference, or null with the error set.
inline PyObject* get(PyObject* self, PyObject* name) {
  if (PyObject* v = inline_attrs::find(self, name)) return Py_NewRef(v);
  if (PyObject* d = dict_of(self)) {
    if (PyObject* v = PyDict_GetItemWithError(d, name)) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(self, name);
}

// self's own attribute `name` (borrowed: inline or in its dict, never from
// its class), or null: none (no error set), or the dict's look-up failed
// (its error set).  No dict is built to tell.
inline PyObject* own(PyObject* self, PyObject* name) {
  if (inline_attrs::held(self)) return inline_attrs::find(self, name);
  PyObject* d = dict_of(self);
  return d ? PyDict_GetItemWithError(d, name) : nullptr;
}

// self.<name> = value: 0, or -1 with the error set.  Through the generic
// attribute path: a store into a fresh instance's own layout costs less than
// making its dict.
inline int set(PyObject* self, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(self, name, value);
}

// A dict of the given names, each None: the blank record that a class's
// constructor lays onto each new instance.  Made once per class (a static).
inline PyObject* blank(PyObject* const* names, int n) {
  PyObject* d = PyDict_New();
  if (!d) throw py::error_already_set();
  for (int i = 0; i < n; ++i)
    if (PyDict_SetItem(d, names[i], Py_None) < 0) throw py::error_already_set();
  return d;
}

// self.__dict__.update(blank), returning the instance dict: every field at
// once, in the blank's order, and attributes set before (by a subclass) stay.
// On a new instance this is one copy of the blank's table, far cheaper than
// writing the fields one by one.
inline py::object lay(PyObject* self, PyObject* blank) {
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  if (!d) throw py::error_already_set();
  py::object dict = py::reinterpret_steal<py::object>(d);
  if (PyDict_Update(d, blank) < 0) throw py::error_already_set();
  return dict;
}

// dict[name] = value for an instance dict from lay().
inline void put(py::handle dict, PyObject* name, PyObject* value) {
  if (PyDict_SetItem(dict.ptr(), name, value) < 0) throw py::error_already_set();
}

// One object's fields for the length of one call: each field is one probe
// of the attributes it holds inline, or of its instance dict (fetched once,
// and held).  A name it lacks falls back to the full attribute look-up.
class instance {
 public:
  explicit instance(py::handle self) : self_(self.ptr()) {
    if (!inline_attrs::held(self_)) fetch();
  }
  py::handle self() const noexcept { return self_; }

  py::object get(PyObject* name) const {
    if (!fetched_) {
      if (PyObject* v = inline_attrs::find(self_, name)) return py::reinterpret_borrow<py::object>(v);
      fetch();
    }
    if (dict_) {
      if (PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name))
        return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* v = PyObject_GetAttr(self_, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  void set(PyObject* name, py::handle value) const {
    if (!fetched_) {
      if (inline_attrs::replace(self_, name, value.ptr())) return;
      // A new field of an instance whose class has no attribute of that
      // name: the generic store puts it where the dict store would (no
      // descriptor to run), and keeps the instance's attributes inline.
      PyTypeObject* tp = Py_TYPE(self_);
      if (tp->tp_setattro == PyObject_GenericSetAttr && !zx::cpython::type_lookup(tp, name)) {
        if (PyObject_GenericSetAttr(self_, name, value.ptr()) < 0) throw py::error_already_set();
        return;
      }
      fetch();
    }
    const int r =
        dict_ ? PyDict_SetItem(dict_.ptr(), name, value.ptr()) : PyObject_SetAttr(self_, name, value.ptr());
    if (r < 0) throw py::error_already_set();
  }

 private:
  // The instance dict, built now if the instance held its attributes inline.
  void fetch() const {
    fetched_ = true;
    if (PyObject* d = dict_of(self_)) dict_ = py::reinterpret_borrow<py::object>(d);
  }

  PyObject* self_;
  mutable bool fetched_ = false;
  mutable py::object dict_;
};

// One record's own fields through its class's layout (inline_attrs), for a
// record read and written several times in one call: field i at its place
// where the record holds it inline, else as `instance` finds it.
class placed {
 public:
  placed(py::handle self, inline_attrs::layout& places) : fields_(self), places_(places) {}

  py::object get(int i) const {
    if (PyObject* v = places_.peek(fields_.self().ptr(), i)) return py::reinterpret_borrow<py::object>(v);
    return fields_.get(places_.name(i));
  }
  void set(int i, py::handle value) const {
    if (!places_.put(fields_.self().ptr(), i, value.ptr())) fields_.set(places_.name(i), value);
  }

 private:
  instance fields_;
  inline_attrs::layout& places_;
};

// The same, raising as pybind11 code expects.
inline py::object read(py::handle self, PyObject* name) {
  PyObject* v = get(self.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

inline void write(py::handle self, PyObject* name, py::handle value) {
  if (set(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// obj.<name>: a new reference, or null with the error set.  Where obj's
// class uses the generic look-up and has no descriptor of that name, the
// look-up's own steps are taken directly: the instance's own attribute, else
// the class's plain attribute; anything else goes through the look-up.
inline PyObject* lookup(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_dict && PyUnicode_CheckExact(name)) {
    PyObject* descr = zx::cpython::type_lookup(tp, name);
    if (!descr || !Py_TYPE(descr)->tp_descr_get) {
      Py_XINCREF(descr);  // held across the instance's look-up, as the generic one does
      PyObject* v = own(obj, name);
      if (v || PyErr_Occurred() || descr) {
        PyObject* r = v ? Py_NewRef(v) : PyErr_Occurred() ? nullptr : Py_NewRef(descr);
        Py_XDECREF(descr);
        return r;
      }
    }
  }
  return PyObject_GetAttr(obj, name);
}

// Any attribute by interned name (a property, a method, another object's field).
inline py::object attr(py::handle obj, PyObject* name) {
  PyObject* v = lookup(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// A new reference from the C API, or the pending Python error.
inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// An int as int64; beyond its range OverflowError, a non-int TypeError (as
// Python reports them), never a binding library's cast error.
inline std::int64_t int64(py::handle v) {
  const long long r = PyLong_AsLongLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// The int 0 (borrowed, for comparisons).
inline PyObject* zero() {
  static PyObject* const z = PyLong_FromLong(0);
  return z;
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
