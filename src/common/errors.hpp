// Raising Python exceptions from C++ with the kinds and texts the behaviour
// names.  Each raise_* sets the Python error and throws error_already_set, so
// pybind11 hands exactly that exception to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zx::errors {

namespace py = pybind11;

[[noreturn]] void raise(PyObject* kind, const std::string& text);
[[noreturn]] void raise(py::handle kind, const std::string& text);
// raise kind(text) with a text built as a str, so that what an outside
// value put in it (a lone surrogate, which UTF-8 cannot hold) stays as it is.
[[noreturn]] void raise_text(PyObject* kind, py::handle text);
// Raise an exception with arbitrary constructor arguments (KeyError(key), ...).
[[noreturn]] void raise_with(py::handle kind, py::tuple args);
// Raise a ready exception instance (for example what patch_user_exc returns).
[[noreturn]] void raise_instance(py::handle exc);
// raise kind(text) from cause
[[noreturn]] void raise_from(py::handle kind, const std::string& text, py::handle cause);
// The OSError that Python's os functions raise for errno `err` on `path`
// (FileNotFoundError, PermissionError, ...), naming the path object given.
[[noreturn]] void raise_os_error(int err, py::handle path);

// The caught error as traceback.format_exception writes it, joined, through
// the format_exception given (a module's own `traceback`, so that a replaced
// one is used).  An error raised in C code has no traceback: None goes in its
// place, as Python's `with` passes it.
py::str format_exception(py::handle format_exception, const py::error_already_set& e);

// True when the pending error (as caught) is an instance of kind.
bool is(const py::error_already_set& e, py::handle kind);
bool is(const py::error_already_set& e, PyObject* kind);

// Look up an exception class by module path and name: "builtins.KeyError",
// "zantrix.utils.exception.APIException".
py::object kind(const char* module, const char* name);

}  // namespace zx::errors
