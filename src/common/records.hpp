// What the market model's records (orders, fills) share: ids drawn from a
// class-level generator, enumeration members stored by name, and mappings
// read key by key.
#pragma once

#include <pybind11/pybind11.h>

#include "common/fields.hpp"
#include "common/inline_attrs.hpp"

#include <initializer_list>
#include <vector>

namespace zx::records {

namespace py = pybind11;

// next(it), raising StopIteration when it is exhausted and TypeError when it
// is no iterator.
py::object next_of(py::handle it);

// The next id of the generator kept as cls.<attr>.  When there is none yet,
// or drawing from it fails in any way, a fresh generator from id_gen() takes
// its place on cls; a failure of that second draw reaches the caller.
py::object draw_id(py::handle cls, const char* attr, py::handle id_gen);

// member.name; state mappings store members by name.
py::object enum_to_str(py::handle member);
// enum_cls[name]: KeyError for a name the enumeration does not know.
py::object str_to_enum(py::handle enum_cls, py::handle name);
// The same, with no value standing for itself.
py::object name_or_none(py::handle member);
py::object enum_or_none(py::handle enum_cls, py::handle name);

// Sets the attributes of obj in one go: callers gather (and check) every
// value first, so a failure leaves the record as it was.
void assign(py::handle obj, std::initializer_list<std::pair<const char*, py::object>> fields);

}  // namespace zx::records

// The same for hot paths, by interned names (see fields.hpp).
namespace zx::records {

// next(cls.<attr>), replaced by a fresh id_gen() generator on any error.
py::object draw_id(py::handle cls, PyObject* attr, py::handle id_gen);

// A new instance of cls for a factory that writes every field itself: when
// cls's __init__ is still `own_init` (the record's empty constructor) and its
// metaclass is plain `type`, the instance is made without running __init__,
// so no field is written twice; otherwise cls() runs as usual (a subclass
// may construct differently).
// `skipped` tells which way it went.
py::object new_record(py::handle cls, py::handle own_init, bool* skipped = nullptr);

// cls when it makes its instances exactly as object() does (no __new__ of
// its own, the generic allocator, not abstract, a __dict__) and its __init__
// is still `own_init`: a factory may then make the instance whole (see
// made) with nothing observable skipped.  Else null.
PyTypeObject* plain_class(py::handle cls, py::handle own_init);

// A new instance of a plain_class with values[i] set under names[i], in
// that order (a null value sets None), as its empty constructor followed by
// a factory's writes would leave it.
py::object made(PyTypeObject* tp, PyObject* const* names, PyObject* const* values, int n);

// The same through the record's layout of those names: once its class's
// keys give every name a place, the values go straight to their places.
py::object made(PyTypeObject* tp, inline_attrs::layout& places, PyObject* const* names,
                PyObject* const* values, int n);

// True when obj's class still resolves `name` to `own` (our member, not an
// override or a replacement), so a caller may run it directly.
inline bool is_own(py::handle obj, PyObject* name, PyObject* own) {
  return own && zx::cpython::type_lookup(Py_TYPE(obj.ptr()), name) == own;
}

// Holds while an object's class is exactly one class that has not changed
// since arm(): no subclass, no member replaced or added on it or its bases
// (any change of a class gives it a new version tag).  A module's direct
// paths, which know what the class's own members do, run only then.
class class_guard {
 public:
  void arm(py::handle cls) {
    type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
    zx::cpython::type_lookup(type_, ZX_NAME("__init__"));  // assigns the version tag
    tag_ = zx::cpython::type_tag(type_);
  }
  bool holds(py::handle obj) const noexcept {
    return type_ && Py_TYPE(obj.ptr()) == type_ && tag_ != 0 && zx::cpython::type_tag(type_) == tag_;
  }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int tag_ = 0;
};

// Holds while an object's class is exactly one class that still resolves
// each of a few names to what it resolved them to at arm() (our own
// members), and reads attributes the generic way.  Unlike class_guard, a
// change of anything else on the class (a class attribute a generator is
// kept in, say) does not end it: the members are checked again once for each
// new version of the class.
class member_guard {
 public:
  void arm(py::handle cls, std::initializer_list<const char*> names);
  bool holds(py::handle obj) {
    if (!type_ || Py_TYPE(obj.ptr()) != type_) return false;
    if (tag_ != 0 && zx::cpython::type_tag(type_) == tag_)
      return verdict_;
    return recheck();
  }

 private:
  bool recheck();

  PyTypeObject* type_ = nullptr;
  // Name, what it resolved to: held for the life of the process (a guard is
  // a static, gone after the interpreter).
  std::vector<std::pair<PyObject*, PyObject*>> members_;
  unsigned int tag_ = 0;
  bool verdict_ = false;
};

// d[key] by interned key (any mapping; a missing key raises its KeyError).
py::object item(py::handle d, PyObject* key);

// A dict of the given (interned key, value) pairs, in order.
void put(py::handle dict, PyObject* key, py::handle value);

}  // namespace zx::records
