// Interned names for texts known only at run time (a field list, a table of
// keys): ZX_NAME covers a literal at its call site; this covers a name passed
// down as const char*.
#pragma once

#include <Python.h>

namespace zx::fields {

// The interned str of `text` (borrowed, kept for the process).  Looked up by
// the text's address with its bytes checked, so a hit costs no new string
// and a buffer reused for another text is still answered right.
PyObject* named(const char* text);

}  // namespace zx::fields
