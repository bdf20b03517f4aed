/*
 * Builds the two Python types behind these C++ callables, a vectorcall function object and a
 * subclass of the builtin property, and the factories that fill them in. A call enters through the
 * function's vectorcall pointer: function_vectorcall gives the body the caller's arguments as they
 * are or after parsing, raw_vectorcall passes everything on unparsed. make_property keeps its
 * accessors twice, inside the property for attribute access and in a capsule for fget and fset.
 * State travels as one owned Python object, data; a std::function is boxed in a capsule to fit
 * there. Exceptions from boxed callables become the Python error in translate_exception.
 */
#include "common/fastfn.hpp"

#include <structmember.h>

#include <memory>
#include <new>
#include <string>

#include "common/fields.hpp"

namespace zx::fastfn {

// Recovers both type names from pybind11's message by text search, then picks Python's wording by
// the C++ type. The message quoted below gives value "str" and target "long", hence "'str' object
// cannot be interpreted as an integer".
void set_cast_error(const char* what) noexcept {
  // pybind11 says "Unable to cast Python instance of type <class 'str'> to
  // C++ type 'long'"; the caller reads what Python says for the same value.
  const std::string text = what ? what : "";
  // These stand when the message lacks the expected parts: with neither type found the error reads
  // "'?' object is not of the expected type".
  std::string value = "?", target;
  const std::size_t q1 = text.find("<class '");
  if (q1 != std::string::npos) {
    const std::size_t from = q1 + 8, to = text.find('\'', from);
    if (to != std::string::npos) {
      value = text.substr(from, to - from);
      // Keeps the last component of a dotted name, as Python's own messages do: "datetime.date"
      // becomes "date".
      const std::size_t dot = value.rfind('.');
      if (dot != std::string::npos) value = value.substr(dot + 1);
    }
  }
  const std::size_t c1 = text.find("C++ type '");
  if (c1 != std::string::npos) {
    // Searches from the end, so a quote inside the C++ type name does not cut it short.
    const std::size_t from = c1 + 10, to = text.rfind('\'');
    if (to != std::string::npos && to > from) target = text.substr(from, to - from);
  }
  auto has = [&](const char* word) { return target.find(word) != std::string::npos; };
  // The order of these tests matters because they match substrings: "long double" contains "long"
  // too, and must be caught by the "double" test before the integer one.
  if (has("string") || has("char"))
    PyErr_Format(PyExc_TypeError, "expected str, not %s", value.c_str());
  else if (has("double") || has("float"))
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", value.c_str());
  else if (has("bool"))
    PyErr_Format(PyExc_TypeError, "expected bool, not %s", value.c_str());
  else if (has("int") || has("long") || has("short") || has("size_t"))
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", value.c_str());
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not of the expected type", value.c_str());
}

// Must be called from inside a catch handler: it takes the exception being handled as its input,
// and a rethrow with none active ends the process.
void translate_exception() noexcept {
  // A value the C++ side cannot take is a TypeError in Python's words.
  try {
    try {
      // Rethrows the caller's exception just to test its type. Once the inner handlers are left,
      // the caller's exception is the current one again, which the translators below rely on.
      throw;
    } catch (const py::cast_error& e) {
      set_cast_error(e.what());
      return;
    } catch (...) {
    }
  } catch (...) {
  }
  // pybind11's own translators, module-local first: every exception maps
  // exactly as it would from a pybind11 function (std::invalid_argument is
  // ValueError, a registered exception its class, ...).
  try {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators))
      return;
    if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
      return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  } catch (...) {
    // Reached when the translation itself throws. An error still has to be set, because callers
    // return nullptr or -1 right after.
    PyErr_SetString(PyExc_RuntimeError, "未知的 C++ 异常");
  }
}

namespace {

// --- functions ------------------------------------------------------------

struct function_object {
  // The interpreter finds the vectorcall pointer through __vectorcalloffset__, so swapping this
  // field changes how the object is called.
  PyObject_HEAD vectorcallfunc vectorcall;
  // Null for raw functions, whose vectorcall never reads it.
  raw_body body;
  raw_impl raw;             // set for functions that parse nothing
  fastarg::params* params;  // owned
  // Owned reference or nullptr, passed to the body on every call.
  PyObject* data;
  // Created on first use by own_dict or by generic attribute setting, so it may be null.
  PyObject* dict;
  PyObject* weakrefs;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

// nargsf is passed on with its flag bit, so impl has to apply PyVectorcall_NARGS. Nothing is
// caught here: impl reports failure by setting the Python error and returning nullptr.
PyObject* raw_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  function_object* f = as_function(self);
  return f->raw(f->data, args, nargsf, kwnames);
}

// When exact accepts the call, the body reads the caller's own argument array with no copying.
// Otherwise parse lays the arguments out by parameter in a stack array, which lives only until the
// body returns.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  function_object* f = as_function(self);
  if (f->params->exact(nargsf, kwnames)) return f->body(args, f->data);
  PyObject* slots[fastarg::params::max_params];
  if (!f->params->parse(args, nargsf, kwnames, slots)) return nullptr;
  PyObject* r = f->body(slots, f->data);
  // The keyword dict sits in the last slot, slots[2] for three parameters, and this call owns it.
  // It is released whether or not the body failed; the other slots are not released here.
  if (f->params->has_kwargs()) Py_DECREF(slots[f->params->size() - 1]);
  return r;
}

// An instance of a heap type holds a reference to its type, so the type is visited as well;
// otherwise the collector could not account for that reference.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_function(self)->data);
  Py_VISIT(as_function(self)->dict);
  return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so function_dealloc may run this again
// after the collector did.
int function_clear(PyObject* self) {
  Py_CLEAR(as_function(self)->data);
  Py_CLEAR(as_function(self)->dict);
  return 0;
}

// Untracking comes first so the collector never sees a half-destroyed object, and weak references
// are cleared while the fields are still intact. The type is read before the memory is freed and
// its reference dropped last, as the instance kept it alive.
void function_dealloc(PyObject* self) {
  function_object* f = as_function(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  delete f->params;
  f->params = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Access through the class yields the function itself, access through an instance a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  PyObject* name = PyObject_GetAttrString(self, "__qualname__");
  if (!name) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject* r = PyUnicode_FromFormat("<function %S at %p>", name, self);
  Py_DECREF(name);
  return r;
}

// Returns a borrowed reference, or nullptr with the Python error set.
PyObject* own_dict(PyObject* self) {
  function_object* f = as_function(self);
  if (!f->dict) f->dict = PyDict_New();
  return f->dict;
}

// Made on first request: building an inspect.Signature imports inspect,
// which a module's import should not pay for.
PyObject* get_signature(PyObject* self, void*) {
  PyObject* dict = own_dict(self);
  if (!dict) return nullptr;
  // A signature assigned by the user or built earlier wins. The lookup gives a borrowed reference,
  // hence the new one returned.
  PyObject* s = PyDict_GetItemString(dict, "__signature__");
  if (s) return Py_NewRef(s);
  try {
    py::object sig = as_function(self)->params->signature();
    if (PyDict_SetItemString(dict, "__signature__", sig.ptr()) < 0) return nullptr;
    return sig.release().ptr();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// A null value means del: the next read then builds the signature anew from params, and deleting
// an absent one raises KeyError.
int set_signature(PyObject* self, PyObject* value, void*) {
  PyObject* dict = own_dict(self);
  if (!dict) return -1;
  if (value) return PyDict_SetItemString(dict, "__signature__", value);
  return PyDict_DelItemString(dict, "__signature__");
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// __signature__ is a data descriptor on the type, so it takes precedence over the instance dict
// entry of the same name. That lets the getter use that entry as its cache.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_members, function_members},
                                {Py_tp_getset, function_getset},
                                {0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip function_descr_get and pass self as the
// first argument, so both routes must stay equivalent.
PyType_Spec function_spec = {"zantrix_common.fast_function", sizeof(function_object), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                             function_slots};

PyTypeObject* function_type() {
  // One per extension module (this library is linked into each), kept for
  // the life of the process.
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&function_spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// These land in the instance's __dict__, since the type defines no setters for them.
void set_meta(py::handle obj, const meta& m) {
  obj.attr("__name__") = py::str(m.name);
  obj.attr("__qualname__") = py::str(m.qualname.empty() ? std::string(m.name) : m.qualname);
  obj.attr("__module__") = py::str(m.module);
  obj.attr("__doc__") = m.doc ? py::object(py::str(m.doc)) : py::object(py::none());
}

// --- properties -------------------------------------------------------------
// A subclass of the builtin property (so isinstance(p, property) holds and
// fget/fset/__doc__ are there for introspection) whose reads and writes skip
// the Python call of fget/fset.  Its own fields follow property's layout.

struct accessor {
  // Lives in the extra bytes behind property's own struct. set is null for a read-only property;
  // data is an owned reference or null.
  raw_getter get;
  raw_setter set;
  PyObject* data;
};

// Read at run time, so it follows the running interpreter's property. With a basicsize of 64, the
// accessor starts at byte 64 and, with three 8-byte pointers, instances take 88 bytes.
Py_ssize_t accessor_offset() { return PyProperty_Type.tp_basicsize; }
accessor* acc(PyObject* self) {
  return reinterpret_cast<accessor*>(reinterpret_cast<char*>(self) + accessor_offset());
}

PyObject* property_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  accessor* a = acc(self);
  return a->get(obj, a->data);
}

// A delete arrives as a null value and must not reach the C++ setter, which expects an object.
int property_set(PyObject* self, PyObject* obj, PyObject* value) {
  accessor* a = acc(self);
  // A missing setter (and a delete) raise exactly as property does.
  if (!value || !a->set) return PyProperty_Type.tp_descr_set(self, obj, value);
  return a->set(obj, value, a->data);
}

int property_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(acc(self)->data);
  return PyProperty_Type.tp_traverse(self, visit, arg);
}

int property_clear(PyObject* self) {
  Py_CLEAR(acc(self)->data);
  return PyProperty_Type.tp_clear ? PyProperty_Type.tp_clear(self) : 0;
}

// The accessor's data goes first, while the memory still exists; the type is saved beforehand
// because its reference can be dropped only after the instance is gone.
void property_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  Py_CLEAR(acc(self)->data);
  PyProperty_Type.tp_dealloc(self);  // untracks and frees
  Py_DECREF(tp);
}

PyTypeObject* property_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(property_get)},
                                  {Py_tp_descr_set, reinterpret_cast<void*>(property_set)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(property_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(property_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(property_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"zantrix_common.fast_property",
                               static_cast<int>(accessor_offset() + sizeof(accessor)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyProperty_Type));
    if (!bases) throw py::error_already_set();
    PyObject* t = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (!t) throw py::error_already_set();
    // The type's own __doc__ (None) would shadow property's __doc__ slot,
    // where each instance keeps its text.
    auto* tp = reinterpret_cast<PyTypeObject*>(t);
    if (PyDict_DelItemString(tp->tp_dict, "__doc__") < 0) PyErr_Clear();
    // tp_dict was changed directly, so cached attribute lookups for the type have to be discarded.
    PyType_Modified(tp);
    return tp;
  }();
  return type;
}

// fget / fset of a fast property, for whoever calls them directly.
struct accessor_pair {
  raw_getter get;
  raw_setter set;
  py::object data;
};

accessor_pair* pair_of(PyObject* capsule) {
  return static_cast<accessor_pair*>(PyCapsule_GetPointer(capsule, "zx.fastfn.accessor"));
}

// The unique_ptr owns the pair until the capsule exists; from then on the capsule's destructor
// deletes it, which also drops the reference to data.
py::object accessor_capsule(raw_getter get, raw_setter set, py::object data) {
  auto pair = std::make_unique<accessor_pair>(accessor_pair{get, set, std::move(data)});
  PyObject* c = PyCapsule_New(pair.get(), "zx.fastfn.accessor", [](PyObject* c) {
    delete static_cast<accessor_pair*>(PyCapsule_GetPointer(c, "zx.fastfn.accessor"));
  });
  if (!c) throw py::error_already_set();
  pair.release();
  return py::reinterpret_steal<py::object>(c);
}

PyObject* call_get(PyObject* const* a, PyObject* capsule) {
  accessor_pair* p = pair_of(capsule);
  return p->get(a[0], p->data.ptr());
}

PyObject* call_set(PyObject* const* a, PyObject* capsule) {
  accessor_pair* p = pair_of(capsule);
  if (p->set(a[0], a[1], p->data.ptr()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* read_field(PyObject* self, PyObject* name) { return fields::get(self, name); }

}  // namespace

// The parameters are parsed before allocation, so a failure there leaves no half-built object.
// Every field is set before tracking, since the collector may traverse the object from then on,
// and obj owns it before set_meta can throw.
py::object make_function(const meta& m, std::initializer_list<param> params, raw_body body, py::object data) {
  std::string qualname = m.qualname.empty() ? std::string(m.name) : m.qualname;
  auto parsed = std::make_unique<fastarg::params>(qualname, params);
  auto* f = PyObject_GC_New(function_object, function_type());
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->body = body;
  f->raw = nullptr;
  f->params = parsed.release();
  f->data = data ? data.release().ptr() : nullptr;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  set_meta(obj, m);
  return obj;
}

// Starts as a function with no parameters and a null body, then switches the vectorcall pointer
// before anyone can call it.
py::object raw_function(const meta& m, raw_impl impl, py::object data, py::object sig) {
  py::object f = make_function(m, {}, nullptr, std::move(data));
  auto* fo = as_function(f.ptr());
  fo->raw = impl;
  fo->vectorcall = raw_vectorcall;
  if (!sig.is_none()) f.attr("__signature__") = sig;
  return f;
}

// data gets two owners, the capsule behind fget and fset and the property's accessor, so either
// may outlive the other.
py::object make_property(const meta& m, raw_getter get, raw_setter set, py::object data) {
  py::object capsule = accessor_capsule(get, set, data);
  py::object fget = make_function(m, {"self"}, call_get, capsule);
  py::object fset = set ? make_function(m, {"self", "value"}, call_set, capsule) : py::object(py::none());
  py::object doc = m.doc ? py::object(py::str(m.doc)) : py::object(py::none());
  PyObject* p = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(property_type()), fget.ptr(),
                                             fset.ptr(), Py_None, doc.ptr(), nullptr);
  if (!p) throw py::error_already_set();
  // The allocator zeroed these bytes, so a collection during the constructor call met a null data.
  accessor* a = acc(p);
  a->get = get;
  a->set = set;
  a->data = data ? data.release().ptr() : nullptr;
  return py::reinterpret_steal<py::object>(p);
}

namespace {

template <class T>
py::object box(T value) {
  auto* held = new T(std::move(value));
  PyObject* c = PyCapsule_New(held, "zx.fastfn.boxed", [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, "zx.fastfn.boxed"));
  });
  if (!c) {
    delete held;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(c);
}

// T must be the type given to box: all boxed types share one capsule name, so the name check
// cannot tell them apart. The reference is valid while the capsule lives.
template <class T>
T& unbox(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, "zx.fastfn.boxed"));
}

// Catches everything, so no C++ exception unwinds through the interpreter's C frames.
PyObject* call_boxed_body(PyObject* const* a, PyObject* data) {
  try {
    return unbox<boxed_body>(data)(a).release().ptr();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

PyObject* call_boxed_getter(PyObject* self, PyObject* data) {
  try {
    return unbox<boxed_getter>(data)(self).release().ptr();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

}  // namespace

// box deduces boxed_body here, the type call_boxed_body unboxes; the two must change together.
py::object function_boxed(const meta& m, std::initializer_list<param> params, boxed_body body) {
  return make_function(m, params, call_boxed_body, box(std::move(body)));
}

py::object getter_boxed(const meta& m, boxed_getter get) {
  return make_property(m, call_boxed_getter, nullptr, box(std::move(get)));
}

// Interning lets a dict lookup match the key by identity before comparing text. The name travels
// as data to read_field, and the null setter makes the property read-only.
py::object field(const meta& m, const char* name) {
  py::object interned = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
  if (!interned) throw py::error_already_set();
  return make_property(m, read_field, nullptr, interned);
}

}  // namespace zx::fastfn
