// What the files of zantrix.mod.stock.data.live_gate share.
#pragma once

#include <pybind11/pybind11.h>

#include "common/capi.hpp"
#include "core/completion/values.hpp"

namespace zx::live_gate {

namespace py = pybind11;
using namespace capi;

inline constexpr const char* kModule = "zantrix.mod.stock.data.live_gate";

// The module global `name`, one probe of the module dict.
py::object global(PyObject* name);
PyObject* name(const char* text);  // interned (fields::named)

// mapping[key] as the completion rules see it; *obj is the value (nullptr
// when absent), kept alive by `hold` where the mapping is no dict.
completion::value read(PyObject* mapping, PyObject* key, PyObject** obj, py::object& hold);

// The completion routines and the factor functions, as module functions.
void add_fixes(py::module_& m);
void add_factors(py::module_& m);

}  // namespace zx::live_gate
