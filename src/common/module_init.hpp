// ZX_MODULE(name, m) { ... }: PYBIND11_MODULE, except that a Python error
// raised while the module body runs reaches the importer as itself (a
// TypeError stays a TypeError), where pybind11 would replace it by
// ImportError("initialization failed").  For modules whose import is meant
// to fail with the error of what they read at load.
//
// ZX_PYMODULE(name, m) { ... }: PYBIND11_MODULE with pybind11's own import
// errors.
//
// Both give what the body leaves bound the pybind11 way its Python face
// (pyfront::finish) once the body has run.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyfront.hpp"

// The module entry both share; `handlers` are the catch clauses that turn
// what the body throws into the import's error.
#define ZX_MODULE_ENTRY(name, variable, handlers)                                                  \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(zx_module_def_, name);                    \
  static void PYBIND11_CONCAT(zx_module_init_, name)(::pybind11::module_&);                        \
  PYBIND11_PLUGIN_IMPL(name) {                                                                     \
    PYBIND11_CHECK_PYTHON_VERSION                                                                  \
    PYBIND11_ENSURE_INTERNALS_READY                                                                \
    auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,        \
                                                          &PYBIND11_CONCAT(zx_module_def_, name)); \
    try {                                                                                          \
      PYBIND11_CONCAT(zx_module_init_, name)(m);                                                   \
      ::zx::pyfront::finish(m);                                                                    \
      return m.ptr();                                                                              \
    }                                                                                              \
    handlers                                                                                       \
  }                                                                                                \
  void PYBIND11_CONCAT(zx_module_init_, name)(::pybind11::module_ & (variable))

// A Python error reaches the importer as itself.
#define ZX_MODULE_OWN_ERRORS                                     \
  catch (::pybind11::error_already_set & e) {                    \
    e.restore();                                                 \
    return nullptr;                                              \
  }                                                              \
  catch (const ::pybind11::builtin_exception& e) {               \
    e.set_error();                                               \
    return nullptr;                                              \
  }                                                              \
  catch (const std::exception& e) {                              \
    PyErr_SetString(PyExc_ImportError, e.what());                \
    return nullptr;                                              \
  }

#define ZX_MODULE(name, variable) ZX_MODULE_ENTRY(name, variable, ZX_MODULE_OWN_ERRORS)

#define ZX_PYMODULE(name, variable) ZX_MODULE_ENTRY(name, variable, PYBIND11_CATCH_INIT_EXCEPTIONS)
