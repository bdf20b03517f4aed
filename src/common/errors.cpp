/*
 * Turns C++ failures into pending Python errors and throws error_already_set, which picks that
 * pending error up. The raise functions therefore set the error first and throw second. The rest
 * inspects caught errors or finds exception classes.
 */
#include "common/errors.hpp"

#include <cerrno>

namespace zx::errors {

void raise(PyObject* kind, const std::string& text) {
  PyErr_SetString(kind, text.c_str());
  throw py::error_already_set();
}

void raise(py::handle kind, const std::string& text) { raise(kind.ptr(), text); }

void raise_text(PyObject* kind, py::handle text) {
  PyErr_SetObject(kind, text.ptr());
  throw py::error_already_set();
}

void raise_with(py::handle kind, py::tuple args) {
  py::object exc = kind(*args);
  raise_instance(exc);
}

void raise_instance(py::handle exc) {
  // The instance's own type is the kind, so a subclass instance is raised as that subclass.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void raise_from(py::handle kind, const std::string& text, py::handle cause) {
  py::object exc = kind(py::str(text));
  // PyException_SetCause steals a reference, hence the new one; the caller keeps its own.
  PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
  raise_instance(exc);
}

void raise_os_error(int err, py::handle path) {
  // The call below reads errno to choose the OSError subclass, for example ENOENT gives
  // FileNotFoundError.
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

py::str format_exception(py::handle format_exception, const py::error_already_set& e) {
  py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  PyObject* args[] = {e.type().ptr(), e.value().ptr(), trace.ptr()};
  PyObject* lines = PyObject_Vectorcall(format_exception.ptr(), args, 3, nullptr);
  if (!lines) throw py::error_already_set();
  PyObject* text = PyUnicode_Join(py::str("").ptr(), lines);
  Py_DECREF(lines);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

bool is(const py::error_already_set& e, py::handle kind) { return e.matches(kind); }
bool is(const py::error_already_set& e, PyObject* kind) { return e.matches(kind); }

py::object kind(const char* module, const char* name) { return py::module_::import(module).attr(name); }

}  // namespace zx::errors
