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

// The same metadata on a C-API callable whose calls go straight into `impl`
// (vectorcall, no forwarding hop); `state` is reachable in impl through
// callwrap::state(self).  For the per-call paths of a module's face.
py::object make_fast(callwrap::vector_impl impl, const char* name, const char* module,
                     py::object doc = py::none(), py::object sig = py::none(),
                     const std::string& qualname = {}, py::object state = py::none());

// Runs f (returning a py::object) inside a C-API callable: its result as a
// new reference, or nullptr with the Python error of whatever it threw.
template <typename F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// make_fast as a staticmethod or classmethod of the class named `owner`
// (qualified name "owner.name").  A classmethod's impl receives the class as
// its first argument; `sig` then names it too, as a Python def would.
py::object fast_staticmethod(callwrap::vector_impl impl, const char* owner, const char* name,
                             const char* module, py::object sig, py::object doc = py::none());
py::object fast_classmethod(callwrap::vector_impl impl, const char* owner, const char* name,
                            const char* module, py::object sig, py::object doc = py::none());

}  // namespace zx::namedfn
