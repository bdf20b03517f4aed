// Binding vectorcall arguments to named parameters the way a Python def
// does, with Python's own argument-error texts, for callables written
// against the C API (no pybind11 argument machinery on per-call paths).
#pragma once

#include <Python.h>

namespace zx::fastargs {

// def <qualname>(<names...>) with the first `required` names required and
// the rest optional.  Every parameter may be given by position or keyword.
struct spec {
  const char* qualname;      // as Python names it in errors: "StrQuery.limit"
  const char* const* names;  // parameter names in order (self included)
  int count;
  int required;
};

// Fills out[0..count) with borrowed references, nullptr for an optional
// parameter not given.  Returns false with TypeError set, as Python would.
bool bind(const spec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// For def f(*args): refuses every keyword with Python's text.
bool no_keywords(const char* qualname, PyObject* kwnames);

}  // namespace zx::fastargs
