// Instance attributes held inline, read and written without a __dict__.
//
// CPython 3.11 keeps the attributes of a plain class's instance in an array
// beside the object, at the places of the class's shared attribute keys,
// until something asks for the instance's __dict__; then it builds the dict
// and keeps it from there on.  The generic attribute path finds a place by a
// hash probe of the shared keys and checks the class on every store.  The
// helpers here go to the place directly, so a record's fields cost what the
// interpreter's specialised attribute access costs, and reading a field
// never builds a dict.  What they leave is exactly what the generic path
// would leave: the same values at the same places, in the same order.
//
// Only the object's own attributes are touched, and only where they are
// already inline; anything else (no inline array, a name not at a place of
// the keys, a dict already built) answers "no" and the caller takes the
// generic path.  The layout is CPython 3.11's own (cpython_layout.hpp): on
// another version, or with ZX_GENERIC_ATTRS, nothing is held inline here and
// every caller takes the generic path.
#pragma once

#include <Python.h>

#include <cstdint>

namespace zx::inline_attrs {

// True when obj keeps its attributes inline (no dict built yet).
bool held(PyObject* obj);

// obj.<name> as obj's own attribute (borrowed) when obj holds it inline;
// null (no error set) when it does not.  Where held(obj), null means obj
// has no attribute of that name of its own.
PyObject* find(PyObject* obj, PyObject* name);

// obj.<name> = value (the reference is taken by obj) when obj holds name
// inline already: true.  False, and nothing done, otherwise.
bool replace(PyObject* obj, PyObject* name, PyObject* value);

// A fixed list of distinct interned names at their places in one class's
// shared keys, found once (and again only when the class's keys are another
// object).  For a record's own fields, in the order its constructor sets
// them.
class layout {
 public:
  static constexpr int max_names = 30;  // what shared keys hold at most

  layout(PyObject* const* names, int n);
  layout(const layout&) = delete;
  layout& operator=(const layout&) = delete;

  // Puts values[i] (new references taken; null stands for None) under
  // names[i] into obj, in that order: obj is an instance that
  // object.__new__ has just made, with no attribute yet.  False, and
  // nothing done, when obj keeps no inline array or a name has no place in
  // its class's keys yet (the generic store gives it one).
  bool fill(PyObject* obj, PyObject* const* values);

  // obj.<names[i]> (borrowed) where obj holds it inline, else null.
  PyObject* peek(PyObject* obj, int i);
  // obj.<names[i]> = value (the reference is taken by obj) where obj holds
  // it inline already: true.  False, and nothing done, otherwise.
  bool put(PyObject* obj, int i, PyObject* value);

  PyObject* name(int i) const noexcept { return names_[i]; }

 private:
  bool bind(void* keys);
  bool placed_in(void* keys);  // every place holds its name in these keys (found again once if not)
  PyObject** slot(PyObject* obj, int i);  // the place of names[i] in obj's inline array, or null

  PyObject* names_[max_names];
  int n_;
  void* keys_ = nullptr;  // the keys the places were found in (compared, never read through)
  std::uint8_t place_[max_names] = {};
  bool complete_ = false;  // every name has a place
};

}  // namespace zx::inline_attrs
