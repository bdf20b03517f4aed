// Python classes with Python bases, written in C++.
//
// pybind11's class_ cannot derive from a pure Python class, and several host
// classes are exactly that (BasePosition, Enum, datetime, ...).  class_builder
// collects an ordered namespace of C++ callables and builds the class the way
// a class statement does (types.new_class: metaclass resolution and
// __prepare__ included), so the class behaves like one written in Python:
// subclassable, attributes writable, members in definition order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace zx::pyclass {

namespace py = pybind11;

// A callable that binds as a method: the instance arrives as the first
// argument.  (A bare cpp_function has no __get__ and would not bind.)
py::object as_method(py::object fn);

class class_builder {
 public:
  class_builder(std::string name, std::string module, py::tuple bases = py::tuple());

  // Methods: f receives self first.
  template <typename F, typename... Extra>
  class_builder& def(const char* name, F&& f, const Extra&... extra) {
    return put(name, as_method(py::cpp_function(std::forward<F>(f), py::name(callable_name(name)), extra...)));
  }
  template <typename F, typename... Extra>
  class_builder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    return put(name, wrap("classmethod", py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
  }
  template <typename F, typename... Extra>
  class_builder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    return put(name, wrap("staticmethod", py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
  }
  // Read-only property over a getter taking self.
  template <typename G>
  class_builder& def_property_readonly(const char* name, G&& getter, const char* doc = nullptr) {
    return put(name, make_property(py::cpp_function(std::forward<G>(getter), py::name(name)),
                                   py::none(), doc));
  }
  template <typename G, typename S>
  class_builder& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    return put(name, make_property(py::cpp_function(std::forward<G>(getter), py::name(name)),
                                   py::cpp_function(std::forward<S>(setter), py::name(name)), doc));
  }

  // Any ready-made object (a property built elsewhere, a descriptor, a plain
  // class attribute).  Re-putting a name keeps its first position, as
  // rebinding a name in a class body does.
  class_builder& put(const char* name, py::object value);
  class_builder& doc(const std::string& text);
  // Keyword arguments of the class statement (metaclass=..., others).
  class_builder& keyword(const char* name, py::object value);

  py::object build();

  static py::object make_property(py::object fget, py::object fset, const char* doc);

 private:
  static py::object wrap(const char* builtin, py::object fn);
  // pybind11 treats functions named __init__ / __setstate__ as constructors
  // of its own classes; ours are plain methods, so they carry another name.
  static const char* callable_name(const char* name);

  std::string name_;
  std::string module_;
  py::tuple bases_;
  py::dict ns_;  // insertion-ordered
  py::dict kwds_;
};

}  // namespace zx::pyclass
