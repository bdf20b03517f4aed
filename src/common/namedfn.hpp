// Module-level functions written in C++ that look like Python functions to
// whoever inspects or wraps them: their own __name__, __qualname__,
// __module__, __doc__ and __signature__.  A bare pybind11 function reports
// "PyCapsule.<name>" as its qualified name and has no signature, and
// functools.wraps copies both onto every wrapper above it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/callwrap.hpp"

#include <initializer_list>
#include <string>

namespace zx::namedfn {

namespace py = pybind11;

// inspect.Parameter kinds.
enum kind : int {
  positional_only = 0,
  positional_or_keyword = 1,
  var_positional = 2,
  keyword_only = 3,
  var_keyword = 4
};

struct param {
  const char* name;
  kind how = positional_or_keyword;
  py::object default_value = py::object();  // empty: no default
};

// inspect.Signature of the parameters, in order.
py::object signature(std::initializer_list<param> params);

// A callable forwarding every call to `fn` (vectorcall), carrying the given
// metadata; it binds as a method as a Python function does.  `doc` none
// leaves __doc__ None; `sig` none sets no __signature__; `qualname` empty
// means the plain name (a module-level function), otherwise e.g. "Cls.name".
py::object make(py::object fn, const char* name, const char* module, py::object doc = py::none(),
                py::object sig = py::none(), const std::string& qualname = {});

// The same, over a C-API implementation: the call goes straight to `impl`
// (args[0] is the instance when it is called as a method), with no Python
// function in between.
py::object make_vector(callwrap::vector_impl impl, const char* name, const char* module,
                       py::object doc = py::none(), py::object sig = py::none(),
                       const std::string& qualname = {});

}  // namespace zx::namedfn
