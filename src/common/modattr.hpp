// Names that a module takes from other modules at load are kept as
// attributes of the module and looked up there at each call, as a Python
// global is: replacing one on the module (a test's monkeypatch, a host hook)
// takes effect.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::modattr {

namespace py = pybind11;

// The extension module itself; set once at the top of its init function.
// One per extension module (this header's inline state is not shared across
// modules: symbols are hidden).
inline py::handle& self() {
  static py::handle module;
  return module;
}

inline void bind(py::module_& m) { self() = m; }

inline py::object get(const char* name) { return self().attr(name); }

// The framework's current environment, through the module's own
// `Environment` (brought at load), asked afresh at each use.
inline py::object environment() { return get("Environment").attr("get_instance")(); }

// Import module.name now and keep it as the module attribute `as`.
inline py::object bring(const char* module, const char* name, const char* as = nullptr) {
  py::object value = py::module_::import(module).attr(name);
  self().attr(as ? as : name) = value;
  return value;
}

}  // namespace zx::modattr
