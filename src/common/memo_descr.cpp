/*
 * Implements descriptors that compute an attribute through a Python getter and differ in where the
 * result is kept: on the instance, nowhere, or in a weak-keyed table. Slot functions reach an
 * object's fields by casting self to one of three structs, so a type's slots and its struct size
 * must belong together. Table reads go through lookup, call_getter and store; the timed variant
 * adds a clock read and an age check. set_cache keeps the table and its inner dict in step. add_to
 * must run first, as it fills the interned names and type pointers the slots rely on.
 */
#include "common/memo_descr.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/fastarg.hpp"
#include "common/modglobal.hpp"
#include "common/namedfn.hpp"

namespace zx::memo_descr {

namespace {

// ---------------------------------------------------------------- shared state

struct names_t {
  PyObject* time;
  PyObject* weak_key_dictionary;
  PyObject* data;
  PyObject* name;
  PyObject* get;
  PyObject* func;
};
names_t names;

PyTypeObject* weak_key_dictionary_type = nullptr;  // the real class, for the fast path
PyTypeObject* activedictval_type = nullptr;
// Used by activedictval_get for the views it makes, so it must be set before an activedictval is
// read.
PyTypeObject* view_type = nullptr;

// The class name without its module path, for error messages: "pkg.mod.lazyval" gives "lazyval",
// and a name with no dot is returned whole. The result points into tp_name and is not to be freed.
const char* short_name(PyTypeObject* tp) {
  const char* dot = std::strrchr(tp->tp_name, '.');
  return dot ? dot + 1 : tp->tp_name;
}

// A read through the class reaches a descriptor slot as a null obj from C; None is accepted as
// meaning the same.
bool no_instance(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// time.time(), with `time` looked up as a global at each read so a patched
// clock takes effect.
PyObject* now() {
  PyObject* time_mod = modattr::global(names.time);
  if (!time_mod) return nullptr;
  // The same interned string serves twice: first as the module's global, then as the function
  // inside it.
  PyObject* fn = PyObject_GetAttr(time_mod, names.time);
  if (!fn) return nullptr;
  PyObject* r = PyObject_CallNoArgs(fn);
  Py_DECREF(fn);
  return r;
}

// Returns nullptr so that object-returning callers can return the call itself; callers with an int
// result set the error here and then return -1.
PyObject* missing_field(PyObject* self, const char* field) {
  PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", short_name(Py_TYPE(self)), field);
  return nullptr;
}

// Collector slots for an object whose PyObject* fields are listed; the
// weak-reference list is cleared where the object has one.
template <typename T, PyObject* T::*... fields>
struct gc_slots {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, so the collector has to see that
    // edge too, or cycles through the class could not be freed.
    Py_VISIT(Py_TYPE(self));
    T* o = reinterpret_cast<T*>(self);
    for (PyObject* f : {o->*fields...}) Py_VISIT(f);
    return 0;
  }
  static int clear(PyObject* self) {
    T* o = reinterpret_cast<T*>(self);
    // Takes the field by reference because Py_CLEAR nulls it before dropping the object. Python
    // code run by that drop then finds an empty field, not a dangling pointer.
    auto clear_one = [](PyObject*& f) { Py_CLEAR(f); };
    (clear_one(o->*fields), ...);
    return 0;
  }
  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking comes first so that a collection started by the steps below cannot traverse a
    // half-cleared object. The type is released last, since tp_free is still read from it.
    PyObject_GC_UnTrack(self);
    if constexpr (requires(T o) { o.weakrefs; }) {
      if (reinterpret_cast<T*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    }
    clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
  }
};

void* slot(auto fn) { return reinterpret_cast<void*>(fn); }

// `own` followed by the collector's slots (every GC type names its own) and
// the terminator.
template <typename GC>
std::vector<PyType_Slot> with_gc(std::initializer_list<PyType_Slot> own) {
  std::vector<PyType_Slot> slots(own);
  slots.push_back({Py_tp_dealloc, slot(GC::dealloc)});
  slots.push_back({Py_tp_traverse, slot(GC::traverse)});
  slots.push_back({Py_tp_clear, slot(GC::clear)});
  slots.push_back({0, nullptr});
  return slots;
}

// ------------------------------------------------- lazy_property, activedictval

struct func_descr {
  PyObject ob_base;
  PyObject* func;
  PyObject* dict;
  PyObject* weakrefs;
};

func_descr* as_func(PyObject* o) { return reinterpret_cast<func_descr*>(o); }
using func_gc = gc_slots<func_descr, &func_descr::func, &func_descr::dict>;

// Binds (args, kwds) of a slot call as a Python method of the same
// parameters would (`first` is self or cls), with Python's own errors.
bool bind(PyObject* first, PyObject* args, PyObject* kwds, const fastarg::params& p, PyObject** out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t nk = kwds ? PyDict_GET_SIZE(kwds) : 0;
  std::vector<PyObject*> v;
  // Lays the arguments out as a vectorcall does: first, the positionals, then the keyword values
  // in the order of the names tuple. With one positional and one keyword this gives three values,
  // of which 1 + n = 2 count as positional. The vector holds borrowed references, kept alive by
  // args and kwds.
  v.reserve(static_cast<std::size_t>(1 + n + nk));
  v.push_back(first);
  for (Py_ssize_t i = 0; i < n; ++i) v.push_back(PyTuple_GET_ITEM(args, i));
  py::object names;
  if (nk) {
    names = py::reinterpret_steal<py::object>(PyTuple_New(nk));
    if (!names) return false;
    Py_ssize_t pos = 0, j = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      PyTuple_SET_ITEM(names.ptr(), j++, Py_NewRef(key));
      v.push_back(value);
    }
  }
  return p.parse(v.data(), static_cast<std::size_t>(1 + n), names.ptr(), out);
}

int func_descr_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const fastarg::params lazy_property("lazy_property.__init__", {"self", "func"});
  static const fastarg::params activedictval("activedictval.__init__", {"self", "func"});
  PyObject* a[2];
  // One init serves both types; the type check, which subclasses pass as well, only picks the name
  // shown in argument errors.
  if (!bind(self, args, kwds, PyObject_TypeCheck(self, activedictval_type) ? activedictval : lazy_property, a))
    return -1;
  PyObject* func = a[1];
  // Calling __init__ again is allowed: the new getter gets its own reference before the old one is
  // released.
  Py_XSETREF(as_func(self)->func, Py_NewRef(func));
  return 0;
}

// The value is stored as the instance's own attribute under the getter's
// name; with no write slot here, that attribute then shadows the descriptor.
PyObject* lazy_property_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  PyObject* func = as_func(self)->func;
  if (!func) return missing_field(self, "func");
  if (no_instance(obj)) {
    // The value belongs to an instance; the class has nowhere to keep it.
    PyObject* name = PyObject_GetAttr(func, names.name);
    if (name) {
      PyErr_Format(PyExc_AttributeError, "lazy_property '%S' can only be read through an instance", name);
      Py_DECREF(name);
    }
    return nullptr;
  }
  // The getter may run code that reassigns the writable `func` attribute, so a reference is held
  // until both the call and the name lookup are done.
  Py_INCREF(func);
  PyObject* result = PyObject_CallOneArg(func, obj);
  if (result) {
    PyObject* name = PyObject_GetAttr(func, names.name);
    // A value that cannot be stored is dropped and the error raised. The shadowing works only if
    // the getter's __name__ is also the attribute name in the class; under another name each read
    // calls the getter again.
    if (!name || PyObject_SetAttr(obj, name, result) < 0) Py_CLEAR(result);
    Py_XDECREF(name);
  }
  Py_DECREF(func);
  return result;
}

PyObject* make_view(PyTypeObject* tp, PyObject* descriptor, PyObject* instance);

// Nothing is computed here: the view calls the getter at each use.
PyObject* activedictval_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // A read through the class gives a view as well, with None as its instance, so the getter is
  // later called with None.
  return make_view(view_type, self, no_instance(obj) ? Py_None : obj);
}

// T_OBJECT_EX turns a null field into AttributeError on read. The two offset entries are special
// names that type creation uses to enable the instance dict and weak references.
PyMemberDef func_descr_members[] = {
    {"func", T_OBJECT_EX, offsetof(func_descr, func), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(func_descr, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(func_descr, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef dict_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ------------------------------------------------------- ActiveDescriptor view

struct view_object {
  PyObject ob_base;
  PyObject* descriptor;
  PyObject* instance;
};

view_object* as_view(PyObject* o) { return reinterpret_cast<view_object*>(o); }
using view_gc = gc_slots<view_object, &view_object::descriptor, &view_object::instance>;

PyObject* make_view(PyTypeObject* tp, PyObject* descriptor, PyObject* instance) {
  // tp_alloc zero-fills the object, so a collection that happens before the fields are set finds
  // nulls, which Py_VISIT skips.
  auto* v = reinterpret_cast<view_object*>(tp->tp_alloc(tp, 0));
  if (!v) return nullptr;
  v->descriptor = Py_NewRef(descriptor);
  v->instance = Py_NewRef(instance);
  return reinterpret_cast<PyObject*>(v);
}

PyObject* view_new(PyTypeObject* tp, PyObject* args, PyObject* kwds) {
  static const fastarg::params p("ActiveDescriptor.__new__", {"cls", "descriptor", "instance"});
  PyObject* a[3];
  if (!bind(reinterpret_cast<PyObject*>(tp), args, kwds, p, a)) return nullptr;
  PyObject* descriptor = a[1];
  PyObject* instance = a[2];
  // Passing tp on, not view_type, lets a Python subclass get instances of its own class.
  return make_view(tp, descriptor, instance);
}

// The value, computed afresh: the descriptor's getter applied to the
// instance of the read that made the view.
PyObject* view_value(PyObject* self) {
  PyObject* descriptor = as_view(self)->descriptor;
  PyObject* func;
  // For an activedictval the getter is taken straight from the struct; another kind of descriptor
  // only needs a `func` attribute. Either branch leaves an owned reference for the call.
  if (PyObject_TypeCheck(descriptor, activedictval_type)) {
    func = as_func(descriptor)->func;
    if (!func) return missing_field(descriptor, "func");
    Py_INCREF(func);
  } else {
    func = PyObject_GetAttr(descriptor, names.func);
    if (!func) return nullptr;
  }
  PyObject* r = PyObject_CallOneArg(func, as_view(self)->instance);
  Py_DECREF(func);
  return r;
}

// Every attribute read goes to the value; a name the value lacks falls back
// to the value's get(name) (for a mapping: its entry, or None).
PyObject* view_getattro(PyObject* self, PyObject* name) {
  PyObject* value = view_value(self);
  PyObject* r = value ? PyObject_GetAttr(value, name) : nullptr;
  Py_XDECREF(value);
  // Errors other than AttributeError go straight out. An AttributeError raised by the getter
  // itself also passes this test, which makes the getter run a second time.
  if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
  PyErr_Clear();
  value = view_value(self);
  if (!value) return nullptr;
  r = PyObject_CallMethodOneArg(value, names.get, name);
  Py_DECREF(value);
  return r;
}

// Item access has no fallback to get: a key the value lacks raises whatever the value raises, such
// as KeyError for a dict.
PyObject* view_subscript(PyObject* self, PyObject* key) {
  PyObject* value = view_value(self);
  if (!value) return nullptr;
  PyObject* r = PyObject_GetItem(value, key);
  Py_DECREF(value);
  return r;
}

// A view placed in a class body therefore reads as its current value; the instance it is read from
// is ignored in favour of the one stored in the view.
PyObject* view_descr_get(PyObject* self, PyObject* /*obj*/, PyObject* /*type*/) { return view_value(self); }

// ------------------------------------------------------------- lazyval family

struct memo_object {
  PyObject ob_base;
  PyObject* get;
  PyObject* ttl;
  PyObject* cache;  // the WeakKeyDictionary
  PyObject* data;   // its inner dict when the table is exactly a WeakKeyDictionary
  PyObject* dict;
  PyObject* weakrefs;
};

memo_object* as_memo(PyObject* o) { return reinterpret_cast<memo_object*>(o); }
using memo_gc = gc_slots<memo_object, &memo_object::get, &memo_object::ttl, &memo_object::cache,
                         &memo_object::data, &memo_object::dict>;

int set_cache(PyObject* self, PyObject* cache) {
  memo_object* m = as_memo(self);
  PyObject* data = nullptr;
  // The exact type test excludes subclasses, whose __getitem__ may be overridden and must then be
  // honoured by the slow path in lookup.
  if (cache && Py_IS_TYPE(cache, weak_key_dictionary_type)) {
    data = PyObject_GetAttr(cache, names.data);
    // Failing here, before either field is changed, keeps the old table and its inner dict paired.
    if (!data) return -1;
    if (!PyDict_CheckExact(data)) Py_CLEAR(data);
  }
  Py_XSETREF(m->cache, Py_XNewRef(cache));
  Py_XSETREF(m->data, data);
  return 0;
}

int new_cache(PyObject* self) {
  // The class is the module's current global. If a replacement has been put there, set_cache sees
  // another type and leaves data null, so lookups use the replacement's own methods.
  PyObject* cls = modattr::global(names.weak_key_dictionary);
  if (!cls) return -1;
  PyObject* cache = PyObject_CallNoArgs(cls);
  if (!cache) return -1;
  int rc = set_cache(self, cache);
  Py_DECREF(cache);
  return rc;
}

int lazyval_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const fastarg::params p("lazyval.__init__", {"self", "get"});
  PyObject* a[2];
  if (!bind(self, args, kwds, p, a)) return -1;
  PyObject* get = a[1];
  Py_XSETREF(as_memo(self)->get, Py_NewRef(get));
  // A fresh table on each __init__ means values computed by an earlier getter are not served for
  // the new one.
  return new_cache(self);
}

// ttllazyval(ttl) then __call__(getter), or bare ttllazyval(getter).
int ttllazyval_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const fastarg::params p("ttllazyval.__init__", {"self", fastarg::opt("ttl", py::none())});
  PyObject* a[2];
  if (!bind(self, args, kwds, p, a)) return -1;
  PyObject* ttl = a[1];
  PyObject* get = Py_None;
  // ttllazyval(5) stores ttl 5 and getter None, to be filled by __call__; ttllazyval(f) stores
  // getter f and ttl None, which does not expire. Since the callable test decides, a callable
  // object cannot serve as a ttl here.
  if (PyCallable_Check(ttl)) {
    get = ttl;
    ttl = Py_None;
  }
  memo_object* m = as_memo(self);
  Py_XSETREF(m->get, Py_NewRef(get));
  Py_XSETREF(m->ttl, Py_NewRef(ttl));
  return new_cache(self);
}

PyObject* ttllazyval_call(PyObject* self, PyObject* args, PyObject* kwds) {
  static const fastarg::params p("ttllazyval.__call__", {"self", "get"});
  PyObject* a[2];
  if (!bind(self, args, kwds, p, a)) return nullptr;
  PyObject* get = a[1];
  Py_XSETREF(as_memo(self)->get, Py_NewRef(get));
  // Returning self leaves the descriptor itself in the class body when used as @ttllazyval(5). The
  // table is kept, so calling it again with another getter still serves stored values until they
  // expire.
  return Py_NewRef(self);
}

// The memo entry for key: a new reference; nullptr with no error set on a
// miss; nullptr with an error set when the table refuses the key.
PyObject* lookup(PyObject* self, PyObject* key) {
  memo_object* m = as_memo(self);
  if (m->data) {
    // The key's __hash__ and __eq__ may run Python code: hold what we use.
    PyObject* data = Py_NewRef(m->data);
    // The inner dict is keyed by weak references, which hash and compare like their live
    // referents, so a temporary one finds the entry. A key that cannot be weakly referenced raises
    // TypeError here.
    PyObject* ref = PyWeakref_NewRef(key, nullptr);
    // The dict lends its value, so an own reference is taken before data is released.
    PyObject* v = ref ? Py_XNewRef(PyDict_GetItemWithError(data, ref)) : nullptr;
    Py_XDECREF(ref);
    Py_DECREF(data);
    return v;
  }
  if (!m->cache) return missing_field(self, "_cache");
  PyObject* v = PyObject_GetItem(m->cache, key);
  // Only KeyError counts as a miss; other errors from a replaced table reach the caller.
  if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  return v;
}

// Passes the table key to the getter: the instance for lazyval and ttllazyval, the class for their
// class variants. The reference is held because `_get` can be reassigned while the getter runs.
PyObject* call_getter(PyObject* self, PyObject* arg) {
  PyObject* get = as_memo(self)->get;
  if (!get) return missing_field(self, "_get");
  Py_INCREF(get);
  PyObject* r = PyObject_CallOneArg(get, arg);
  Py_DECREF(get);
  return r;
}

int store(PyObject* self, PyObject* key, PyObject* value) {
  PyObject* cache = as_memo(self)->cache;
  if (!cache) {
    missing_field(self, "_cache");
    return -1;
  }
  // __setitem__ can run Python code, through the key's __hash__ or __eq__, that replaces `_cache`;
  // the reference keeps this table alive until the call returns.
  Py_INCREF(cache);
  int rc = PyObject_SetItem(cache, key, value);
  Py_DECREF(cache);
  return rc;
}

PyObject* memo_read(PyObject* self, PyObject* key) {
  PyObject* v = lookup(self, key);
  // A null from lookup is a miss only when no error is pending. A getter that raises stores
  // nothing, so the next read tries again, while a None result is stored and served like other
  // values.
  if (v || PyErr_Occurred()) return v;
  v = call_getter(self, key);
  if (v && store(self, key, v) < 0) Py_CLEAR(v);
  return v;
}

// ttl truthy and ttl < now - last_updated; -1 on error.
int expired(PyObject* ttl, PyObject* now, PyObject* last) {
  if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last)) {
    // With ttl 60, an entry stamped 100.0 is still fresh at 160.0, because 60 < 60.0 is false, and
    // stale at 160.5. A negative ttl makes an entry stale as soon as its age exceeds that number,
    // so even at age 0.
    const double age = PyFloat_AS_DOUBLE(now) - PyFloat_AS_DOUBLE(last);
    if (PyFloat_CheckExact(ttl)) {
      const double t = PyFloat_AS_DOUBLE(ttl);
      return t != 0.0 && t < age;
    }
    if (PyLong_CheckExact(ttl)) {
      int overflow = 0;
      const long long t = PyLong_AsLongLongAndOverflow(ttl, &overflow);
      // exact in a double, so the comparison is Python's int-float one
      if (!overflow && t > -(1LL << 53) && t < (1LL << 53)) return t != 0 && static_cast<double>(t) < age;
      PyErr_Clear();
    }
  }
  // The general path uses Python's own operators, so a patched clock may return other types, such
  // as datetime with a timedelta ttl. None and other falsy values stop here with 0, meaning fresh,
  // before the subtraction.
  int truthy = PyObject_IsTrue(ttl);
  if (truthy <= 0) return truthy;
  PyObject* age = PyNumber_Subtract(now, last);
  if (!age) return -1;
  int r = PyObject_RichCompareBool(ttl, age, Py_LT);
  Py_DECREF(age);
  return r;
}

// Unpacks an entry as `val, last_updated = entry`: new references.
int unpack(PyObject* entry, PyObject** val, PyObject** last) {
  // Entries written by ttl_read take this path. The rest handles tables filled through `_cache`
  // from Python, with the errors of Python's own unpacking; on failure the outputs are left
  // untouched.
  if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
    *val = Py_NewRef(PyTuple_GET_ITEM(entry, 0));
    *last = Py_NewRef(PyTuple_GET_ITEM(entry, 1));
    return 0;
  }
  PyObject* seq = PySequence_Tuple(entry);
  if (!seq) return -1;
  const Py_ssize_t n = PyTuple_GET_SIZE(seq);
  if (n != 2) {
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    Py_DECREF(seq);
    return -1;
  }
  *val = Py_NewRef(PyTuple_GET_ITEM(seq, 0));
  *last = Py_NewRef(PyTuple_GET_ITEM(seq, 1));
  Py_DECREF(seq);
  return 0;
}

// The clock is read first, at every read; a recomputed entry is stamped with
// that time, so its age includes the time the getter took.
PyObject* ttl_read(PyObject* self, PyObject* key) {
  PyObject* t = now();
  if (!t) return nullptr;
  PyObject* entry = lookup(self, key);
  if (!entry && PyErr_Occurred()) {
    Py_DECREF(t);
    return nullptr;
  }
  if (entry) {
    PyObject* val = nullptr;
    PyObject* last = nullptr;
    int rc = unpack(entry, &val, &last);
    Py_DECREF(entry);
    if (rc < 0) {
      Py_DECREF(t);
      return nullptr;
    }
    PyObject* ttl = as_memo(self)->ttl;
    Py_XINCREF(ttl);
    // Without a ttl field the comma expression sets the AttributeError and yields -1, so it joins
    // the error path of expired.
    int stale = ttl ? expired(ttl, t, last) : (missing_field(self, "ttl"), -1);
    Py_XDECREF(ttl);
    Py_DECREF(last);
    // Zero returns the stored value, handing over the reference from unpack; a negative result
    // drops it so that nullptr goes out with the error set.
    if (stale <= 0) {
      Py_DECREF(t);
      if (stale < 0) Py_CLEAR(val);
      return val;
    }
    Py_DECREF(val);
  }
  // Reached on a miss or a stale entry. A stale pair stays in the table while the getter runs; if
  // the getter raises, it remains there and the next read checks its age again.
  PyObject* val = call_getter(self, key);
  // The pair takes its own references, so val is still owned here for the return. With ttl 10, a
  // read at 100.0 whose getter takes 3 seconds is stamped 100.0 and goes stale after 110.0, not
  // 113.0.
  PyObject* pair = val ? PyTuple_Pack(2, val, t) : nullptr;
  Py_DECREF(t);
  if (!pair) {
    Py_XDECREF(val);
    return nullptr;
  }
  int rc = store(self, key, pair);
  Py_DECREF(pair);
  if (rc < 0) Py_CLEAR(val);
  return val;
}

// Returns a borrowed reference. The slot may be called without a type, in which case the object's
// own type stands in for it.
PyObject* owner_of(PyObject* obj, PyObject* type) {
  return type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj));
}

PyObject* lazyval_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Reading through the class returns the descriptor itself, which is how code reaches it for `del
  // Cls.attr[instance]`.
  if (no_instance(obj)) return Py_NewRef(self);
  return memo_read(self, obj);
}

PyObject* classlazyval_get(PyObject* self, PyObject* obj, PyObject* type) {
  // The key is the class the read went through, not the one that defines the attribute, so a base
  // and its subclass each get their own getter call and entry.
  return memo_read(self, owner_of(obj, type));
}

PyObject* ttllazyval_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (no_instance(obj)) return Py_NewRef(self);
  return ttl_read(self, obj);
}

PyObject* classttllazyval_get(PyObject* self, PyObject* obj, PyObject* type) {
  return ttl_read(self, owner_of(obj, type));
}

// Having this slot makes the family data descriptors, which take precedence over the instance
// __dict__. Reads therefore keep coming to the get slot, as expiry and entry deletion require.
int memo_descr_set(PyObject* /*self*/, PyObject* /*obj*/, PyObject* value) {
  // The class defines __set__ only: a delete finds no __delete__.
  PyErr_SetString(PyExc_AttributeError, value ? "Can't set read-only attribute." : "__delete__");
  return -1;
}

// `del descriptor[instance]` drops that instance's entry.
int memo_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  // Python uses one slot for assignment and deletion; a null value means deletion. Deleting an
  // entry a WeakKeyDictionary does not hold raises KeyError.
  if (value) {
    PyErr_Format(PyExc_TypeError, "'%s' object does not support item assignment", short_name(Py_TYPE(self)));
    return -1;
  }
  PyObject* cache = as_memo(self)->cache;
  if (!cache) {
    missing_field(self, "_cache");
    return -1;
  }
  Py_INCREF(cache);
  int rc = PyObject_DelItem(cache, key);
  Py_DECREF(cache);
  return rc;
}

PyObject* cache_get(PyObject* self, void*) {
  PyObject* cache = as_memo(self)->cache;
  if (!cache) return missing_field(self, "_cache");
  return Py_NewRef(cache);
}

// `_cache` goes through a setter, unlike the plain `_get` member, because data must follow each
// change of the table. Deleting it clears both fields, after which reads raise AttributeError
// until a table is assigned.
int cache_set(PyObject* self, PyObject* value, void*) {
  if (!value) {
    if (!as_memo(self)->cache) {
      missing_field(self, "_cache");
      return -1;
    }
    return set_cache(self, nullptr);
  }
  return set_cache(self, value);
}

PyMemberDef lazyval_members[] = {
    {"_get", T_OBJECT_EX, offsetof(memo_object, get), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(memo_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(memo_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef lazyval_getset[] = {
    {"_cache", cache_get, cache_set, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Only ttl is added; the other members and the getset entries come from the lazyval base. Since
// age is checked at read time, assigning a new ttl also applies to entries already stored.
PyMemberDef ttllazyval_members[] = {{"ttl", T_OBJECT_EX, offsetof(memo_object, ttl), 0, nullptr},
                                    {nullptr, 0, 0, 0, nullptr}};

// ------------------------------------------------------------------ building

constexpr unsigned long flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;

// Creates one heap type and returns an owned reference, turning a C API failure into a C++
// exception. Without a base the type derives from object. basicsize must be the size of the struct
// that the slots cast to.
PyTypeObject* build(const std::string& module, const char* name, int basicsize,
                    std::vector<PyType_Slot>& slots, PyObject* base = nullptr) {
  // tp_name points into the spec's name for the life of the type.
  auto* full = new std::string(module + "." + name);
  PyType_Spec spec{full->c_str(), basicsize, 0, flags, slots.data()};
  PyObject* bases = base ? PyTuple_Pack(1, base) : nullptr;
  if (base && !bases) throw py::error_already_set();
  PyObject* t = PyType_FromSpecWithBases(&spec, bases);
  Py_XDECREF(bases);
  if (!t) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(t);
}

PyObject* as_obj(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

}  // namespace

void add_to(py::module_& m) {
  names = {modattr::intern("time"), modattr::intern("WeakKeyDictionary"),
           modattr::intern("data"), modattr::intern("__name__"),
           modattr::intern("get"),  modattr::intern("func")};
  // The reference is released on purpose: the pointer is compared against for the life of the
  // process. It is the class from weakref itself, not the module's replaceable global.
  weak_key_dictionary_type = reinterpret_cast<PyTypeObject*>(
      py::object(py::module_::import("weakref").attr("WeakKeyDictionary")).release().ptr());

  const std::string module = py::str(m.attr("__name__"));
  const int func_size = sizeof(func_descr);
  const int memo_size = sizeof(memo_object);

  auto lazy_property_slots = with_gc<func_gc>({
      {Py_tp_doc, const_cast<char*>("lazy_property for lazy load only once")},
      {Py_tp_new, slot(PyType_GenericNew)},
      {Py_tp_init, slot(func_descr_init)},
      {Py_tp_descr_get, slot(lazy_property_get)},
      {Py_tp_members, func_descr_members},
      {Py_tp_getset, dict_getset},
  });
  auto activedictval_slots = with_gc<func_gc>({
      {Py_tp_doc, const_cast<char*>("活的取值描述符：每次读取给出一个新的 ActiveDescriptor 视图，\n"
                                    "视图每次使用时都用 func 重新计算取值，不做缓存。")},
      {Py_tp_new, slot(PyType_GenericNew)},
      {Py_tp_init, slot(func_descr_init)},
      {Py_tp_descr_get, slot(activedictval_get)},
      {Py_tp_members, func_descr_members},
      {Py_tp_getset, dict_getset},
  });
  auto view_slots = with_gc<view_gc>({
      {Py_tp_doc, const_cast<char*>("activedictval 给出的活视图：读属性、取键或作为描述符读取时，\n"
                                    "都用描述符的 getter 对视图的实例重新计算取值。")},
      {Py_tp_new, slot(view_new)},
      {Py_tp_descr_get, slot(view_descr_get)},
      {Py_tp_getattro, slot(view_getattro)},
      {Py_mp_subscript, slot(view_subscript)},
  });
  auto lazyval_slots = with_gc<memo_gc>({
      {Py_tp_doc, const_cast<char*>("按实例缓存的取值描述符：首次读取时用 get(instance) 计算并存入\n"
                                    "弱引用表，之后直接返回；写入被拒绝，del 描述符[instance] 清掉缓存。")},
      {Py_tp_new, slot(PyType_GenericNew)},
      {Py_tp_init, slot(lazyval_init)},
      {Py_tp_descr_get, slot(lazyval_get)},
      {Py_tp_descr_set, slot(memo_descr_set)},
      {Py_mp_ass_subscript, slot(memo_ass_subscript)},
      {Py_tp_members, lazyval_members},
      {Py_tp_getset, lazyval_getset},
  });
  // Only the read differs; construction, write refusal, entry deletion and members are inherited
  // from lazyval, so this type must keep the same struct.
  auto classlazyval_slots = with_gc<memo_gc>(
      {{Py_tp_doc, const_cast<char*>("按类缓存的 lazyval：getter 接收读取所经的类。")},
       {Py_tp_descr_get, slot(classlazyval_get)}});
  auto ttllazyval_slots = with_gc<memo_gc>({
      {Py_tp_doc, const_cast<char*>("带有效期的 lazyval：取值保存 ttl 秒，过期后重新计算（ttl 为 None 或 0\n"
                                    "时永不过期）。用法 ttllazyval(ttl)(get)，或直接 ttllazyval(get)。")},
      {Py_tp_init, slot(ttllazyval_init)},
      {Py_tp_call, slot(ttllazyval_call)},
      {Py_tp_descr_get, slot(ttllazyval_get)},
      {Py_tp_members, ttllazyval_members},
  });
  auto classttllazyval_slots = with_gc<memo_gc>(
      {{Py_tp_doc, const_cast<char*>("按类缓存的 ttllazyval：getter 接收读取所经的类。")},
       {Py_tp_descr_get, slot(classttllazyval_get)}});

  PyTypeObject* lazy_property = build(module, "lazy_property", func_size, lazy_property_slots);
  activedictval_type = build(module, "activedictval", func_size, activedictval_slots);
  view_type = build(module, "ActiveDescriptor", sizeof(view_object), view_slots);
  // Bases have to exist before their subclasses: lazyval first, then classlazyval and ttllazyval,
  // and classttllazyval after ttllazyval.
  PyTypeObject* lazyval = build(module, "lazyval", memo_size, lazyval_slots);
  PyTypeObject* classlazyval = build(module, "classlazyval", memo_size, classlazyval_slots, as_obj(lazyval));
  PyTypeObject* ttllazyval = build(module, "ttllazyval", memo_size, ttllazyval_slots, as_obj(lazyval));
  PyTypeObject* classttllazyval =
      build(module, "classttllazyval", memo_size, classttllazyval_slots, as_obj(ttllazyval));

  // What the constructors take, for inspect.signature (a heap type keeps no
  // text signature of its own).
  using namedfn::param;
  // The types are immutable and refuse setattr, so the entry is written into tp_dict directly, and
  // PyType_Modified then drops cached lookups. The class variants get no entry because they
  // inherit their base's through normal attribute lookup.
  auto sign = [](PyTypeObject* t, py::object sig) {
    if (PyDict_SetItemString(t->tp_dict, "__signature__", sig.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(t);
  };
  sign(lazy_property, namedfn::signature({param{"func"}}));
  sign(activedictval_type, namedfn::signature({param{"func"}}));
  sign(view_type, namedfn::signature({param{"descriptor"}, param{"instance"}}));
  sign(lazyval, namedfn::signature({param{"get"}}));
  sign(ttllazyval, namedfn::signature({param{"ttl", namedfn::positional_or_keyword, py::none()}}));

  // In the order of definition; the module keeps the references.
  m.attr("lazy_property") = py::reinterpret_steal<py::object>(as_obj(lazy_property));
  // Borrowed, so the module takes a reference of its own and the static pointer keeps the first.
  // Removing the name from the module then does not free a type the slots still use; the same
  // holds for view_type.
  m.attr("activedictval") = py::reinterpret_borrow<py::object>(as_obj(activedictval_type));
  m.attr("ActiveDescriptor") = py::reinterpret_borrow<py::object>(as_obj(view_type));
  m.attr("lazyval") = py::reinterpret_steal<py::object>(as_obj(lazyval));
  m.attr("classlazyval") = py::reinterpret_steal<py::object>(as_obj(classlazyval));
  m.attr("ttllazyval") = py::reinterpret_steal<py::object>(as_obj(ttllazyval));
  m.attr("classttllazyval") = py::reinterpret_steal<py::object>(as_obj(classttllazyval));
}

}  // namespace zx::memo_descr
