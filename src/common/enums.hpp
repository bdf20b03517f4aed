// Enumeration helpers.  Enumerations are the host's Python Enum classes;
// state dictionaries store members by name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zx::enums {

namespace py = pybind11;

// enum_cls[name]; raises KeyError for an unknown name, as Enum does.
py::object member(py::handle enum_cls, const std::string& name);
// member.name
std::string name_of(py::handle member);
// a == b, or else two Enum members of the same name (two enumerations that
// mirror each other, such as the framework's and the package's
// POSITION_EFFECT).
bool same(py::handle a, py::handle b);
bool is_member(py::handle obj);

}  // namespace zx::enums
