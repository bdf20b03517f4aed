/*
 * Collects a class's members in an ordered dict and turns them into a real Python class at the
 * end. Members, docs and class keywords are gathered first through chained calls; build then has
 * types.new_class create the class from them, so metaclasses and bases act as they do for a class
 * statement.
 */
#include "common/pyclass.hpp"

#include <string_view>

namespace zx::pyclass {

py::object as_method(py::object fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

class_builder::class_builder(std::string name, std::string module, py::tuple bases)
    : name_(std::move(name)), module_(std::move(module)), bases_(std::move(bases)) {
  // Set first, as a class body does; without __module__ here, type creation would take the module
  // from whatever Python frame is running.
  ns_["__module__"] = py::str(module_);
  ns_["__qualname__"] = py::str(name_);
}

class_builder& class_builder::put(const char* name, py::object value) {
  ns_[py::str(name)] = std::move(value);
  return *this;
}

class_builder& class_builder::doc(const std::string& text) { return put("__doc__", py::str(text)); }

class_builder& class_builder::docs(docs::table texts) {
  docs::apply_to(ns_, texts);
  return *this;
}

class_builder& class_builder::keyword(const char* name, py::object value) {
  kwds_[py::str(name)] = std::move(value);
  return *this;
}

// With no doc the property gets None, and Python then falls back to the getter's own __doc__.
py::object class_builder::make_property(py::object fget, py::object fset, const char* doc) {
  py::object property = py::module_::import("builtins").attr("property");
  return property(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::object class_builder::wrap(const char* builtin, py::object fn) {
  return py::module_::import("builtins").attr(builtin)(fn);
}

// Only the function's inner name changes: def still puts it in the class under the original name,
// so Python finds __init__ as usual.
const char* class_builder::callable_name(const char* name) {
  std::string_view n(name);
  if (n == "__init__") return "__init_impl__";
  if (n == "__setstate__") return "__setstate_impl__";
  return name;
}

py::object class_builder::build() {
  // types.new_class runs the metaclass's __prepare__ and hands us its
  // namespace (an _EnumDict for Enum), which we fill in order.
  py::dict ns = ns_;
  py::cpp_function exec_body([ns](py::object target) {
    // Assigns through the object protocol, so a namespace with its own __setitem__ sees each
    // entry; Enum's needs that to register its members.
    for (auto item : ns) target[item.first] = item.second;
  });
  py::object types = py::module_::import("types");
  return types.attr("new_class")(py::str(name_), bases_, kwds_, exec_body);
}

}  // namespace zx::pyclass
