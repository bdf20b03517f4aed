// The one place that reads CPython's private object layout.
//
// CPython 3.11 keeps a plain class's instance attributes in an array beside
// the object, at the places of the class's shared keys (inline values), and
// every dict carries a version tag.  The fast paths of inline_attrs.cpp and
// the few helpers below read those structures directly.  They are compiled
// in only on CPython 3.11 and only while ZX_GENERIC_ATTRS is not defined
// (the CMake option of that name, taken by itself on any other CPython);
// otherwise every helper here answers through the public C API or says "no",
// and the callers take their generic paths, which give the same results.
// Nothing outside this header names a private structure, macro or function
// of the interpreter, nor a field of its objects that is for its own use.
#pragma once

#include <Python.h>

#include <cstdint>

#if !defined(ZX_GENERIC_ATTRS) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define ZX_CPYTHON_LAYOUT 1
#else
#define ZX_CPYTHON_LAYOUT 0
#endif

#if ZX_CPYTHON_LAYOUT
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
#endif

namespace zx::cpython {

// True when this build reads the private layout.
inline constexpr bool layout_paths = ZX_CPYTHON_LAYOUT != 0;

// obj's instance dict (borrowed), built now if obj kept its attributes
// inline; null (no error set) when obj keeps none.
inline PyObject* instance_dict(PyObject* obj) {
#if ZX_CPYTHON_LAYOUT
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot ? *slot : nullptr;
#else
  if (Py_TYPE(obj)->tp_dictoffset == 0) return nullptr;
  PyObject* d = PyObject_GenericGetDict(obj, nullptr);
  if (!d) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(d);  // held by obj from now on
  return d;
#endif
}

// Whether instances of tp keep a __dict__ of their own.
inline bool keeps_dict(PyTypeObject* tp) {
#if ZX_CPYTHON_LAYOUT
  return tp->tp_dictoffset != 0 || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#else
  return tp->tp_dictoffset != 0;
#endif
}

// A tag that changes with every change of dict d and differs between
// dicts; 0 where there is none to read (callers then keep nothing).
inline std::uint64_t dict_version(PyObject* d) {
#if ZX_CPYTHON_LAYOUT
  return PyDict_CheckExact(d) ? reinterpret_cast<PyDictObject*>(d)->ma_version_tag : 0;
#else
  (void)d;
  return 0;
#endif
}

// True when every key of dict d is an exact str, so that looking a str up
// in it runs no Python code; false where that cannot be read.
inline bool str_keys_only(PyObject* d) {
#if ZX_CPYTHON_LAYOUT
  return PyDict_CheckExact(d) && DK_IS_UNICODE(reinterpret_cast<PyDictObject*>(d)->ma_keys);
#else
  (void)d;
  return false;
#endif
}

// For a dict that PyDict_Copy just made of a dict of n str keys, which no
// one else has seen yet: puts values[i] (a new reference, taken) in place
// of the value of its i-th entry in insertion order, for each i.  False,
// with nothing done and nothing taken, where the dict is not laid out so:
// the caller then stores each value by its key.
inline bool replace_values_in_order(PyObject* d, PyObject* const* values, Py_ssize_t n) {
#if ZX_CPYTHON_LAYOUT
  if (!PyDict_CheckExact(d)) return false;
  auto* mp = reinterpret_cast<PyDictObject*>(d);
  PyDictKeysObject* keys = mp->ma_keys;
  if (mp->ma_values || mp->ma_used != n || keys->dk_refcnt != 1 || !DK_IS_UNICODE(keys) ||
      keys->dk_nentries != n)
    return false;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* before = entries[i].me_value;
    entries[i].me_value = values[i];
    Py_DECREF(before);
  }
  return true;
#else
  (void)d;
  (void)values;
  (void)n;
  return false;
#endif
}

// obj.<name> where a missing attribute is no error: 1 found (*out a new
// reference), 0 missing (*out null), -1 another error.  Public since 3.13.
inline int optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, out);
#else
  return _PyObject_LookupAttr(obj, name, out);
#endif
}

// Three interpreter functions and one type field the class checks use in
// every build.  They read no object layout and every CPython 3 has them,
// but they are not of the stable API: a CPython that drops or
// changes one needs a change here only.

// tp.<name> as attribute lookup finds it along the MRO, without running
// any code and without an error (borrowed; null where no class has it).
// Where the type has no valid version tag yet, this assigns one.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }

// The version tag of tp while it holds a valid one, else 0.  Tags are never
// reused, and any change to the class or to one of its bases drops it.
inline unsigned int type_tag(PyTypeObject* tp) {
  return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
}

// Shrinks a bytes object of one reference in place (its length set, the
// ending NUL written); -1 with an error set and *bytes cleared on failure.
inline int resize_bytes(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

// obj.<name> by the generic look-up (descriptors, the instance's own
// attributes, the class), where a missing name is no error: a new
// reference; null with no error set where the name is missing (an
// AttributeError of a descriptor counts as missing, as the attribute hook
// of a class with __getattr__ takes it); null with the error set on any
// other failure.  Quiet (no error made to be dropped) on 3.11 only, where
// quiet_generic_attr_paths is true; elsewhere the error is made and
// dropped, which gains nothing, so callers there take the full look-up.
inline constexpr bool quiet_generic_attr_paths = ZX_CPYTHON_LAYOUT != 0;
inline PyObject* quiet_generic_attr(PyObject* obj, PyObject* name) {
#if ZX_CPYTHON_LAYOUT
  return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
#else
  PyObject* r = PyObject_GenericGetAttr(obj, name);
  if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return r;
#endif
}

// obj's own attribute at `place` of the shared keys `keys` (borrowed), where
// obj keeps its attributes inline in exactly those keys and they hold `name`
// at that place; else null.  The generic build has none.
inline PyObject* inline_value_at(PyObject* obj, const void* keys, unsigned place, PyObject* name);

#if ZX_CPYTHON_LAYOUT

// Where 3.11 keeps a managed-dict object's inline array: four pointers
// before the object, beside its dict slot (pycore_object.h,
// _PyObject_ValuesPointer; that header does not build as C++).  Null once a
// dict is built.
inline PyDictValues* values_of(PyObject* obj) {
  if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return *(reinterpret_cast<PyDictValues**>(obj) - 4);
}

// The shared keys of obj's class, or null.
inline PyDictKeysObject* keys_of(PyObject* obj) {
  if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
  PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(Py_TYPE(obj))->ht_cached_keys;
  return keys && keys->dk_kind == DICT_KEYS_SPLIT ? keys : nullptr;
}

inline Py_ssize_t entry_count(const PyDictKeysObject* keys) { return keys->dk_nentries; }
inline std::size_t index_size(const PyDictKeysObject* keys) { return static_cast<std::size_t>(DK_SIZE(keys)); }
inline PyObject* key_at(PyDictKeysObject* keys, Py_ssize_t place) { return DK_UNICODE_ENTRIES(keys)[place].me_key; }

// Whether the keys hold names[i] at places[i] for each of the n names (the
// entries and their count read once for all of them).
inline bool keys_at(PyDictKeysObject* keys, const std::uint8_t* places, PyObject* const* names, int n) {
  const Py_ssize_t count = keys->dk_nentries;
  const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (int i = 0; i < n; ++i)
    if (places[i] >= count || entries[places[i]].me_key != names[i]) return false;
  return true;
}

// The keys' index table at slot i (its width follows the table's size).
inline Py_ssize_t index_at(const PyDictKeysObject* keys, std::size_t i) {
  const int log2 = DK_LOG_SIZE(keys);
  if (log2 < 8) return reinterpret_cast<const std::int8_t*>(keys->dk_indices)[i];
  if (log2 < 16) return reinterpret_cast<const std::int16_t*>(keys->dk_indices)[i];
  if (log2 < 32) return reinterpret_cast<const std::int32_t*>(keys->dk_indices)[i];
  return static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t*>(keys->dk_indices)[i]);
}

inline constexpr Py_ssize_t empty_index = DKIX_EMPTY;

// The hash a str keeps (computed once already where it is asked for here).
inline Py_hash_t cached_hash(PyObject* str) { return reinterpret_cast<PyASCIIObject*>(str)->hash; }

// The number of attributes in the array's insertion order: 0 for an
// instance that has none yet.
inline int order_length(PyDictValues* values) { return reinterpret_cast<std::uint8_t*>(values)[-2]; }

inline void add_to_order(PyDictValues* values, Py_ssize_t place) {
  _PyDictValues_AddToInsertionOrder(values, place);
}

#endif

#if ZX_CPYTHON_LAYOUT
// The version tag of obj's class while it holds a valid one, else 0.  Tags
// are never reused, and 3.11 keeps a class's shared keys, whose entries
// only ever grow, for the class's whole life: a class seen again with the
// same tag has the same keys, its names at the same places.
inline unsigned int class_tag(PyObject* obj) { return type_tag(Py_TYPE(obj)); }
#endif

#if ZX_CPYTHON_LAYOUT
inline PyObject* inline_value_at(PyObject* obj, const void* keys, unsigned place, PyObject* name) {
  PyDictValues* values = values_of(obj);
  if (!values || keys_of(obj) != keys) return nullptr;
  auto* k = static_cast<PyDictKeysObject*>(const_cast<void*>(keys));
  if (static_cast<Py_ssize_t>(place) >= k->dk_nentries || DK_UNICODE_ENTRIES(k)[place].me_key != name) return nullptr;
  return values->values[place];
}
#else
inline PyObject* inline_value_at(PyObject*, const void*, unsigned, PyObject*) { return nullptr; }
#endif

}  // namespace zx::cpython
