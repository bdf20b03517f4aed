// Methods and functions written against the C API (METH_FASTCALL |
// METH_KEYWORDS), for the per-call paths of classes built with
// pyclass::class_builder: one C call, no argument tuple, no pybind11 casts.
//
// Methods are installed as method descriptors of the built class, so they
// bind, are looked up and called as fast as the interpreter's own; their
// name, qualified name, doc and signature come from the PyMethodDef (a doc
// starting "name($self, a, b=1)\n--\n\n" gives inspect.signature).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

namespace zx::fastcall {

namespace py = pybind11;

using method = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The definitions live as long as the process (static tables).  Each becomes
// an attribute of `type`, in order; "__init__" installs the constructor.
void add_methods(py::handle type, PyMethodDef* defs, std::size_t n);

// A module-level function over a static definition.
py::object function(PyMethodDef* def, py::handle module);

// Binds the arguments of one call to the parameters `names` (positional or
// keyword, the first `required` without default), as a def does: out[i] is
// the borrowed argument or nullptr when not given.  Keywords not among the
// names go into *extra (a new dict) when extra is given, else TypeError.
// Returns false with TypeError set.
bool bind(const char* fname, std::initializer_list<const char*> names, std::size_t required,
          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject** extra = nullptr);

}  // namespace zx::fastcall
