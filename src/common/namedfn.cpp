/*
 * Builds the callables and signature objects that give native functions a Python face. A caller
 * may first build an inspect.Signature from a parameter list, then hands it with the name, module
 * and doc to one of two makers. One maker wraps an existing callable, the other a C-API
 * implementation, and both finish by writing the metadata onto the resulting object.
 */
#include "common/namedfn.hpp"

#include "common/callwrap.hpp"
#include "common/pyfront.hpp"

namespace zx::namedfn {

namespace {

// The wrapped callable is taken from the wrapper itself, so this one function serves every
// forwarder that make builds. Arguments pass through unparsed, and errors over them come from the
// wrapped callable.
PyObject* forward(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return callwrap::forward(callwrap::wrapped(self), args, nargsf, kwnames);
}

}  // namespace

py::object signature(std::initializer_list<param> params) {
  py::object inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::list list;
  for (const param& p : params) {
    py::dict kw;
    // Tests for a null object, not for None: a parameter given py::none() gets the default None,
    // while an untouched one stays required.
    if (p.default_value) kw["default"] = p.default_value;
    // The kind goes over by number, so the values of enum kind must stay equal to inspect's: 3
    // gives KEYWORD_ONLY.
    list.append(Parameter(py::str(p.name), inspect.attr("_ParameterKind")(static_cast<int>(p.how)), **kw));
  }
  return inspect.attr("Signature")(list);
}

namespace {

void set_metadata(py::object& f, const char* name, const char* module, py::object doc, py::object sig,
                  const std::string& qualname) {
  f.attr("__name__") = py::str(name);
  f.attr("__qualname__") = qualname.empty() ? py::str(name) : py::str(qualname);
  f.attr("__module__") = py::str(module);
  f.attr("__doc__") = doc;
  if (!sig.is_none()) f.attr("__signature__") = sig;
}

}  // namespace

py::object make_vector(callwrap::vector_impl impl, const char* name, const char* module, py::object doc,
                       py::object sig, const std::string& qualname) {
  py::object f = callwrap::make(py::none(), impl, py::none(), /*copy_metadata=*/false);
  set_metadata(f, name, module, std::move(doc), std::move(sig), qualname);
  return f;
}

py::object make(py::object fn, const char* name, const char* module, py::object doc, py::object sig,
                const std::string& qualname) {
  // A pybind11 function gets its own front (Python's argument errors, no
  // dispatch through pybind11) rather than a forwarder in front of it.
  if (pyfront::is_pybind(fn)) {
    // A non-empty qualname such as "Cls.name" marks a method, so its first parameter is named
    // self.
    py::object f = pyfront::front(fn, {name, qualname, module, nullptr}, qualname.empty() ? nullptr : "self");
    if (!pyfront::is_pybind(f)) {  // (an overloaded one stays behind a forwarder)
      f.attr("__doc__") = doc;
      if (!sig.is_none()) f.attr("__signature__") = sig;
      return f;
    }
  }
  py::object f = callwrap::make(std::move(fn), forward, py::none(), /*copy_metadata=*/false);
  set_metadata(f, name, module, std::move(doc), std::move(sig), qualname);
  return f;
}

}  // namespace zx::namedfn
