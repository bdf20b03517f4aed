#include "common/inline_attrs.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

// The shared keys' layout (dk_nentries, the entries after the index table)
// and the inline array's (values, then before them the insertion order and
// its length) are CPython 3.11's own, from its internal dict header.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "inline_attrs follows CPython 3.11's object layout: check it against this version's before building"
#endif
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE

namespace zx::inline_attrs {

namespace {

// Where 3.11 keeps a managed-dict object's inline array: four pointers
// before the object, beside its dict slot (pycore_object.h,
// _PyObject_ValuesPointer; that header does not build as C++).
PyDictValues* values_of(PyObject* obj) {
  if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return *(reinterpret_cast<PyDictValues**>(obj) - 4);
}

PyDictKeysObject* keys_of(PyObject* obj) {
  if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
  PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(Py_TYPE(obj))->ht_cached_keys;
  return keys && keys->dk_kind == DICT_KEYS_SPLIT ? keys : nullptr;
}

// The keys' index table at slot i (its width follows the table's size).
Py_ssize_t index_at(const PyDictKeysObject* keys, std::size_t i) {
  const int log2 = DK_LOG_SIZE(keys);
  if (log2 < 8) return reinterpret_cast<const std::int8_t*>(keys->dk_indices)[i];
  if (log2 < 16) return reinterpret_cast<const std::int16_t*>(keys->dk_indices)[i];
  if (log2 < 32) return reinterpret_cast<const std::int32_t*>(keys->dk_indices)[i];
  return static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t*>(keys->dk_indices)[i]);
}

// The place of name among the keys' entries, or -1.  The dict's own probe
// sequence finds it at once; where that misses, every entry is compared (by
// identity, then by value), so a miss is a true one whatever the probe did.
Py_ssize_t place_of(PyDictKeysObject* keys, PyObject* name) {
  const PyDictUnicodeEntry* e = DK_UNICODE_ENTRIES(keys);
  const Py_ssize_t n = keys->dk_nentries;
  if (!PyUnicode_CheckExact(name)) return -1;
  const Py_hash_t hash = PyObject_Hash(name);  // cached in the string
  const std::size_t mask = static_cast<std::size_t>(DK_SIZE(keys)) - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask, perturb = static_cast<std::size_t>(hash);
  for (Py_ssize_t tries = 0; tries <= static_cast<Py_ssize_t>(mask); ++tries) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix == DKIX_EMPTY) break;
    if (ix >= 0 && ix < n && e[ix].me_key == name) return ix;
    perturb >>= 5;  // the dict's PERTURB_SHIFT
    i = mask & (i * 5 + perturb + 1);
  }
  for (Py_ssize_t j = 0; j < n; ++j)
    if (e[j].me_key == name) return j;
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* key = e[j].me_key;
    if (key && reinterpret_cast<PyASCIIObject*>(key)->hash == hash && PyUnicode_Compare(key, name) == 0)
      return j;
  }
  return -1;
}

bool at(PyDictKeysObject* keys, Py_ssize_t place, PyObject* name) {
  return place < keys->dk_nentries && DK_UNICODE_ENTRIES(keys)[place].me_key == name;
}

}  // namespace

bool held(PyObject* obj) { return values_of(obj) && keys_of(obj); }

PyObject* find(PyObject* obj, PyObject* name) {
  PyDictValues* values = values_of(obj);
  if (!values) return nullptr;
  PyDictKeysObject* keys = keys_of(obj);
  if (!keys) return nullptr;
  const Py_ssize_t i = place_of(keys, name);
  return i < 0 ? nullptr : values->values[i];
}

bool replace(PyObject* obj, PyObject* name, PyObject* value) {
  PyDictValues* values = values_of(obj);
  if (!values) return false;
  PyDictKeysObject* keys = keys_of(obj);
  if (!keys) return false;
  const Py_ssize_t i = place_of(keys, name);
  if (i < 0 || !values->values[i]) return false;
  PyObject* old = values->values[i];
  values->values[i] = Py_NewRef(value);
  Py_DECREF(old);
  return true;
}

layout::layout(PyObject* const* names, int n) : n_(n) {
  if (n < 0 || n > max_names) throw std::logic_error("inline_attrs::layout: too many names");
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j)
      if (names[j] == names[i]) throw std::logic_error("inline_attrs::layout: a name given twice");
    names_[i] = names[i];
  }
}

bool layout::bind(void* k) {
  auto* keys = static_cast<PyDictKeysObject*>(k);
  keys_ = nullptr;
  complete_ = false;
  for (int i = 0; i < n_; ++i) {
    const Py_ssize_t p = place_of(keys, names_[i]);
    if (p < 0) return false;  // looked for again next time: a generic store may add it
    place_[i] = static_cast<std::uint8_t>(p);
  }
  keys_ = keys;
  complete_ = true;
  return true;
}

// The places are checked against the keys themselves, so keys at the
// address of keys that have gone can never be mistaken for them: where one
// differs, the places are found again.
bool layout::placed_in(void* k) {
  auto* keys = static_cast<PyDictKeysObject*>(k);
  for (int pass = 0; pass < 2; ++pass) {
    bool all = true;
    for (int i = 0; i < n_ && all; ++i) all = at(keys, place_[i], names_[i]);
    if (all) return true;
    if (pass == 0 && !bind(keys)) return false;
  }
  return false;
}

bool layout::fill(PyObject* obj, PyObject* const* values) {
  PyDictValues* vals = values_of(obj);
  if (!vals) return false;
  PyDictKeysObject* keys = keys_of(obj);
  if (!keys) return false;
  if ((keys != keys_ || !complete_) && !bind(keys)) return false;
  auto* order = reinterpret_cast<std::uint8_t*>(vals);
  if (order[-2] != 0) return false;  // not a fresh instance
  if (!placed_in(keys)) return false;
  for (int i = 0; i < n_; ++i) {
    vals->values[place_[i]] = Py_NewRef(values[i] ? values[i] : Py_None);
    _PyDictValues_AddToInsertionOrder(vals, place_[i]);
  }
  return true;
}

PyObject** layout::slot(PyObject* obj, int i) {
  PyDictValues* vals = values_of(obj);
  if (!vals) return nullptr;
  PyDictKeysObject* keys = keys_of(obj);
  if (!keys) return nullptr;
  if ((keys != keys_ || !complete_) && !bind(keys)) return nullptr;
  if (!at(keys, place_[i], names_[i]) && !(bind(keys) && at(keys, place_[i], names_[i]))) return nullptr;
  return &vals->values[place_[i]];
}

PyObject* layout::peek(PyObject* obj, int i) {
  PyObject** s = slot(obj, i);
  return s ? *s : nullptr;
}

bool layout::put(PyObject* obj, int i, PyObject* value) {
  PyObject** s = slot(obj, i);
  if (!s || !*s)
    return false;  // a field deleted has left the insertion order: the generic store puts it back
  PyObject* old = *s;
  *s = Py_NewRef(value);
  Py_DECREF(old);
  return true;
}

}  // namespace zx::inline_attrs
