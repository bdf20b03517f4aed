#include "common/inline_attrs.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/cpython_layout.hpp"

namespace zx::inline_attrs {

layout::layout(PyObject* const* names, int n) : n_(n) {
  if (n < 0 || n > max_names) throw std::logic_error("inline_attrs::layout: too many names");
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j)
      if (names[j] == names[i]) throw std::logic_error("inline_attrs::layout: a name given twice");
    names_[i] = names[i];
  }
}

#if ZX_CPYTHON_LAYOUT

namespace {

using namespace cpython;

// The place of name among the keys' entries, or -1.  The dict's own probe
// sequence finds it at once; where that misses, every entry is compared (by
// identity, then by value), so a miss is a true one whatever the probe did.
Py_ssize_t place_of(PyDictKeysObject* keys, PyObject* name) {
  const Py_ssize_t n = entry_count(keys);
  if (!PyUnicode_CheckExact(name)) return -1;
  Py_hash_t hash = cached_hash(name);  // kept by the string once computed (interned names have it)
  if (hash == -1) hash = PyObject_Hash(name);
  const std::size_t mask = index_size(keys) - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask, perturb = static_cast<std::size_t>(hash);
  for (Py_ssize_t tries = 0; tries <= static_cast<Py_ssize_t>(mask); ++tries) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix == empty_index) break;
    if (ix >= 0 && ix < n && key_at(keys, ix) == name) return ix;
    perturb >>= 5;  // the dict's PERTURB_SHIFT
    i = mask & (i * 5 + perturb + 1);
  }
  for (Py_ssize_t j = 0; j < n; ++j)
    if (key_at(keys, j) == name) return j;
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* key = key_at(keys, j);
    if (key && cached_hash(key) == hash && PyUnicode_Compare(key, name) == 0)
      return j;
  }
  return -1;
}

bool at(PyDictKeysObject* keys, Py_ssize_t place, PyObject* name) {
  return place < entry_count(keys) && key_at(keys, place) == name;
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
  if (order_length(vals) != 0) return false;  // not a fresh instance
  if (!placed_in(keys)) return false;
  for (int i = 0; i < n_; ++i) {
    vals->values[place_[i]] = Py_NewRef(values[i] ? values[i] : Py_None);
    add_to_order(vals, place_[i]);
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

#else  // the generic build: nothing is held inline, every caller takes the generic path

bool held(PyObject*) { return false; }
PyObject* find(PyObject*, PyObject*) { return nullptr; }
bool replace(PyObject*, PyObject*, PyObject*) { return false; }
bool layout::fill(PyObject*, PyObject* const*) { return false; }
PyObject* layout::peek(PyObject*, int) { return nullptr; }
bool layout::put(PyObject*, int, PyObject*) { return false; }

#endif

}  // namespace zx::inline_attrs
