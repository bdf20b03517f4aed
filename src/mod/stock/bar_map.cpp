// BarMap: the bar dictionary of one bar time.  Bars are fetched from the data
// proxy on first look-up and kept until the next update_dt; membership,
// length and the walks follow the strategy's universe at the time of the call.
#include <pybind11/pybind11.h>

#include "common/cpython_layout.hpp"
#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/pyclass.hpp"
#include "common/records.hpp"
#include "mod/stock/bar_shared.hpp"

namespace zx::stockbar {

namespace {

py::object universe() { return environment().attr("get_universe")(); }

// Raise exc as the framework marks it: caused by the strategy's input.
[[noreturn]] void raise_user(py::object exc) { errors::raise_instance(modattr::get("patch_user_exc")(exc)); }

// The dictionary's own fields, at their places in its class's keys.
enum field { f_dt, f_data_proxy, f_frequency, f_cache, field_count };

// Made once when the class is made (a plain pointer: the look-ups read it
// with no guard of a function-local static).
inline_attrs::layout* g_map_places = nullptr;

// A field of the dictionary (a new reference, or null with the error set):
// at its place where the dictionary holds it inline, else as Python reads it.
inline PyObject* map_field(PyObject* self, field f) {
  if (PyObject* v = g_map_places->peek(self, f)) return Py_NewRef(v);
  return fields::get(self, g_map_places->name(f));
}

// The failed fetch of key's bar (the error pending): logged, and raised
// again as the strategy's KeyError; an error that is no Exception passes.
[[noreturn]] void fetch_failed(PyObject* key) {
  py::error_already_set e;
  if (!e.matches(PyExc_Exception)) throw e;
  modattr::get("system_log").attr("exception")(e.value());
  py::object text = modattr::get("gettext")("id_or_symbols {} does not exist").attr("format")(py::handle(key));
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_KeyError)(text);
  PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
  raise_user(exc);
}

// map[key]: the steps in their order, on plain references (each call into
// Python is the only work between two steps).
py::object lookup(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) {
    raise_user(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        py::str("invalid key {} (use order_book_id please)").format(py::handle(key))));
  }
  py::object proxy = fields::steal(map_field(self, f_data_proxy));
  py::object instrument = fields::steal(PyObject_CallMethodOneArg(proxy.ptr(), ZX_NAME("instruments"), key));
  if (instrument.ptr() == Py_None) {
    raise_user(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        py::str("invalid order book id or symbol: {}").format(py::handle(key))));
  }
  py::object code = fields::steal(fields::lookup(instrument.ptr(), ZX_NAME("order_book_id")));
  py::object cache = fields::steal(map_field(self, f_cache));
  const bool plain_cache = PyDict_CheckExact(cache.ptr());
  if (plain_cache) {
    if (PyObject* hit = PyDict_GetItemWithError(cache.ptr(), code.ptr()))
      return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (cache.contains(code)) {
    return cache[code];
  }

  PyObject* fetched = nullptr;
  {
    PyObject* dt = map_field(self, f_dt);
    PyObject* frequency = dt ? map_field(self, f_frequency) : nullptr;
    if (frequency) {
      PyObject* const args[] = {proxy.ptr(), code.ptr(), dt, frequency};
      fetched = PyObject_VectorcallMethod(ZX_NAME("get_bar"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Py_XDECREF(dt);
    Py_XDECREF(frequency);
  }
  if (!fetched) fetch_failed(key);
  py::object bar = py::reinterpret_steal<py::object>(fetched);
  if (fetched == Py_None) {
    // Not kept: the next look-up asks the data proxy again.
    py::object dt = fields::steal(map_field(self, f_dt));
    PyObject* const args[] = {instrument.ptr(), modattr::global_ref(ZX_NAME("NANDict")).ptr(), dt.ptr()};
    return fields::steal(PyObject_Vectorcall(modattr::global_ref(ZX_NAME("BarObject")).ptr(), args, 3, nullptr));
  }
  const int stored = plain_cache ? PyDict_SetItem(cache.ptr(), code.ptr(), fetched)
                                 : PyObject_SetItem(cache.ptr(), code.ptr(), fetched);
  if (stored < 0) throw py::error_already_set();
  return bar;
}

// One step of items(): the key and its bar, through the dictionary's own
// __getitem__.
py::tuple item_of(py::object map, py::object key) {
  PyObject* bar = PyObject_GetItem(map.ptr(), key.ptr());
  if (!bar) throw py::error_already_set();
  return py::make_tuple(key, py::reinterpret_steal<py::object>(bar));
}

PyObject* g_own_getitem = nullptr;  // BarMap.__dict__["__getitem__"], held
records::member_guard g_plain_map;   // a BarMap whose class still has our __getitem__

// map[key] as the class's own subscript slot: while the map's class still
// resolves __getitem__ to ours, the look-up runs directly, without the
// generic slot's method look-up and bound call.  Otherwise the class's
// __getitem__ is called as the generic slot calls it.
PyObject* subscript(PyObject* self, PyObject* key) {
  try {
    if (g_plain_map.holds(self)) return lookup(self, key).release().ptr();
    PyObject* own = zx::cpython::type_lookup(Py_TYPE(self), ZX_NAME("__getitem__"));
    if (own && own == g_own_getitem)
      return lookup(self, key).release().ptr();
    if (!own) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(self)->tp_name);
      return nullptr;
    }
    descrgetfunc get = Py_TYPE(own)->tp_descr_get;
    py::object bound = get ? fields::steal(get(own, self, reinterpret_cast<PyObject*>(Py_TYPE(self))))
                           : py::reinterpret_borrow<py::object>(own);
    return PyObject_CallOneArg(bound.ptr(), key);
  } catch (...) {
    fastfn::translate_exception();
    return nullptr;
  }
}

}  // namespace

py::object make_bar_map() {
  pyclass::class_builder b("BarMap", "zantrix.mod.stock.bar");
  b.method("__init__", {"self", "data_proxy", "frequency"}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("_dt"), Py_None);
    fields::write(a[0], ZX_NAME("_data_proxy"), a[1]);
    fields::write(a[0], ZX_NAME("_frequency"), a[2]);
    fields::write(a[0], ZX_NAME("_cache"), py::dict());
  });
  b.method("update_dt", {"self", "dt"}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("_dt"), a[1]);
    py::object cache = fields::read(a[0], ZX_NAME("_cache"));
    fields::steal(PyObject_CallMethodNoArgs(cache.ptr(), ZX_NAME("clear")));
  });
  b.field("dt", "_dt");
  b.method("__getitem__", {"self", "key"}, [](PyObject* const* a) {
    return lookup(a[0], a[1]);
  });
  b.method("__contains__", {"self", "o"}, [](PyObject* const* a) {
    const int r = PySequence_Contains(universe().ptr(), a[1]);
    if (r < 0) throw py::error_already_set();
    return py::bool_(r == 1);
  });
  b.method("__len__", {"self"}, [](PyObject* const*) { return py::int_(py::len(universe())); });
  // The walks are lazy and one-pass, over the universe as it is when the
  // walk is asked for; each bar is looked up when the walk reaches it.
  b.method("keys", {"self"}, [](PyObject* const*) { return py::iter(universe()); });
  b.method("values", {"self"}, [](PyObject* const* a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    return py::module_::import("builtins").attr("map")(self.attr("__getitem__"), universe());
  });
  b.method("items", {"self"}, [](PyObject* const* a) {
    static py::handle pair = py::cpp_function(&item_of).release();
    py::object bound = py::module_::import("functools").attr("partial")(pair, py::handle(a[0]));
    return py::module_::import("builtins").attr("map")(bound, universe());
  });
  b.method("__repr__", {"self"}, [](PyObject* const* a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::list keys(self.attr("keys")());
    py::str text = py::str(", ").attr("join")(keys[py::slice(0, 10, 1)]);
    if (py::len(keys) > 10) text = py::str(text + py::str(" ..."));
    return py::str("{}({})").format(py::type::of(self).attr("__name__"), text);
  });
  py::object cls = b.build();
  g_own_getitem = py::object(fields::attr(cls, ZX_NAME("__dict__"))["__getitem__"]).release().ptr();
  reinterpret_cast<PyHeapTypeObject*>(cls.ptr())->as_mapping.mp_subscript = subscript;
  g_plain_map.arm(cls, {"__getitem__"});
  static PyObject* const names[] = {ZX_NAME("_dt"), ZX_NAME("_data_proxy"), ZX_NAME("_frequency"),
                                    ZX_NAME("_cache")};
  static inline_attrs::layout places(names, field_count);
  g_map_places = &places;
  return cls;
}

}  // namespace zx::stockbar
