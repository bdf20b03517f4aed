/*
 * Builds a garbage-collected Python callable that carries a wrapped object, a state object and a
 * C++ implementation to run on each call. Both make() overloads meet in make_object, which fills
 * the object, hands it to the collector and optionally copies the target's metadata. A call enters
 * wrapper_vectorcall and goes to the stored implementation: either the caller's raw function, or
 * call_generic, which first packs the arguments for a std::function. Implementations get the
 * wrapper itself and read its target and state back through wrapped() and state().
 */
#include "common/callwrap.hpp"

#include <structmember.h>

#include <new>

#include "common/fastfn.hpp"

namespace zx::callwrap {

namespace {

struct wrapper_object {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* wrapped;
  PyObject* state;
  PyObject* dict;
  PyObject* weakrefs;
  vector_impl fast;
  generic_impl* generic;  // owned; null on the fast path
};

// Keyword values follow the positional ones in args, and kwnames holds only their names: for f(1,
// 2, k=3), n is 2 and k's value is args[2]. The interpreter's C frames cannot carry C++
// exceptions, so each one caught here becomes a pending Python error.
PyObject* call_generic(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* w = reinterpret_cast<wrapper_object*>(self);
  try {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    py::tuple pos(n);
    for (Py_ssize_t i = 0; i < n; ++i) pos[i] = py::reinterpret_borrow<py::object>(args[i]);
    py::dict kw;
    if (kwnames) {
      const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t i = 0; i < k; ++i)
        kw[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[n + i]);
    }
    py::object r = (*w->generic)(w->wrapped, w->state, py::args(std::move(pos)), py::kwargs(std::move(kw)));
    return r.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::cast_error& e) {
    // cast_error derives from builtin_exception, so this clause has to stand before that one to be
    // reached.
    fastfn::set_cast_error(e.what());
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* w = reinterpret_cast<wrapper_object*>(self);
  return w->fast(self, args, nargsf, kwnames);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<wrapper_object*>(self);
  // An instance of a heap type owns a reference to its type, so the collector must see it too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->wrapped);
  Py_VISIT(w->state);
  Py_VISIT(w->dict);
  return 0;
}

int wrapper_clear(PyObject* self) {
  auto* w = reinterpret_cast<wrapper_object*>(self);
  Py_CLEAR(w->wrapped);
  Py_CLEAR(w->state);
  Py_CLEAR(w->dict);
  return 0;
}

// Untracking comes first, so that a collection started by the releases below never visits a
// half-cleared object. The type is read up front and released last, because tp_free still needs
// it.
void wrapper_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<wrapper_object*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (w->weakrefs) PyObject_ClearWeakRefs(self);
  wrapper_clear(self);
  delete w->generic;
  w->generic = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* wrapper_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Looked up on the class there is no instance to bind, so the wrapper itself is returned.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* wrapper_repr(PyObject* self) {
  PyObject* name = PyObject_GetAttrString(self, "__qualname__");
  if (!name) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<wrapped function at %p>", self);
  }
  PyObject* r = PyUnicode_FromFormat("<function %S at %p>", name, self);
  Py_DECREF(name);
  return r;
}

// PyType_FromSpec reads these special names as the type's slot offsets, not as ordinary members.
PyMemberDef wrapper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(wrapper_object, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(wrapper_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(wrapper_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(wrapper_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(wrapper_repr)},
    {Py_tp_members, wrapper_members},
    {Py_tp_getset, wrapper_getset},
    {0, nullptr}};

// The method-descriptor flag lets the interpreter call obj.name(x) with obj as first argument and
// no bound method built, which must match what wrapper_descr_get binds.
PyType_Spec wrapper_spec = {
    "zantrix_common.wrapped_function", sizeof(wrapper_object), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    wrapper_slots};

PyTypeObject* wrapper_type() {
  // One type per extension module (this library is linked into each);
  // created on first use and kept for the life of the process.
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&wrapper_spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

py::object make_object(py::object wrapped, vector_impl fast, generic_impl* generic, py::object state,
                       bool copy_metadata) {
  PyTypeObject* tp = wrapper_type();
  auto* w = PyObject_GC_New(wrapper_object, tp);
  if (!w) {
    delete generic;
    throw py::error_already_set();
  }
  // PyObject_GC_New leaves these fields uninitialised, so all are set before tracking lets the
  // collector traverse them.
  w->vectorcall = wrapper_vectorcall;
  w->wrapped = wrapped.release().ptr();
  w->state = state.release().ptr();
  w->dict = nullptr;
  w->weakrefs = nullptr;
  w->fast = fast;
  w->generic = generic;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(w));
  if (copy_metadata) {
    py::module_::import("functools").attr("update_wrapper")(obj, py::handle(w->wrapped));
  }
  return obj;
}

}  // namespace

py::object make(py::object wrapped, vector_impl impl, py::object state, bool copy_metadata) {
  return make_object(std::move(wrapped), impl, nullptr, std::move(state), copy_metadata);
}

// The std::function lives on the heap because the wrapper's memory is allocated without running
// C++ constructors; wrapper_dealloc deletes it.
py::object make(py::object wrapped, generic_impl impl, py::object state, bool copy_metadata) {
  return make_object(std::move(wrapped), call_generic, new generic_impl(std::move(impl)), std::move(state),
                     copy_metadata);
}

// The cast is unchecked: self must be a wrapper object.
PyObject* wrapped(PyObject* self) noexcept { return reinterpret_cast<wrapper_object*>(self)->wrapped; }
PyObject* state(PyObject* self) noexcept { return reinterpret_cast<wrapper_object*>(self)->state; }

// Compares the exact type, so a wrapper made by another extension module, which has its own type,
// gives false.
bool is_wrapper(py::handle obj) noexcept {
  return obj && Py_TYPE(obj.ptr()) == wrapper_type();
}

}  // namespace zx::callwrap
