/*
 * Runs the two halves of a with statement around a C++ body. Constructing a scope finds and calls
 * __enter__; after that one of leave or leave_with ends the block, the latter fed by
 * as_python_error from inside a catch, as run in the header does.
 */
#include "common/with_block.hpp"
#include "common/cpython_layout.hpp"

namespace zx::with_block {

py::error_already_set as_python_error() {
  try {
    // Rethrows the exception in flight only to sort it by type; outside a catch block there is
    // none, and a bare throw terminates.
    throw;
  } catch (py::error_already_set& e) {
    return e;
  } catch (...) {
    namespace d = py::detail;
    // Module-local translators get the first try; the one that accepts leaves a Python error set,
    // which the return below picks up.
    if (!d::apply_exception_translators(d::get_local_internals().registered_exception_translators) &&
        !d::apply_exception_translators(d::get_internals().registered_exception_translators))
      PyErr_SetString(PyExc_SystemError, "with 块中抛出了未知的 C++ 异常");
    return py::error_already_set();
  }
}

namespace {

// type(obj).name bound to obj, as the interpreter looks special methods up.
py::object special(py::handle obj, const char* name) {
  py::str key(name);
  PyObject* f = zx::cpython::type_lookup(Py_TYPE(obj.ptr()), key.ptr());
  if (!f) {
    PyErr_SetObject(PyExc_AttributeError, key.ptr());
    throw py::error_already_set();
  }
  descrgetfunc get = Py_TYPE(f)->tp_descr_get;
  if (!get) return py::reinterpret_borrow<py::object>(f);
  PyObject* bound = get(f, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (!bound) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

}  // namespace

scope::scope(py::handle manager) : manager_(py::reinterpret_borrow<py::object>(manager)) {
  // Both lookups come before the call, so a manager without __exit__ fails before it is entered.
  py::object enter = special(manager, "__enter__");
  exit_ = special(manager, "__exit__");
  target_ = enter();
}

bool scope::leave_with(const py::error_already_set& e) {
  PyObject* value = e.value().ptr();
  PyObject* tb = PyException_GetTraceback(value);  // new reference, or null
  py::object trace = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
  handling h(value);
  PyObject* args[] = {e.type().ptr(), value, trace.ptr()};
  PyObject* r = PyObject_Vectorcall(exit_.ptr(), args, 3, nullptr);
  if (!r) throw py::error_already_set();
  // Truth testing can run Python code and fail: -1 is an error, not a true answer.
  const int suppress = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (suppress < 0) throw py::error_already_set();
  return suppress == 1;
}

void scope::leave() {
  PyObject* args[] = {Py_None, Py_None, Py_None};
  PyObject* r = PyObject_Vectorcall(exit_.ptr(), args, 3, nullptr);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

}  // namespace zx::with_block
