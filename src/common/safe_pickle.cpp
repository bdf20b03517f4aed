#include "common/safe_pickle.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace zx::safe_pickle {

namespace {

[[noreturn]] void refuse(const std::string& what) {
  errors::raise(py::module_::import("pickle").attr("UnpicklingError"), "应答数据含有不允许的类型: " + what);
}

// Old protocols write b"..." as _codecs.encode("...", "latin1"): admit that
// call and nothing else _codecs.encode can do.
py::object latin1_bytes(py::object text, py::object encoding) {
  if (!py::isinstance<py::str>(text) || !py::isinstance<py::str>(encoding)) refuse("_codecs.encode");
  const std::string enc = encoding.cast<std::string>();
  if (enc != "latin1" && enc != "latin-1") refuse("_codecs.encode(..., " + enc + ")");
  return text.attr("encode")("latin1");
}

// ... and b"" as bytes().
py::object empty_bytes(py::args args, py::kwargs kwargs) {
  if (py::len(args) || py::len(kwargs)) refuse("bytes(...)");
  return py::bytes("");
}

}  // namespace

py::object make_unpickler(const char* name, const char* module, wire::pickle_scope scope) {
  py::object base = py::module_::import("pickle").attr("Unpickler");
  pyclass::class_builder b(name, module, py::make_tuple(base));
  b.def(
      "find_class",
      [scope, base](py::object self, py::str mod, py::str attr) -> py::object {
        const std::string m = mod.cast<std::string>();
        const std::string n = attr.cast<std::string>();
        if (!wire::pickle_admits(scope, m, n)) refuse(m + "." + n);
        const std::string_view canon = wire::canonical_module(m);
        if (canon == "_codecs" && n == "encode") return py::cpp_function(&latin1_bytes);
        if (canon == "builtins" && n == "bytes") return py::cpp_function(&empty_bytes);
        return base.attr("find_class")(self, mod, attr);
      },
      py::arg("self"), py::arg("module"), py::arg("name"));
  return b.build();
}

py::object loads(py::handle unpickler, py::handle data) {
  py::object stream = py::module_::import("io").attr("BytesIO")(data);
  return unpickler(stream).attr("load")();
}

}  // namespace zx::safe_pickle
