#include "common/name_table.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace zx::fields {

namespace {

// The name's bytes where it is compact ASCII (every field and key name is);
// other texts are compared through their UTF-8 form.
bool same_text(PyObject* s, const char* text) {
  if (PyUnicode_IS_COMPACT_ASCII(s))
    return std::strcmp(static_cast<const char*>(PyUnicode_DATA(s)), text) == 0;
  const char* utf8 = PyUnicode_AsUTF8(s);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(utf8, text) == 0;
}

}  // namespace

PyObject* named(const char* text) {
  // Open addressing on the text's address: a hit is a few instructions and
  // one short compare (this runs for every field of every row).  Touched
  // only under the GIL.
  constexpr std::size_t size = 1024;  // far more than any module's names
  static const char* texts[size] = {};
  static PyObject* names[size] = {};
  std::size_t i = (reinterpret_cast<std::uintptr_t>(text) >> 3) & (size - 1);
  for (std::size_t probes = 0; probes < size; ++probes, i = (i + 1) & (size - 1)) {
    if (texts[i] == text && same_text(names[i], text)) return names[i];
    if (texts[i] == text || !texts[i]) {  // a free place, or a buffer that holds another text now
      PyObject* s = PyUnicode_InternFromString(text);
      if (!s) throw pybind11::error_already_set();
      Py_XDECREF(names[i]);
      texts[i] = text;
      names[i] = s;
      return s;
    }
  }
  // A full table: names past it are kept by text.
  static auto* more = new std::unordered_map<std::string, PyObject*>();
  auto [it, added] = more->try_emplace(text, nullptr);
  if (added) {
    it->second = PyUnicode_InternFromString(text);
    if (!it->second) {
      more->erase(it);
      throw pybind11::error_already_set();
    }
  }
  return it->second;
}

}  // namespace zx::fields
