// Attribute reads of objects whose class answers through __getattr__ (the
// framework's configuration sections, read on every bar for the run
// frequency).  On 3.11 the interpreter first builds an AttributeError for
// the missed generic look-up and throws it away before it calls the hook;
// these reads take the same two steps without that error.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::hooked {

// Notes the attribute slot CPython gives a class that defines __getattr__;
// once per module, at load (a module's copy of this library has its own
// note).  Until then, and in the generic build, attr() is the plain look-up.
void note_getattr_hook();

// obj.<name>: a new reference, or null with the error set.  Where obj's
// class has __getattr__ over object's own __getattribute__: the generic
// look-up, quiet about a missing name, then __getattr__(obj, name) bound as
// the interpreter binds it.  Any other error of the look-up, and whatever
// __getattr__ raises, reach the caller as they are.
PyObject* attr(PyObject* obj, PyObject* name);

// env.config.base.frequency, by interned names, read afresh at every call.
pybind11::object run_frequency(pybind11::handle env);

}  // namespace zx::hooked
