// Argument binding for C-API fastcall functions (METH_FASTCALL |
// METH_KEYWORDS or vectorcall): parameters by position or keyword, the
// first `required` of them mandatory, the rest left null when not given so
// the caller applies its default.  Errors read as CPython's own.
#pragma once

#include <Python.h>

namespace zx::fastargs {

struct params {
  const char* fname;              // for messages: "encode"
  const char* const* names;       // parameter names, in order
  int count;                      // number of names
  int required;                   // leading names that must be given
  bool extra_positional = false;  // accept (and ignore) positional arguments past `count`
};

// Fills out[0..count) with borrowed references (null where not given).
// Returns false with TypeError set.
bool bind(const params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace zx::fastargs
