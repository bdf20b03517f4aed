// Python classes with Python bases, written in C++.
//
// HOW A MODULE STAYS FAST (every per-call path at or below plain Python):
// - Every method, property and function of the Python face is a C-API
//   callable: class_builder::method / classmethod / staticmethod / getter /
//   property / field here (method_of for a body written the pybind11 way,
//   captures allowed), fastfn::function for module functions and for
//   members added to a py::class_ type (cls.attr("x") = fastfn::function(
//   {"x", "Cls.x", module}, {"self", ...}, body)), fastfn::raw_function
//   for *args/**kwargs.  Arguments are parsed by fastarg, so a bad call
//   raises Python's own TypeError ("Order.fill() missing 1 required
//   positional argument: 'trade'"), and each callable carries __name__,
//   __qualname__, __doc__ and __signature__.  def / def_property (bodies
//   written the pybind11 way, converted per call by pybind11's casters) get
//   the same face through pyfront, but convert each argument: cold paths only.
//   Texts for members put elsewhere: docs(...) (docs.hpp).
// - Names are interned once per module: ZX_NAME("_quantity") (fields.hpp).
//   Fields are read where the instance keeps them, inline or in its
//   __dict__, never building the dict for a read (fields::get, or
//   fields::instance for several in one call; fields::placed with an
//   inline_attrs::layout for a record's own fields at fixed places).  A
//   record's constructor lays all its fields at once (fields::blank +
//   fields::lay); a factory making a plain class's record whole puts its
//   values straight into their places (records::made with the layout).
// - A module global (a class, an enumeration, a logger brought at load) is
//   one probe of the module dict at each call, so a monkeypatch takes
//   effect: modattr::global_ref / member, and modattr::members<N> for the
//   members of an enumeration read at a call site (modglobal.hpp);
//   modattr::environment() calls Environment.get_instance's function
//   directly.
// - Figures come from src/core, computed from the fields read once per call,
//   not through nested property calls; numbers go through pynum::fast
//   (native where Python's result is known bit for bit).  An operation that
//   may fail computes everything first and writes once.  A direct path that
//   relies on the class's own members runs only while records::class_guard
//   holds (the exact class, unchanged) or records::member_guard (the exact
//   class, still resolving the members relied on to ours: a class attribute
//   changed elsewhere does not end it); otherwise the members are called.

#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "common/docs.hpp"
#include "common/fastfn.hpp"
#include "common/pyfront.hpp"

namespace zx::pyclass {

namespace py = pybind11;

// A callable that binds as a method: the instance arrives as the first
// argument.  (A bare cpp_function has no __get__ and would not bind.)
py::object as_method(py::object fn);

class class_builder {
 public:
  class_builder(std::string name, std::string module, py::tuple bases = py::tuple());

  // Methods: f receives self first.  Written the pybind11 way (py::arg
  // names and defaults), each is given a Python face (pyfront): its own
  // name, qualified name and signature, Python's own argument errors.
  template <typename F, typename... Extra>
  class_builder& def(const char* name, F&& f, const Extra&... extra) {
    return put(name, pyfront::front(py::cpp_function(std::forward<F>(f), py::name(callable_name(name)), extra...),
                                    meta(name), "self"));
  }
  template <typename F, typename... Extra>
  class_builder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    return put(name, wrap("classmethod", pyfront::front(py::cpp_function(std::forward<F>(f), py::name(name), extra...),
                                                        meta(name), "cls")));
  }
  template <typename F, typename... Extra>
  class_builder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    return put(name, wrap("staticmethod",
                          pyfront::front(py::cpp_function(std::forward<F>(f), py::name(name), extra...), meta(name))));
  }
  // Read-only property over a getter taking self.
  template <typename G>
  class_builder& def_property_readonly(const char* name, G&& getter, const char* doc = nullptr) {
    return put(name, make_property(pyfront::front(py::cpp_function(std::forward<G>(getter), py::name(name)),
                                                  meta(name), "self"),
                                   py::none(), doc));
  }
  template <typename G, typename S>
  class_builder& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    return put(name, make_property(
                         pyfront::front(py::cpp_function(std::forward<G>(getter), py::name(name)), meta(name), "self"),
                         pyfront::front(py::cpp_function(std::forward<S>(setter), py::name(name)), meta(name), "self"),
                         doc));
  }

  // --- fast entry points (C-API callables; see the note above) -----------
  // A method: body(a) with a[0] = self, then the other parameters.
  template <typename F>
  class_builder& method(const char* name, std::initializer_list<fastarg::param> params, F body,
                        const char* doc = nullptr, py::object data = py::object()) {
    return put(name, fastfn::function(meta(name, doc), params, body, std::move(data)));
  }
  // A class method: a[0] = cls.
  template <typename F>
  class_builder& classmethod(const char* name, std::initializer_list<fastarg::param> params, F body,
                             const char* doc = nullptr, py::object data = py::object()) {
    return put(name, wrap("classmethod", fastfn::function(meta(name, doc), params, body, std::move(data))));
  }
  template <typename F>
  class_builder& staticmethod(const char* name, std::initializer_list<fastarg::param> params, F body,
                              const char* doc = nullptr, py::object data = py::object()) {
    return put(name, wrap("staticmethod", fastfn::function(meta(name, doc), params, body, std::move(data))));
  }
  // A read-only property: get(self) (or get(self, data)).
  template <typename G>
  class_builder& getter(const char* name, G get, const char* doc = nullptr, py::object data = py::object()) {
    return put(name, fastfn::getter(meta(name, doc), get, std::move(data)));
  }
  template <typename G, typename S>
  class_builder& property(const char* name, G get, S set, const char* doc = nullptr,
                          py::object data = py::object()) {
    return put(name, fastfn::property(meta(name, doc), get, set, std::move(data)));
  }
  // A method whose body is written the pybind11 way (py::object
  // parameters, any result; captures allowed), made a C-API callable:
  //   cls.method_of("set_state", {"self", "state"}, &set_state);
  template <typename F>
  class_builder& method_of(const char* name, std::initializer_list<fastarg::param> params, F&& f,
                           const char* doc = nullptr) {
    return put(name, fastfn::function_boxed(meta(name, doc), params, fastfn::adapt(std::forward<F>(f))));
  }
  // A read-only property over one instance field.
  class_builder& field(const char* name, const char* field, const char* doc = nullptr) {
    return put(name, fastfn::field(meta(name, doc), field));
  }
  // Name, qualified name ("Cls.name") and module of a member of this class.
  fastfn::meta meta(const char* name, const char* doc = nullptr) const {
    return {name, name_ + "." + name, module_.c_str(), doc};
  }
  const std::string& name() const noexcept { return name_; }

  // Any ready-made object (a property built elsewhere, a descriptor, a plain
  // class attribute).  Re-putting a name keeps its first position, as
  // rebinding a name in a class body does.
  class_builder& put(const char* name, py::object value);
  class_builder& doc(const std::string& text);
  // Documentation texts of members already put, as one table (docs.hpp).
  class_builder& docs(docs::table texts);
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
