// zantrix.mod.kelpo.signal_hooks: binds a strategy's own on_order and
// on_trade functions to the framework's order and trade events once the
// strategy is loaded.
#include <pybind11/pybind11.h>

#include <array>

#include "common/callwrap.hpp"
#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* module_name = "zantrix.mod.kelpo.signal_hooks";

// on_order hears every order event and fills too (their order).
constexpr std::array<const char*, 8> order_listener_events = {
    "ORDER_PENDING_NEW",        "ORDER_CREATION_PASS",
    "ORDER_CREATION_REJECT",    "ORDER_PENDING_CANCEL",
    "ORDER_CANCELLATION_PASS",  "ORDER_CANCELLATION_REJECT",
    "ORDER_UNSOLICITED_UPDATE", "TRADE"};

// A listener holds the user function (as the wrapped object) and the strategy
// (as its state); it calls fn(strategy.user_context, event.<Field>), the
// context read at each call.
template <const char* Field>
PyObject* listener(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    PyErr_SetString(PyExc_TypeError, "事件监听函数只接受一个参数 event");
    return nullptr;
  }
  PyObject* context = PyObject_GetAttrString(callwrap::state(self), "user_context");
  if (!context) return nullptr;
  PyObject* subject = PyObject_GetAttrString(args[0], Field);
  if (!subject) {
    Py_DECREF(context);
    return nullptr;
  }
  PyObject* call_args[] = {context, subject};
  PyObject* result = PyObject_Vectorcall(callwrap::wrapped(self), call_args, 2, nullptr);
  Py_DECREF(context);
  Py_DECREF(subject);
  return result;
}

constexpr char order_field[] = "order";
constexpr char trade_field[] = "trade";

void add_listener(py::handle self, const char* event_name, py::handle fn) {
  // Read afresh for every addition.
  py::object add = self.attr("_env").attr("event_bus").attr("add_listener");
  add(modattr::get("EVENT").attr(event_name), fn);
}

void load_strategy(py::object self, py::object /*event*/) {
  py::object strategy = self.attr("_env").attr("get_user_strategy")();
  py::object on_order = strategy.attr("scope").attr("get")("on_order");
  if (py::bool_(on_order)) {
    py::object fn = callwrap::make(on_order, listener<order_field>, strategy, /*copy_metadata=*/false);
    for (const char* name : order_listener_events) add_listener(self, name, fn);
  }
  py::object on_trade = strategy.attr("scope").attr("get")("on_trade");
  if (py::bool_(on_trade))
    add_listener(self, "TRADE", callwrap::make(on_trade, listener<trade_field>, strategy, false));
}

void register_event(py::object self) {
  py::object add = self.attr("_env").attr("event_bus").attr("add_listener");
  py::object event_type = modattr::get("EVENT").attr("PRE_STRATEGY_RUN");
  py::object load = self.attr("load_strategy");  // a subclass's own, if it has one
  add(event_type, load);
}

// The wrapper that installs a function as a static member of `cls`.
py::object installer(py::object cls, py::object name) {
  return py::cpp_function(
      [cls, name](py::object func) {
        py::object member = py::bool_(name) ? name : py::object(func.attr("__name__"));
        py::object as_static = py::module_::import("builtins").attr("staticmethod")(func);
        if (PyObject_SetAttr(cls.ptr(), member.ptr(), as_static.ptr()) != 0) throw py::error_already_set();
        return func;
      },
      py::name("wrapper"), py::arg("func"),
      py::doc("Installs the function as a static member of the class and returns it unchanged."));
}

py::object make_signal_hooks() {
  pyclass::class_builder b("SignalHooks", module_name);
  b.doc("把用户策略的 on_order、on_trade 函数绑定到框架的订单与成交事件上。");
  b.def(
      "__init__", [](py::object self, py::object env) { self.attr("_env") = env; }, py::arg("self"),
      py::arg("env"), py::doc("env 为框架的运行环境。"));
  b.def_classmethod(
      "register", &installer, py::arg("cls"), py::arg("name") = py::none(),
      py::doc("装饰器：把函数作为类的静态成员装上，名字为 name，省略时用函数自己的名字。"));
  b.def("register_event", &register_event, py::arg("self"),
        py::doc("在框架发布 PRE_STRATEGY_RUN 事件时加载策略内的事件函数。"));
  b.def("load_strategy", &load_strategy, py::arg("self"), py::arg("event"),
        py::doc("加载用户策略内事件函数"));
  return b.build();
}

}  // namespace

ZX_MODULE(signal_hooks, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.events", "EVENT");
  m.attr("SignalHooks") = make_signal_hooks();
  m.doc() = "策略事件钩子：SignalHooks 把用户策略的 on_order、on_trade 绑定到框架的订单与成交事件。";
}
