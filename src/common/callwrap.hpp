// A function wrapper type for decorators written in C++.
//
// The wrapper is a real Python callable with its own instance __dict__, so
// functools.update_wrapper gives it the wrapped function's __name__,
// __qualname__, __doc__, __module__ and __wrapped__ (and inspect.signature
// follows __wrapped__).  It binds as a method like a Python function does
// (tp_descr_get), and calls go through vectorcall, so a wrapper costs about
// what a Python-level wrapper costs, not what a pybind11 (*args, **kwargs)
// function costs.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zx::callwrap {

namespace py = pybind11;

// Fast path: the implementation sees the raw vectorcall arguments.  `self` is
// the wrapper object; use wrapped(self) / state(self) to reach its data.
// Return a new reference, or nullptr with a Python error set.
using vector_impl = PyObject* (*)(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                  PyObject* kwnames);

// Convenient path, for wrappers off the hot paths.
using generic_impl = std::function<py::object(py::handle wrapped, py::handle state, py::args, py::kwargs)>;

py::object make(py::object wrapped, vector_impl impl, py::object state = py::none(),
                bool copy_metadata = true);
py::object make(py::object wrapped, generic_impl impl, py::object state = py::none(),
                bool copy_metadata = true);

// Borrowed references into a wrapper made by make().
PyObject* wrapped(PyObject* self) noexcept;
PyObject* state(PyObject* self) noexcept;
bool is_wrapper(py::handle obj) noexcept;

// Calls `fn` with the same vectorcall arguments (PY_VECTORCALL_ARGUMENTS_OFFSET
// is passed on, so bound-method calls stay allocation-free).
inline PyObject* forward(PyObject* fn, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(fn, args, nargsf, kwnames);
}

}  // namespace zx::callwrap
