/*
 * Makes record instances and draws their ids through the C API, leaving out Python-level steps
 * where the class is known not to depend on them. A factory asks plain_class for a usable type and
 * passes it to made, which allocates the instance and writes its fields by place or by name. The
 * id generator lives on the class itself, so callers that draw from the same class and attribute
 * share one sequence. A member_guard must be armed before it can hold, and then caches its verdict
 * under the class's version tag.
 */
#include "common/records.hpp"

#include "common/cpython_layout.hpp"
#include "common/fields.hpp"

namespace zx::records {

py::object next_of(py::handle it) {
  if (!PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* r = PyIter_Next(it.ptr());
  if (!r) {
    // PyIter_Next returns null with no error set at plain exhaustion, so StopIteration is set here
    // to give the throw below an error to carry.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(r);
}

py::object draw_id(py::handle cls, const char* attr, py::handle id_gen) {
  try {
    return next_of(cls.attr(attr));
  } catch (py::error_already_set& e) {
    // Only errors proper: an interrupt still stops the run.
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object gen = id_gen();
  // Stored before its first draw, so later calls go on from this generator. If id_gen itself
  // fails, the class attribute stays as it was.
  cls.attr(attr) = gen;
  return next_of(gen);
}

py::object enum_to_str(py::handle member) { return member.attr("name"); }

py::object str_to_enum(py::handle enum_cls, py::handle name) {
  return py::reinterpret_borrow<py::object>(enum_cls)[name];
}

py::object name_or_none(py::handle member) { return member.is_none() ? py::none() : enum_to_str(member); }

py::object enum_or_none(py::handle enum_cls, py::handle name) {
  return name.is_none() ? py::none() : str_to_enum(enum_cls, name);
}

void assign(py::handle obj, std::initializer_list<std::pair<const char*, py::object>> fields) {
  for (const auto& [name, value] : fields) obj.attr(name) = value;
}

}  // namespace zx::records

namespace zx::records {

py::object draw_id(py::handle cls, PyObject* attr, py::handle id_gen) {
  if (PyObject* gen = PyObject_GetAttr(cls.ptr(), attr)) {
    PyObject* r = PyIter_Check(gen) ? PyIter_Next(gen) : nullptr;  // null: exhausted, failed or no iterator
    // The drawn id has a reference of its own, so the generator can be released before the result
    // is looked at.
    Py_DECREF(gen);
    if (r) return py::reinterpret_steal<py::object>(r);
  }
  // Any error proper (missing, exhausted, failing) starts a fresh generator;
  // an interrupt still stops the run.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  // Three cases arrive here: an ordinary error, exhaustion and an attribute that is no iterator.
  // The last two may have no error set, and clearing is then harmless.
  PyErr_Clear();
  py::object fresh = fields::steal(PyObject_CallNoArgs(id_gen.ptr()));
  if (PyObject_SetAttr(cls.ptr(), attr, fresh.ptr()) < 0) throw py::error_already_set();
  return next_of(fresh);
}

py::object new_record(py::handle cls, py::handle own_init, bool* skipped) {
  if (skipped) *skipped = false;
  PyObject* c = cls.ptr();
  // A metaclass other than type may define its own __call__, which calling tp_new directly would
  // bypass.
  if (PyType_Check(c) && Py_TYPE(c) == &PyType_Type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(c);
    PyObject* init = zx::cpython::type_lookup(tp, ZX_NAME("__init__"));
    if (init == own_init.ptr() && tp->tp_new) {
      static PyObject* const empty = PyTuple_New(0);
      py::object o = fields::steal(tp->tp_new(tp, empty, nullptr));
      if (skipped) *skipped = true;
      return o;
    }
  }
  return fields::steal(PyObject_CallNoArgs(c));
}

PyTypeObject* plain_class(py::handle cls, py::handle own_init) {
  PyObject* c = cls.ptr();
  if (!PyType_Check(c) || Py_TYPE(c) != &PyType_Type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(c);
  // With object's own tp_new and the generic allocator, creation runs no code of the class. An
  // abstract class is turned away because object's tp_new would raise for it.
  if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_alloc != PyType_GenericAlloc ||
      (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT))
    return nullptr;
  if (!cpython::keeps_dict(tp)) return nullptr;
  return zx::cpython::type_lookup(tp, ZX_NAME("__init__")) == own_init.ptr() ? tp : nullptr;
}

namespace {

py::object fresh_instance(PyTypeObject* tp) {
  static PyObject* const empty = PyTuple_New(0);
  return fields::steal(tp->tp_new(tp, empty, nullptr));
}

// Stored through the generic attribute path into the new instance's own
// layout (the class's shared keys, no dict of its own yet), in the order the
// constructor sets them, so the keys stay shared.
void store_each(py::handle o, PyObject* const* names, PyObject* const* values, int n) {
  // The values stay the caller's, as setting an attribute takes a new reference. If a write fails,
  // the exception drops the partly filled instance, so the caller does not see it.
  for (int i = 0; i < n; ++i)
    if (PyObject_SetAttr(o.ptr(), names[i], values[i] ? values[i] : Py_None) < 0)
      throw py::error_already_set();
}

}  // namespace

py::object made(PyTypeObject* tp, PyObject* const* names, PyObject* const* values, int n) {
  py::object o = fresh_instance(tp);
  store_each(o, names, values, n);
  return o;
}

py::object made(PyTypeObject* tp, inline_attrs::layout& places, PyObject* const* names,
                PyObject* const* values, int n) {
  py::object o = fresh_instance(tp);
  // When fill answers false the fields are written by name instead, so the caller gets a filled
  // instance either way.
  if (!places.fill(o.ptr(), values)) store_each(o, names, values, n);
  return o;
}

void member_guard::arm(py::handle cls, std::initializer_list<const char*> names) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("member_guard: not a class");
  type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The reference keeps this address from being reused by another class, which the pointer
  // comparison in holds could not tell apart.
  Py_INCREF(type_);
  members_.clear();
  for (const char* n : names) {
    PyObject* name = fields::intern(n);
    PyObject* found = zx::cpython::type_lookup(type_, name);
    // A name that is not found is recorded as None, whereas looking it up again gives null. The
    // two differ, so the guard does not hold while the name is missing.
    members_.emplace_back(name, Py_NewRef(found ? found : Py_None));
  }
  tag_ = 0;
  recheck();
}

bool member_guard::recheck() {
  // A class with its own attribute hook could answer a name before the members compared below are
  // consulted, so their identity would prove nothing.
  bool same = type_->tp_getattro == PyObject_GenericGetAttr;
  for (const auto& [name, own] : members_)
    same = same && zx::cpython::type_lookup(type_, name) == own;  // assigns a fresh version tag
  // Kept for this version of the class only (none: checked at every call).
  tag_ = zx::cpython::type_tag(type_);
  verdict_ = same;
  return same;
}

py::object item(py::handle d, PyObject* key) { return fields::steal(PyObject_GetItem(d.ptr(), key)); }

void put(py::handle dict, PyObject* key, py::handle value) {
  // Adds the key or replaces its value, with the dict taking its own references to both. This
  // bypasses a __setitem__ that a dict subclass defines.
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace zx::records
