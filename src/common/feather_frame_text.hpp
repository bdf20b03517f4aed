// Text and bytes columns of object arrays for the Feather writer, in two
// passes: the first (with the checks of the column) takes the offsets of the
// values from the objects' sizes, the second copies the bytes into a buffer of
// the exact size.  A large column of ASCII text takes both at once.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zx::feather_frame::detail {

// The UTF-8 bytes of a str: a compact ASCII text's own characters, read in
// place without a call; any other is encoded by Python, which keeps the
// encoding with the object.  Null, with the Python error set, when UTF-8
// cannot hold the text.
inline const char* utf8_of(PyObject* s, Py_ssize_t& size) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    size = PyUnicode_GET_LENGTH(s);
    return static_cast<const char*>(PyUnicode_DATA(s));
  }
  return PyUnicode_AsUTF8AndSize(s, &size);
}

// How many rows ahead a pass over the objects asks for their memory: each
// object is a separate allocation, and waiting for one at a time is most of
// such a pass.
inline constexpr std::int64_t prefetch_ahead = 16;

// Both passes at once over the most common column of all: compact ASCII str
// values and nulls (None, float NaN, pd.NA, NaT), spread over a few threads
// for a large column.  Fills the 32-bit offsets (n + 1) and the validity bits
// of every row (valid: bitmap_bytes(n) bytes) and copies the values into
// memory from allocate(size).  Nullopt as soon as any other value is met, or
// when there is no text at all or the values outgrow 32-bit offsets (nothing
// allocated then: the caller takes the general passes, which say what is
// wrong).  The caller holds the GIL throughout and allocate calls nothing of
// Python, so no object can change or go; the threads only read them.
inline constexpr std::int64_t ascii_scan_rows = 1 << 16;  // a column worth trying it on
struct ascii_column {
  std::int64_t size = 0;  // bytes of all values
  std::int64_t nulls = 0;
  std::uint8_t* values = nullptr;
};
std::optional<ascii_column> take_ascii(PyObject* const* items, std::int64_t n, PyObject* na, PyObject* nat,
                                       std::int32_t* offsets, std::uint8_t* valid,
                                       const std::function<std::uint8_t*(std::size_t)>& allocate);

// The second pass over one column: its values (str for text, else bytes;
// anything else is a null) go to their offsets.
struct value_copy {
  std::string column;
  PyObject* const* items = nullptr;
  std::int64_t rows = 0;
  bool text = true;
  bool wide = false;  // 64-bit offsets
  const std::uint8_t* offsets = nullptr;
  std::uint8_t* values = nullptr;
};

// Copies every value, with the GIL held.  Run it right after the first pass:
// a value whose size is no longer what the offsets took (Python code that ran
// in between changed the array) raises RuntimeError rather than overrun.
void copy_values(const value_copy& c);

}  // namespace zx::feather_frame::detail
