// Python's `with manager as target: ...` around a C++ body.
//
// __enter__ and __exit__ are looked up on the manager's class, as the with
// statement does.  An error of the body goes to __exit__ as (class, instance,
// traceback or None) while it is the exception being handled, so that an
// error __exit__ raises itself carries it as __context__; a true answer
// suppresses it, any other re-raises it unchanged.  An error raised from C
// code has no traceback: passing that null on through pybind11 would replace
// the real error by a conversion failure.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace zx::with_block {

namespace py = pybind11;

// While alive, `exc` is the exception being handled, as inside an except
// block: errors raised meanwhile carry it as their __context__, and
// sys.exc_info() shows it.
class handling {
 public:
  explicit handling(PyObject* exc) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
  ~handling() {
    PyErr_SetHandledException(saved_ ? saved_ : Py_None);
    Py_XDECREF(saved_);
  }
  handling(const handling&) = delete;
  handling& operator=(const handling&) = delete;

 private:
  PyObject* saved_;
};

// The active C++ exception (call inside a catch) as a Python error, translated
// as pybind11 translates what leaves a bound function.
py::error_already_set as_python_error();

class scope {
 public:
  explicit scope(py::handle manager);  // looks both methods up, then enters
  const py::object& target() const { return target_; }
  // __exit__ with the body's error; true when it suppressed the error.
  bool leave_with(const py::error_already_set& e);
  // __exit__(None, None, None).
  void leave();

 private:
  py::object manager_, exit_, target_;
};

// What run() hands back: a Python value as an object (never a lazy attribute
// or item accessor into the body's own locals).
template <typename R>
using result_of = std::conditional_t<std::is_convertible_v<R, py::object>, py::object, R>;

// with manager as target: return body(target).  nullopt when __exit__
// suppressed the body's error.
template <typename Body>
auto run(py::handle manager, Body&& body)
    -> std::optional<result_of<decltype(body(std::declval<py::object>()))>> {
  scope s(manager);
  std::optional<result_of<decltype(body(std::declval<py::object>()))>> result;
  try {
    result.emplace(body(s.target()));
  } catch (...) {
    py::error_already_set e = as_python_error();
    if (s.leave_with(e)) return std::nullopt;
    throw e;
  }
  s.leave();
  return result;
}

}  // namespace zx::with_block
