// Date texts compared as Python compares str (UTF-8 keeps the order of code
// points), with the eight characters of a YYYYMMDD date compared as one
// word: a run's dates are compared many thousand times per batch.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zx::scorer::texts {

// The text of an exact str of ASCII characters, read in place.
inline std::optional<std::string_view> ascii(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_COMPACT_ASCII(s)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
}

inline std::uint64_t word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 8) return word(a.data()) == word(b.data());
  return a == b;
}

inline bool less(std::string_view a, std::string_view b) {
  if (a.size() == 8 && b.size() == 8) {
    // bytes in order of significance: the first byte the highest
    return __builtin_bswap64(word(a.data())) < __builtin_bswap64(word(b.data()));
  }
  return a < b;
}

// The same object, or two exact str of the same ASCII text.
inline bool same(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const auto x = ascii(a), y = ascii(b);
  return x && y && equal(*x, *y);
}

}  // namespace zx::scorer::texts
