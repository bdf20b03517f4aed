// A Python face for functions bound the pybind11 way.
//
// A pybind11 function shows itself as a method of a PyCapsule, carries its
// C++ signature as the first line of its __doc__, and answers a wrong call
// with "incompatible function arguments".  front() puts a fastfn callable in
// its place: the same C++ body, reached straight through its function record
// (no overload dispatch), with the name, qualified name, module, doc and
// signature of a Python function, its arguments bound by fastarg so a bad
// call raises Python's own TypeError, and a value the C++ side cannot take
// refused in CPython's words ("f() argument 'n' must be int, not str").
//
// finish(m) does this for every pybind11 function a module has left in its
// namespace or in its classes' namespaces; ZX_MODULE and ZX_PYMODULE run it
// when the module body ends.
#pragma once

#include <pybind11/pybind11.h>

#include "common/fastfn.hpp"

namespace zx::pyfront {

namespace py = pybind11;

// True for a function made by py::cpp_function.
bool is_pybind(py::handle fn) noexcept;

// The front of a pybind11 function, with the metadata of `m` (a null m.doc
// takes the function's own doc text without its signature line).  `self`
// names an unnamed first parameter ("self" for a method, "cls" for a class
// method), so it can be given as a Python method's is.  An overloaded
// function (one that pybind11 dispatches between several bodies) is given
// back as it is.
py::object front(py::handle fn, const fastfn::meta& m, const char* self = nullptr);

// Every pybind11 function left in the module: module functions, and the
// methods, class methods, static methods and property accessors of the
// classes the module defines.
void finish(py::module_ m);

}  // namespace zx::pyfront
