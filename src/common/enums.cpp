/*
 * Finds Python Enum members by name, reads their names, and compares members across enumerations.
 */
#include "common/enums.hpp"

#include "common/pyvalue.hpp"

namespace zx::enums {

py::object member(py::handle enum_cls, const std::string& name) { return enum_cls[py::str(name)]; }

std::string name_of(py::handle member) { return std::string(pyvalue::utf8(member.attr("name"))); }

bool is_member(py::handle obj) {
  // The released reference is kept for the life of the process, so no static destructor touches
  // Python at exit.
  static py::handle enum_base = py::object(py::module_::import("enum").attr("Enum")).release();
  return py::isinstance(obj, enum_base);
}

bool same(py::handle a, py::handle b) {
  if (a.equal(b)) return true;
  if (!is_member(a) || !is_member(b)) return false;
  return a.attr("name").equal(b.attr("name"));
}

}  // namespace zx::enums
