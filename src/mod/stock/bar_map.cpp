// BarMap: the bar dictionary of one bar time.  Bars are fetched from the data
// proxy on first look-up and kept until the next update_dt; membership,
// length and the walks follow the strategy's universe at the time of the call.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "mod/stock/bar_shared.hpp"

namespace zx::stockbar {

namespace {

py::object universe() { return environment().attr("get_universe")(); }

// Raise exc as the framework marks it: caused by the strategy's input.
[[noreturn]] void raise_user(py::object exc) { errors::raise_instance(modattr::get("patch_user_exc")(exc)); }

py::object lookup(py::object self, py::object key) {
  if (!PyUnicode_Check(key.ptr())) {
    raise_user(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        py::str("invalid key {} (use order_book_id please)").format(key)));
  }
  py::object instrument = self.attr("_data_proxy").attr("instruments")(key);
  if (instrument.is_none()) {
    raise_user(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        py::str("invalid order book id or symbol: {}").format(key)));
  }
  py::object code = instrument.attr("order_book_id");
  py::object cache = self.attr("_cache");
  if (cache.contains(code)) return cache[code];

  py::object bar;
  try {
    bar = self.attr("_data_proxy").attr("get_bar")(code, self.attr("_dt"), self.attr("_frequency"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    modattr::get("system_log").attr("exception")(e.value());
    py::object text = modattr::get("gettext")("id_or_symbols {} does not exist").attr("format")(key);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_KeyError)(text);
    PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
    raise_user(exc);
  }
  if (bar.is_none()) {
    // Not kept: the next look-up asks the data proxy again.
    return modattr::get("BarObject")(instrument, modattr::get("NANDict"), self.attr("_dt"));
  }
  cache[code] = bar;
  return bar;
}

// One step of items(): the key and its bar, through the dictionary's own
// __getitem__.
py::tuple item_of(py::object map, py::object key) {
  PyObject* bar = PyObject_GetItem(map.ptr(), key.ptr());
  if (!bar) throw py::error_already_set();
  return py::make_tuple(key, py::reinterpret_steal<py::object>(bar));
}

}  // namespace

py::object make_bar_map() {
  pyclass::class_builder b("BarMap", "zantrix.mod.stock.bar");
  b.def(
      "__init__",
      [](py::handle self, py::object data_proxy, py::object frequency) {
        self.attr("_dt") = py::none();
        self.attr("_data_proxy") = data_proxy;
        self.attr("_frequency") = frequency;
        self.attr("_cache") = py::dict();
      },
      py::arg("self"), py::arg("data_proxy"), py::arg("frequency"));
  b.def(
      "update_dt",
      [](py::handle self, py::object dt) {
        self.attr("_dt") = dt;
        self.attr("_cache").attr("clear")();
      },
      py::arg("self"), py::arg("dt"));
  b.def_property_readonly("dt", [](py::handle self) { return self.attr("_dt"); });
  b.def("__getitem__", &lookup, py::arg("self"), py::arg("key"));
  b.def(
      "__contains__", [](py::handle, py::object o) { return universe().contains(o); }, py::arg("self"),
      py::arg("o"));
  b.def("__len__", [](py::handle) { return py::len(universe()); });
  // The walks are lazy and one-pass, over the universe as it is when the
  // walk is asked for; each bar is looked up when the walk reaches it.
  b.def("keys", [](py::handle) { return py::iter(universe()); });
  b.def("values", [](py::object self) {
    return py::module_::import("builtins").attr("map")(self.attr("__getitem__"), universe());
  });
  b.def("items", [](py::object self) {
    static py::handle pair = py::cpp_function(&item_of).release();
    py::object bound = py::module_::import("functools").attr("partial")(pair, self);
    return py::module_::import("builtins").attr("map")(bound, universe());
  });
  b.def("__repr__", [](py::object self) {
    py::list keys(self.attr("keys")());
    py::str text = py::str(", ").attr("join")(keys[py::slice(0, 10, 1)]);
    if (py::len(keys) > 10) text = py::str(text + py::str(" ..."));
    return py::str("{}({})").format(py::type::of(self).attr("__name__"), text);
  });
  return b.build();
}

}  // namespace zx::stockbar
