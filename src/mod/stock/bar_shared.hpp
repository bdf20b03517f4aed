// Pieces shared by the two classes of the bar module (BarObject, BarMap).
#pragma once

#include <pybind11/pybind11.h>

#include "common/hooked_attr.hpp"
#include "common/modattr.hpp"

#include <optional>

namespace zx::stockbar {

namespace py = pybind11;

// Environment.get_instance(), through the module's own `Environment`.
using modattr::environment;
// env.config.base.frequency, by interned names, at every call.
using hooked::run_frequency;
// obj == text, for the frequency and kind texts (only ever tested by equality).
bool equals_text(py::handle obj, const char* text);
// instrument.enum_type in <module global set_name> (an interned name: one
// probe of the module's dict at every call).
bool kind_in(PyObject* set_name, py::handle instrument);
// record.get(key, default) (dicts without a method call).
py::object record_get(py::handle record, PyObject* key, py::handle fallback);
// A caught KeyError or ValueError: what a record raises for a key it lacks.
bool is_missing_key(const py::error_already_set& e);
py::object nan();

py::object make_bar_object();
py::object make_bar_map();

}  // namespace zx::stockbar
