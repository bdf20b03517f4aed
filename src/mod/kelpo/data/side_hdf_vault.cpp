// zantrix.mod.kelpo.data.side_hdf_vault: remote SQL results kept as local
// Feather files, one per distinct SQL text, so each text is fetched from the
// SDK service once per data directory.
//
// A file is named by the MD5 hex digest of the text's Base64 form and lives
// in "extra_store.h5" (a plain directory) under the local data root.  A fetched
// result is written beside its final name and renamed into place, so a
// result path holds a complete file or nothing, also when the write fails or
// two first reads of one text race.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/feather_frame.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "core/fs/atomic_file.hpp"

namespace py = pybind11;
using namespace zx;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "zantrix.mod.kelpo.data.side_hdf_vault";
constexpr const char* kDirectory = "extra_store.h5";
constexpr const char* kDoc = "\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    ";

py::object g(const char* name) { return modattr::get(name); }

py::object arg(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

py::object path_join(py::handle a, py::handle b) { return g("os").attr("path").attr("join")(a, b); }

void init(py::object self) {
  self.attr("path") = path_join(g("setting").attr("INFO_PATH"), py::str(kDirectory));
}

py::object enter(py::object self) {
  g("os").attr("makedirs")(self.attr("path"), "exist_ok"_a = true);
  return self;
}

py::object leave(py::object self, py::object exc_type, py::object exc_val, py::object exc_tb) {
  return py::none();
}

// Writes the bytes through a temporary file in the same directory; an
// OSError names the result path.
void store(py::handle path, const py::bytes& content) {
  const std::string target = g("os").attr("fsencode")(path).cast<std::string>();
  const std::string_view data = content;
  int err = 0;
  {
    py::gil_scoped_release nogil;
    try {
      fs::replace_file(target, data);
    } catch (const fs::file_error& e) {
      err = e.code().value();
    }
  }
  if (err) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
}

py::object read(py::object self, py::object sql) {
  // A non-text sql fails here (no encode), before the disk or the service.
  py::object encoded = g("base64").attr("b64encode")(sql.attr("encode")("utf-8")).attr("decode")("ascii");
  py::object key = g("hashlib").attr("md5")(encoded.attr("encode")("ascii")).attr("hexdigest")();
  py::object path = path_join(self.attr("path"), key);
  try {
    return feather_frame::read_feather(path);
  } catch (py::error_already_set& e) {
    if (!errors::is(e, PyExc_FileNotFoundError)) throw;
  }
  py::object frame = g("qz_api").attr("side_hdf_vault")("sql"_a = encoded);
  // The whole file is made in memory first: a frame the writer refuses
  // leaves the disk alone.
  store(path, feather_frame::to_bytes(frame));
  return frame;
}

py::object make_vault() {
  pyclass::class_builder b("SideHDFVault", kModule);
  b.doc(kDoc);
  // C-API methods: a wrong call raises Python's own argument error, which
  // names the parameter and never shows a value.
  b.method("__init__", {"self"}, [](PyObject* const* a) { init(arg(a[0])); });
  b.method("__enter__", {"self"}, [](PyObject* const* a) { return enter(arg(a[0])); });
  b.method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"},
           [](PyObject* const* a) { return leave(arg(a[0]), arg(a[1]), arg(a[2]), arg(a[3])); });
  b.method("read", {"self", "sql"}, [](PyObject* const* a) { return read(arg(a[0]), arg(a[1])); });
  b.docs({{"__init__", "缓存目录 path 为 INFO_PATH 下的 extra_store.h5。"},
          {"read", "SQL 文本 sql 的查询结果（DataFrame）：本地已有文件时读文件，否则经 SDK 服务查询后存为文件。"}});
  return b.build();
}

}  // namespace

// A failing import (the service client's token file, the settings file)
// reaches the importer as its own error.
ZX_MODULE(side_hdf_vault, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  for (const char* name : {"os", "base64", "hashlib"}) m.attr(name) = py::module_::import(name);
  m.attr("setting") = py::module_::import("zantrix.mod.kelpo.setting");
  modattr::bring("zantrix.mod.kelpo.utils.callwire", "qz_api");
  m.attr("SideHDFVault") = make_vault();
  m.doc() = "远程 SQL 结果的本地缓存：SideHDFVault 把每个 SQL 文本的结果存为一个 feather 文件，之后从文件读取。";
}
