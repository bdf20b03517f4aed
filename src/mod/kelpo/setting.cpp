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
#include "core/fs/atomic_file.hpp"
#include "core/kelpo/settings_paths.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* module_name = "zantrix.mod.kelpo.setting";

std::vector<std::string> segments_of(py::handle key) {
  if (!PyUnicode_Check(key.ptr()))
    errors::raise(PyExc_TypeError,
                  "a settings key is a str, not " + std::string(Py_TYPE(key.ptr())->tp_name));
  return settings::split_dotted(key.cast<std::string>());
}

std::string dotted(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "." : "") + segments[i];
  return out;
}

// The value at `current` must be a mapping before `segments[index]` is looked
// up in it.
void need_mapping(py::handle current, const std::vector<std::string>& segments, std::size_t index) {
  if (PyDict_Check(current.ptr())) return;
  const std::string kind = Py_TYPE(current.ptr())->tp_name;
  const std::string what =
      index == 0 ? "the settings are " : "the value of \"" + dotted(segments, index) + "\" is ";
  errors::raise(PyExc_TypeError,
                "cannot look up \"" + segments[index] + "\": " + what + kind + ", not a mapping");
}

py::object load(py::object cls, bool force) {
  py::object conf = cls.attr("conf");
  if (!force && !conf.is_none()) return conf;
  py::object path = cls.attr("path");
  if (fs::exists(py::str(path).cast<std::string>())) {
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
  return text.cast<std::string>();
}

void write_settings(py::handle path, const std::string& text) {
  const std::string p = py::str(path).cast<std::string>();
  try {
    fs::replace_file(p, text);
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

py::object make_confile(const std::string& conf_path) {
  pyclass::class_builder b("confile", module_name);
  b.doc(
      "The per-user settings file: a process-wide cache of its content, dotted-key look-ups and "
      "changes that rewrite the whole file.");
  b.put("conf", py::none());
  b.put("path", py::str(conf_path));
  b.def_classmethod(
      "load", [](py::object cls, py::object force) { return load(cls, py::bool_(force)); }, py::arg("cls"),
      py::arg("force") = false,
      py::doc("The settings now cached; the file is read when nothing is cached or when forced."));
  b.def_classmethod("get", &get, py::arg("cls"), py::arg("key"), py::arg("default") = py::none(),
                    py::doc("The value under a dotted key (\"data.path\"), or `default` when it is absent."));
  b.def_classmethod(
      "set", &set, py::arg("cls"), py::arg("key"), py::arg("value"),
      py::doc("Stores a value under a dotted key, rewrites the file and returns the whole settings."));
  return b.build();
}

std::string path_setting(py::handle value) {
  if (!PyUnicode_Check(value.ptr()))
    errors::raise(PyExc_TypeError, "the setting \"data.path\" must be a str, not " +
                                       std::string(Py_TYPE(value.ptr())->tp_name));
  return value.cast<std::string>();
}

}  // namespace

ZX_MODULE(setting, m) {
  modattr::bind(m);
  m.attr("yaml") = py::module_::import("yaml");

  const std::string user_path = settings::home_directory();
  const std::string root_path = settings::join(user_path, ".qzquant");
  const std::string conf_path = settings::join(root_path, "config.yml");
  m.attr("USER_PATH") = user_path;
  m.attr("ROOT_PATH") = root_path;
  m.attr("CONF_PATH") = conf_path;

  py::object confile = make_confile(conf_path);
  m.attr("confile") = confile;
  m.attr("INFO_PATH") = settings::join(path_setting(confile.attr("get")("data.path", root_path)), "qzquant");
  m.attr("DATA_PATH") = settings::join(path_setting(confile.attr("get")("data.path", root_path)), "qzdata");
}
