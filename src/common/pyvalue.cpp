/*
 * Moves text, paths and integers between Python objects and C++ through direct CPython calls, and
 * turns their failures into py::error_already_set with the pending Python error kept. For a str
 * holding a lone surrogate the readers part ways: one throws, one answers nullopt, and two encode
 * again under another error handler. The readers that return a view point into memory a Python
 * object owns, while those that return a std::string copy it.
 */
#include "common/pyvalue.hpp"

namespace zx::pyvalue {

std::string_view utf8(py::handle text) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<std::size_t>(n)};
}

std::optional<std::string_view> try_utf8(py::handle text) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n))
    return std::string_view(p, static_cast<std::size_t>(n));
  // Only the encoding error means that the text has no UTF-8; a TypeError or a MemoryError still
  // goes to the caller. The error is then cleared, as a pending one would disturb the next Python
  // call.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

std::string escaped(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

std::string_view ordered_utf8(py::handle text, std::vector<py::object>& keep) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return {p, static_cast<std::size_t>(n)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  // The vector takes over the reference. Growing it moves handles, not the bytes objects, so views
  // returned earlier stay valid.
  keep.push_back(py::reinterpret_steal<py::object>(b));
  return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

std::int64_t int64(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    const long long v = PyLong_AsLongLong(value.ptr());
    // -1 is also a legal result, so the error indicator decides: the int -1 is returned, while
    // 2**63 throws.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) throw py::error_already_set();
  const long long v = PyLong_AsLongLong(index);
  // Released before the check, so that the throw does not leak it; v is already a plain number.
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::string fs_path(py::handle path) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

py::str fs_text(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string repr(py::handle value) {
  PyObject* text = PyObject_Repr(value.ptr());
  if (!text) throw py::error_already_set();
  return escaped(py::reinterpret_steal<py::object>(text));
}

py::str str_of(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str join_texts(py::handle pieces) {
  PyObject* s = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

namespace {
bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  // A negative result means the comparison raised, or that its result has no truth value, as with
  // an array of several elements.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
}  // namespace

bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool less_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

}  // namespace zx::pyvalue
