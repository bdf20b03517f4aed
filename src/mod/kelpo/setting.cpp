// zantrix.mod.kelpo.setting: the per-user settings file ~/.qzquant/config.yml
// (YAML through PyYAML, looked up by dotted keys) and the directories that
// the rest of the system keeps its local files in.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/kelpo/settings_paths.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* module_name = "zantrix.mod.kelpo.setting";

std::string kind_of(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// The key split at every "." as str segments (nothing trimmed, empty
// segments count), without encoding it: any text Python can hold is a key.
std::vector<py::str> segments_of(py::handle key) {
  if (!PyUnicode_Check(key.ptr()))
    errors::raise(PyExc_TypeError, "配置键应为 str 类型, 收到的是 " + kind_of(key));
  py::list parts = py::reinterpret_steal<py::list>(PyUnicode_Split(key.ptr(), py::str(".").ptr(), -1));
  if (!parts) throw py::error_already_set();
  std::vector<py::str> out;
  out.reserve(py::len(parts));
  for (py::handle p : parts) out.push_back(py::reinterpret_borrow<py::str>(p));
  return out;
}

// "a.b" from the first `count` segments, for messages.
py::str dotted(const std::vector<py::str>& segments, std::size_t count) {
  py::list head;
  for (std::size_t i = 0; i < count; ++i) head.append(segments[i]);
  return py::str(".").attr("join")(head);
}

// The value at `current` must be a mapping before `segments[index]` is looked
// up in it.
void need_mapping(py::handle current, const std::vector<py::str>& segments, std::size_t index) {
  if (PyDict_Check(current.ptr())) return;
  py::str where = index == 0 ? py::str("配置内容") : py::str("\"{}\" 的值").format(dotted(segments, index));
  py::str text =
      py::str("无法查找 \"{}\": {}是 {}, 不是映射").format(segments[index], where, kind_of(current));
  PyErr_SetObject(PyExc_TypeError, text.ptr());
  throw py::error_already_set();
}

// os.path.exists(path): anything there; a path with a NUL byte is no file.
bool exists(py::handle path) {
  std::string p;
  try {
    p = pyvalue::fs_path(path);
  } catch (py::error_already_set& e) {
    if (errors::is(e, PyExc_ValueError)) return false;
    throw;
  }
  return fs::exists(p);
}

py::object load(py::object cls, bool force) {
  py::object conf = cls.attr("conf");
  if (!force && !conf.is_none()) return conf;
  py::object path = cls.attr("path");
  if (exists(path)) {
    py::object file = py::module_::import("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8");
    try {
      conf = modattr::get("yaml").attr("safe_load")(file);
    } catch (py::error_already_set&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } else {
    conf = py::dict();
  }
  cls.attr("conf") = conf;
  return conf;
}

py::object get(py::object cls, py::object key, py::object default_value) {
  py::object current = load(cls, false);
  const auto segments = segments_of(key);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    need_mapping(current, segments, i);
    PyObject* found = PyDict_GetItemWithError(current.ptr(), py::str(segments[i]).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    current = found ? py::reinterpret_borrow<py::object>(found) : py::dict();
  }
  const std::size_t last = segments.size() - 1;
  need_mapping(current, segments, last);
  PyObject* found = PyDict_GetItemWithError(current.ptr(), py::str(segments[last]).ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found ? py::reinterpret_borrow<py::object>(found) : default_value;
}

// The whole settings as the YAML library's default block form: keys sorted,
// pure ASCII (anything else escaped), no document markers.
std::string yaml_text(py::handle conf) {
  py::object text =
      modattr::get("yaml").attr("safe_dump")(conf, py::arg("default_flow_style") = false,
                                             py::arg("allow_unicode") = false, py::arg("sort_keys") = true);
  return std::string(pyvalue::utf8(text));
}

void write_settings(py::handle path, const std::string& text) {
  const std::string p = pyvalue::fs_path(path);
  try {
    fs::replace_file(p, text);
    // A writer killed mid-write left its temporary file beside this one.
    fs::remove_stale_temps(p);
  } catch (const fs::file_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
}

py::object set(py::object cls, py::object key, py::object value) {
  // Changes go onto the file's current content, not an older cache.
  py::object conf = load(cls, true);
  const auto segments = segments_of(key);
  py::object current = conf;
  // The first mapping this call adds, so that a value that cannot be written
  // leaves the settings as they were read.
  py::object created_in, created_key;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    need_mapping(current, segments, i);
    py::str seg(segments[i]);
    PyObject* found = PyDict_GetItemWithError(current.ptr(), seg.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (!found) {
      py::dict fresh;
      current[seg] = fresh;
      if (!created_in) created_in = current, created_key = seg;
      current = fresh;
    } else {
      current = py::reinterpret_borrow<py::object>(found);
    }
  }
  const std::size_t last = segments.size() - 1;
  need_mapping(current, segments, last);
  py::str last_key(segments[last]);
  PyObject* previous = PyDict_GetItemWithError(current.ptr(), last_key.ptr());
  if (!previous && PyErr_Occurred()) throw py::error_already_set();
  py::object old = previous ? py::reinterpret_borrow<py::object>(previous) : py::object();
  current[last_key] = value;

  std::string text;
  try {
    text = yaml_text(conf);
  } catch (py::error_already_set&) {
    if (created_in) {
      PyDict_DelItem(created_in.ptr(), created_key.ptr());
    } else if (old) {
      current[last_key] = old;
    } else {
      PyDict_DelItem(current.ptr(), last_key.ptr());
    }
    throw;
  }
  // A file that cannot be written leaves the new value in the cache, where
  // get() finds it until the next forced load.
  write_settings(cls.attr("path"), text);
  return conf;
}

py::object make_confile(py::str conf_path) {
  pyclass::class_builder b("confile", module_name);
  b.doc(
      "用户配置文件 config.yml：进程内缓存其内容，按点分键读取，修改时整个文件重写。");
  b.put("conf", py::none());
  b.put("path", conf_path);
  b.def_classmethod(
      "load", [](py::object cls, py::object force) { return load(cls, py::bool_(force)); }, py::arg("cls"),
      py::arg("force") = false,
      py::doc("当前缓存的配置；没有缓存或 force 为真时重新读文件。"));
  b.def_classmethod("get", &get, py::arg("cls"), py::arg("key"), py::arg("default") = py::none(),
                    py::doc("点分键（如 \"data.path\"）下的配置值，没有时返回 default。"));
  b.def_classmethod(
      "set", &set, py::arg("cls"), py::arg("key"), py::arg("value"),
      py::doc("把 value 存到点分键 key 下，重写配置文件，返回全部配置。"));
  return b.build();
}

// The value of "data.path" joined as a text; any str Python can hold (a
// path decoded with surrogateescape too) goes through unchanged.
py::str path_setting(py::handle value, const char* leaf) {
  if (!PyUnicode_Check(value.ptr()))
    errors::raise(PyExc_TypeError, "配置项 \"data.path\" 应为 str 类型, 收到的是 " + kind_of(value));
  py::str base = py::reinterpret_borrow<py::str>(value);
  const Py_ssize_t n = PyUnicode_GetLength(base.ptr());
  if (n == 0) return py::str(leaf);
  const bool slash = PyUnicode_ReadChar(base.ptr(), n - 1) == '/';
  return py::str(slash ? "{}{}" : "{}/{}").format(base, leaf);
}

}  // namespace

ZX_MODULE(setting, m) {
  modattr::bind(m);
  m.attr("yaml") = py::module_::import("yaml");

  const std::string user_path = settings::home_directory();
  const std::string root_path = settings::join(user_path, ".qzquant");
  const std::string conf_path = settings::join(root_path, "config.yml");
  // As os.path.expanduser hands them back: a home that is not UTF-8 still loads.
  py::str root = pyvalue::fs_text(root_path), conf = pyvalue::fs_text(conf_path);
  m.attr("USER_PATH") = pyvalue::fs_text(user_path);
  m.attr("ROOT_PATH") = root;
  m.attr("CONF_PATH") = conf;

  py::object confile = make_confile(conf);
  m.attr("confile") = confile;
  m.attr("INFO_PATH") = path_setting(confile.attr("get")("data.path", root), "qzquant");
  m.attr("DATA_PATH") = path_setting(confile.attr("get")("data.path", root), "qzdata");
  m.doc() =
      "用户配置与本地数据路径。\n\n"
      "confile 读写 ~/.qzquant/config.yml；USER_PATH、ROOT_PATH、CONF_PATH 为用户目录、配置目录和配置文件，\n"
      "INFO_PATH、DATA_PATH 为按 data.path 配置得到的行情数据与本地数据目录。";
}
