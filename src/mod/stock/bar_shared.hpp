// Pieces shared by the two classes of the bar module (BarObject, BarMap).
#pragma once

#include <pybind11/pybind11.h>

#include "common/modattr.hpp"

#include <optional>

namespace zx::stockbar {

namespace py = pybind11;

// Environment.get_instance(), through the module's own `Environment`.
using modattr::environment;
// env.config.base.frequency
py::object run_frequency(py::handle env);
// obj == text, for the frequency and kind texts (only ever tested by equality).
bool equals_text(py::handle obj, const char* text);
// instrument.enum_type in <module attribute set_name>
bool kind_in(const char* set_name, py::handle instrument);
// record.get(key, default) (dicts without a method call).
py::object record_get(py::handle record, const char* key, py::handle fallback);
// A caught KeyError or ValueError: what a record raises for a key it lacks.
bool is_missing_key(const py::error_already_set& e);
py::object nan();

py::object make_bar_object();
py::object make_bar_map();

}  // namespace zx::stockbar
