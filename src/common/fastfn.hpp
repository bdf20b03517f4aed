// Named C-API callables and properties for the Python face.
//
// function() makes a vectorcall callable that looks like a Python function
// to whoever inspects it (__name__, __qualname__, __module__, __doc__,
// __signature__, a __dict__ for functools.wraps) and binds as a method as a
// Python function does (the interpreter calls it unbound, self first).  Its
// arguments are parsed by fastarg, so a bad call raises Python's own
// TypeError.  property() makes a subclass instance of the builtin property
// whose reads and writes call C++ directly, with no argument parsing.
//
// A body is a captureless lambda; C++20 lets the thunk make it anew, so no
// state rides along except one optional Python object (`data`, e.g. an
// interned field name), handed back on every call.  Bodies may throw
// pybind11's exceptions: they reach the caller as the Python error.
//
//   method body:  (PyObject* const* a) or (PyObject* const* a, PyObject* data)
//                 a[i] is parameter i (self first), defaults filled in;
//                 returns PyObject* (new reference), a py::object, or void.
//   getter:       (PyObject* self) or (PyObject* self, PyObject* data)
//   setter:       (PyObject* self, PyObject* value[, PyObject* data]) -> void
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "common/fastarg.hpp"

namespace zx::fastfn {

namespace py = pybind11;
using fastarg::param;

using raw_body = PyObject* (*)(PyObject* const* args, PyObject* data);
using raw_getter = PyObject* (*)(PyObject* self, PyObject* data);
using raw_setter = int (*)(PyObject* self, PyObject* value, PyObject* data);

struct meta {
  const char* name;
  std::string qualname;  // empty: the name
  const char* module;
  const char* doc = nullptr;
};

py::object make_function(const meta& m, std::initializer_list<param> params, raw_body body,
                         py::object data = py::object());
py::object make_property(const meta& m, raw_getter get, raw_setter set, py::object data = py::object());

// Sets the pending Python error for a C++ exception thrown by a body (a
// py::cast_error becomes the TypeError Python gives for the same value).
void translate_exception() noexcept;
void set_cast_error(const char* what) noexcept;

namespace detail {

template <class R>
PyObject* result(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, PyObject*>)
    return r;
  else
    return py::object(std::forward<R>(r)).release().ptr();
}

template <class F>
PyObject* body_thunk(PyObject* const* a, PyObject* data) {
  try {
    if constexpr (std::is_invocable_v<F, PyObject* const*, PyObject*>) {
      using R = std::invoke_result_t<F, PyObject* const*, PyObject*>;
      if constexpr (std::is_void_v<R>) {
        F{}(a, data);
        Py_RETURN_NONE;
      } else {
        return result(F{}(a, data));
      }
    } else {
      using R = std::invoke_result_t<F, PyObject* const*>;
      if constexpr (std::is_void_v<R>) {
        F{}(a);
        Py_RETURN_NONE;
      } else {
        return result(F{}(a));
      }
    }
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class G>
PyObject* getter_thunk(PyObject* self, PyObject* data) {
  try {
    if constexpr (std::is_invocable_v<G, PyObject*, PyObject*>)
      return result(G{}(self, data));
    else
      return result(G{}(self));
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class S>
int setter_thunk(PyObject* self, PyObject* value, PyObject* data) {
  try {
    if constexpr (std::is_invocable_v<S, PyObject*, PyObject*, PyObject*>)
      S{}(self, value, data);
    else
      S{}(self, value);
    return 0;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

}  // namespace detail

// A module-level function (qualname = name) or, with a qualname, a method.
template <class F>
py::object function(const meta& m, std::initializer_list<param> params, F, py::object data = py::object()) {
  static_assert(std::is_empty_v<F>, "a body captures nothing: pass state as `data`");
  return make_function(m, params, &detail::body_thunk<F>, std::move(data));
}

template <class G>
py::object getter(const meta& m, G, py::object data = py::object()) {
  static_assert(std::is_empty_v<G>, "a getter captures nothing: pass state as `data`");
  return make_property(m, &detail::getter_thunk<G>, nullptr, std::move(data));
}

template <class G, class S>
py::object property(const meta& m, G, S, py::object data = py::object()) {
  static_assert(std::is_empty_v<G> && std::is_empty_v<S>, "accessors capture nothing: pass state as `data`");
  return make_property(m, &detail::getter_thunk<G>, &detail::setter_thunk<S>, std::move(data));
}

// The same for bodies that carry state (a capturing lambda, a
// std::function): held on the heap, reached through one indirect call.
// For module set-up code that builds many similar members from a table.
using boxed_body = std::function<py::object(PyObject* const* args)>;
using boxed_getter = std::function<py::object(py::handle self)>;
py::object function_boxed(const meta& m, std::initializer_list<param> params, boxed_body body);
py::object getter_boxed(const meta& m, boxed_getter get);

// A body written the pybind11 way, f(py::object self, py::object x, ...)
// returning a Python object, a C++ value or nothing, as a boxed body: each
// parameter is handed over as a py::object, the result converted once.
namespace detail {
template <class T>
struct arity : arity<decltype(&T::operator())> {};
template <class R, class... A>
struct arity<R (*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class C, class... A>
struct arity<R (C::*)(A...) const> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class C, class... A>
struct arity<R (C::*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};

template <class R>
py::object to_py(R&& r) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>)
    return py::reinterpret_borrow<py::object>(r);
  else
    return py::cast(std::forward<R>(r));
}
}  // namespace detail

namespace detail {
template <class F, std::size_t... I>
py::object call_with(const F& f, PyObject* const* a, std::index_sequence<I...>) {
  using R = decltype(f(py::reinterpret_borrow<py::object>(a[I])...));
  if constexpr (std::is_void_v<R>) {
    f(py::reinterpret_borrow<py::object>(a[I])...);
    return py::none();
  } else {
    return to_py(f(py::reinterpret_borrow<py::object>(a[I])...));
  }
}
}  // namespace detail

template <class F>
boxed_body adapt(F f) {
  constexpr std::size_t n = detail::arity<std::decay_t<F>>::value;
  return [f](PyObject* const* a) -> py::object {
    return detail::call_with(f, a, std::make_index_sequence<n>{});
  };
}

// A callable that takes its arguments as they come (a *args, **kwargs
// function): `impl` sees the raw vectorcall arguments and the held `data`.
// `sig` (an inspect.Signature, or none) becomes its __signature__.
using raw_impl = PyObject* (*)(PyObject* data, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
py::object raw_function(const meta& m, raw_impl impl, py::object data, py::object sig = py::none());

// A read-only property over one instance field (the interned `field`, read
// from the instance __dict__).
py::object field(const meta& m, const char* field);

}  // namespace zx::fastfn
