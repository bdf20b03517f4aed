// Outside values (a caller's argument, a field a host may set, what a
// callback returns) read into C++ with the errors Python itself raises for
// the same use, never pybind11's "Unable to cast Python instance ...".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::pyvalue {

namespace py = pybind11;

// A str's UTF-8 (the view lives as long as the str): TypeError for anything
// else, UnicodeEncodeError for a lone surrogate, as str.encode() raises.
std::string_view utf8(py::handle text);

// A str's UTF-8 where it has one, nothing for a text UTF-8 cannot hold (a
// lone surrogate): for checks that such a text can never pass (an address, a
// name on an allow-list).  TypeError for anything but a str.
std::optional<std::string_view> try_utf8(py::handle text);

// A str's UTF-8 for a message, characters UTF-8 cannot hold written as
// escapes (backslashreplace): never fails.
std::string escaped(py::handle text);

// A str's bytes for comparing or hashing in C++ (the caller has checked it
// is a str): its UTF-8, or, for a str holding a lone surrogate (which Python
// compares like any other character), its surrogatepass bytes, held in
// `keep`.  Both keep the order of code points, and no two texts share bytes.
std::string_view ordered_utf8(py::handle text, std::vector<py::object>& keep);

// An integer as operator.index() reads it, in 64 bits: TypeError for a float
// or a text, OverflowError beyond the range.
std::int64_t int64(py::handle value);

// A path as the os functions take it (str, bytes or os.PathLike), in the file
// system's encoding (surrogateescape): TypeError for anything else,
// ValueError for an embedded NUL.
std::string fs_path(py::handle path);

// File-system bytes as the os functions hand them back (os.fsdecode:
// surrogateescape for bytes that are not UTF-8).
py::str fs_text(std::string_view bytes);

// repr(value) for a message: never fails on the text itself (characters
// UTF-8 cannot hold come out escaped); an error of __repr__ propagates.
std::string repr(py::handle value);

// str(value), kept a str (whatever it holds reaches a message as it is).
py::str str_of(py::handle value);

// Literals and str objects joined into one str, as + joins them: what an
// outside text holds (a lone surrogate) stays as it is.
inline py::object text_piece(const char* literal) { return py::str(literal); }
inline py::object text_piece(py::handle text) { return py::reinterpret_borrow<py::object>(text); }
py::str join_texts(py::handle pieces);  // "".join(pieces)
template <typename... P>
py::str concat(const P&... pieces) {
  return join_texts(py::make_tuple(text_piece(pieces)...));
}

// Python's `a < b` / `a <= b` / `a > b` / `a == b`, reflected operands and
// TypeError for kinds that do not compare included.
bool less(py::handle a, py::handle b);
bool less_equal(py::handle a, py::handle b);
bool greater(py::handle a, py::handle b);
bool equal(py::handle a, py::handle b);

}  // namespace zx::pyvalue
