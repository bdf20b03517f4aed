// What the market model's records (orders, fills) share: ids drawn from a
// class-level generator, enumeration members stored by name, and mappings
// read key by key.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace zx::records {

namespace py = pybind11;

// next(it), raising StopIteration when it is exhausted and TypeError when it
// is no iterator.
py::object next_of(py::handle it);

// The next id of the generator kept as cls.<attr>.  When there is none yet,
// or drawing from it fails in any way, a fresh generator from id_gen() takes
// its place on cls; a failure of that second draw reaches the caller.
py::object draw_id(py::handle cls, const char* attr, py::handle id_gen);

// member.name; state mappings store members by name.
py::object enum_to_str(py::handle member);
// enum_cls[name]: KeyError for a name the enumeration does not know.
py::object str_to_enum(py::handle enum_cls, py::handle name);
// The same, with no value standing for itself.
py::object name_or_none(py::handle member);
py::object enum_or_none(py::handle enum_cls, py::handle name);

// Sets the attributes of obj in one go: callers gather (and check) every
// value first, so a failure leaves the record as it was.
void assign(py::handle obj, std::initializer_list<std::pair<const char*, py::object>> fields);

}  // namespace zx::records
