// zantrix.mod.realtime.dealing_relay: the relay between the real-time mod
// and the bound trading-API object(s), the order-policy interface of the
// futures API, and the three writers of the broker-to-portfolio sync.
// Nothing of the framework or of the system is imported: everything arrives
// as an argument or as a bound object.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/cpython_layout.hpp"
#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"

namespace py = pybind11;
using namespace zx;
using fastarg::opt;
using fields::steal;

namespace {

constexpr const char* kModule = "zantrix.mod.realtime.dealing_relay";

PyObject* g_real = nullptr;  // numbers.Real

py::object obj(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// ---- DealingRelay ----------------------------------------------------------

void relay_init(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* trade_api = a[1];
  if (PyList_Check(trade_api)) {
    // An empty list fails here with the list's own IndexError: no relay.
    py::object first = steal(PySequence_GetItem(trade_api, 0));
    fields::write(self, ZX_NAME("trade_api"), first);
    fields::write(self, ZX_NAME("trade_apis"), trade_api);
  } else {
    fields::write(self, ZX_NAME("trade_api"), trade_api);
    fields::write(self, ZX_NAME("trade_apis"), Py_None);
  }
  fields::write(self, ZX_NAME("signal_mode"), a[2]);
}

// api.order(*args, **kwargs), the arguments as received (args[0], the relay,
// is the spare slot the callee may borrow).
PyObject* call_order(PyObject* api, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  PyObject* fn = PyObject_GetAttr(api, ZX_NAME("order"));
  if (!fn) return nullptr;
  PyObject* r = PyObject_Vectorcall(
      fn, args + 1, static_cast<std::size_t>(n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  Py_DECREF(fn);
  return r;
}

// The pending error as an exception object, its trace attached; null when
// it is no Exception (an interrupt or an exit passes on).
PyObject* take_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return value;
}

// order(*args, **kwargs): one bound object answers for itself; with a bound
// list every object is called, each under its own guard, and its outcome
// (the result, or the error it raised) takes its place in the list, so an
// order placed through one object is never lost to another's failure.
PyObject* relay_order(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "DealingRelay.order() missing 1 required positional argument: 'self'");
    return nullptr;
  }
  PyObject* self = args[0];
  PyObject* apis = fields::get(self, ZX_NAME("trade_apis"));
  if (!apis) return nullptr;
  if (apis == Py_None) {
    Py_DECREF(apis);
    PyObject* api = fields::get(self, ZX_NAME("trade_api"));
    if (!api) return nullptr;
    PyObject* r = call_order(api, args, n, kwnames);
    Py_DECREF(api);
    return r;
  }
  PyObject* it = PyObject_GetIter(apis);
  Py_DECREF(apis);
  if (!it) return nullptr;
  PyObject* out = PyList_New(0);
  if (!out) {
    Py_DECREF(it);
    return nullptr;
  }
  while (PyObject* api = PyIter_Next(it)) {
    PyObject* r = call_order(api, args, n, kwnames);
    Py_DECREF(api);
    if (!r) r = take_error();
    if (!r || PyList_Append(out, r) < 0) {
      Py_XDECREF(r);
      Py_DECREF(it);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// The object that answers funds and positions: the bound object's inner
// `trade_api` when it has that member, else the bound object itself.  Only
// the member's absence falls back; any other error of the read passes on.
py::object query_target(PyObject* self) {
  py::object api = steal(fields::get(self, ZX_NAME("trade_api")));
  PyObject* inner = nullptr;
  const int found = zx::cpython::optional_attr(api.ptr(), ZX_NAME("trade_api"), &inner);
  if (found < 0) throw py::error_already_set();
  return found ? steal(inner) : api;
}

PyObject* relay_query(PyObject* self, PyObject* name) {
  return PyObject_GetAttr(query_target(self).ptr(), name);
}

// ---- the sync writers --------------------------------------------------------

bool is_number(PyObject* v) {
  if (PyBool_Check(v)) return false;
  if (PyFloat_Check(v) || PyLong_Check(v)) return true;
  const int real = PyObject_IsInstance(v, g_real);
  if (real < 0) throw py::error_already_set();
  return real;
}

// record.<field> by attribute, as the records are read; a missing field is
// named in the error.
py::object read_field(PyObject* record, const char* field, const std::string& what) {
  PyObject* v = PyObject_GetAttrString(record, field);
  if (v) return steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  py::object cause = steal(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  errors::raise_from(PyExc_AttributeError, what + "缺少字段 " + field, cause);
}

py::object read_number(PyObject* record, const char* field, const std::string& what) {
  py::object v = read_field(record, field, what);
  if (!is_number(v.ptr()))
    errors::raise(PyExc_TypeError, what + "的 " + field + " 不是数字: " + pyvalue::repr(v));
  return v;
}

struct funds_values {
  py::object frozen, total;
};

// Everything a funds record gives, checked and computed before any write.
funds_values read_funds(PyObject* funds) {
  const std::string what = "资金记录";
  py::object available = read_number(funds, "available_cash", what);
  py::object frozen = read_number(funds, "frozen_cash", what);
  py::object total = steal(PyNumber_Add(available.ptr(), frozen.ptr()));
  return {frozen, total};
}

void write_account(PyObject* account, const funds_values& f) {
  fields::write(account, ZX_NAME("_frozen_cash"), f.frozen);
  fields::write(account, ZX_NAME("_total_cash"), f.total);
}

struct position_values {
  py::object symbol, quantity, avg_price, non_closable, frozen;
};

// One broker position record, checked: numeric amount, cost_basis and
// frozen_amount (and available_amount where given).  The not-yet-sellable
// quantity is what the broker holds beyond the sellable and frozen parts.
position_values read_position(PyObject* record, const std::string& what) {
  position_values p;
  p.quantity = read_number(record, "amount", what);
  p.avg_price = read_number(record, "cost_basis", what);
  p.frozen = read_number(record, "frozen_amount", what);
  py::object zero = py::int_(0);
  p.non_closable = zero;
  PyObject* available = nullptr;
  if (zx::cpython::optional_attr(record, ZX_NAME("available_amount"), &available) < 0)
    throw py::error_already_set();
  py::object avail = available ? steal(available) : py::none();
  if (!avail.is_none()) {
    if (!is_number(avail.ptr()))
      errors::raise(PyExc_TypeError, what + "的 available_amount 不是数字: " + pyvalue::repr(avail));
    py::object rest = steal(PyNumber_Subtract(p.quantity.ptr(), avail.ptr()));
    rest = steal(PyNumber_Subtract(rest.ptr(), p.frozen.ptr()));
    if (pyvalue::greater(rest, zero)) p.non_closable = rest;
  }
  return p;
}

void write_position(PyObject* position, const position_values& p) {
  fields::write(position, ZX_NAME("_quantity"), p.quantity);
  fields::write(position, ZX_NAME("_avg_price"), p.avg_price);
  fields::write(position, ZX_NAME("_non_closable"), p.non_closable);
  fields::write(position, ZX_NAME("_frozen"), p.frozen);
  fields::write(position, ZX_NAME("_transaction_cost"), py::int_(0));
}

void async_account(PyObject* account, PyObject* real_account) {
  write_account(account, read_funds(real_account));
}

void async_position(PyObject* position, PyObject* real_position) {
  write_position(position, read_position(real_position, "持仓记录"));
}

// Codes of the container that the broker no longer reports, collected
// first, then deleted, so the container never changes while it is walked.
void clean_positions(PyObject* positions, PyObject* real_positions) {
  std::vector<py::object> gone;
  py::object it = steal(PyObject_GetIter(positions));
  while (PyObject* code = PyIter_Next(it.ptr())) {
    py::object c = steal(code);
    const int held = PySequence_Contains(real_positions, code);
    if (held < 0) throw py::error_already_set();
    if (!held) gone.push_back(c);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  for (const py::object& code : gone)
    if (PyObject_DelItem(positions, code.ptr()) < 0) throw py::error_already_set();
}

py::object call_global(PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* fn = modattr::global(name);
  if (!fn) throw py::error_already_set();
  std::vector<PyObject*> v(args);
  return steal(PyObject_Vectorcall(fn, v.data(), v.size(), nullptr));
}

// Funds once and positions once, everything checked before the first write:
// a bad funds or position record changes nothing of the portfolio.
py::object sync_to_portfolio(PyObject* self, PyObject* portfolio_obj) {
  py::object account = fields::attr(portfolio_obj, ZX_NAME("stock_account"));
  py::object funds = fields::attr(self, ZX_NAME("portfolio"));
  const funds_values f = read_funds(funds.ptr());
  py::object held = fields::attr(self, ZX_NAME("positions"));
  py::object items = steal(PyMapping_Items(held.ptr()));
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<py::object> records;
  records.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
      errors::raise(PyExc_TypeError, "持仓映射的 items() 必须给出 (代码, 记录) 对");
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* record = PyTuple_GET_ITEM(pair, 1);
    const std::string what = "持仓记录 " + pyvalue::repr(key);
    py::object symbol = read_field(record, "symbol", what);
    if (!pyvalue::equal(symbol, key))
      errors::raise(PyExc_ValueError, what + "的 symbol " + pyvalue::repr(symbol) + " 与其代码不符");
    read_position(record, what);
    records.push_back(obj(record));
  }

  call_global(ZX_NAME("_async_account"), {account.ptr(), funds.ptr()});
  py::object container = fields::attr(account, ZX_NAME("_positions"));
  call_global(ZX_NAME("_clean_positions"), {container.ptr(), held.ptr()});
  for (const py::object& record : records) {
    py::object symbol = fields::attr(record, ZX_NAME("symbol"));
    container = fields::attr(account, ZX_NAME("_positions"));
    PyObject* call[] = {container.ptr(), symbol.ptr()};
    py::object position = steal(PyObject_VectorcallMethod(ZX_NAME("get_or_create"), call,
                                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    call_global(ZX_NAME("_async_position"), {position.ptr(), record.ptr()});
  }
  return obj(portfolio_obj);
}

py::object make_relay() {
  pyclass::class_builder b("DealingRelay", kModule);
  b.method("__init__", {"self", "trade_api", opt("signal_mode", py::bool_(true))},
           [](PyObject* const* a) { relay_init(a); });
  b.put(
      "order",
      namedfn::make_vector(
          relay_order, "order", kModule, py::none(),
          namedfn::signature({{"self"}, {"args", namedfn::var_positional}, {"kwargs", namedfn::var_keyword}}),
          "DealingRelay.order"));
  b.getter(
      "portfolio", [](PyObject* self, PyObject* name) { return steal(relay_query(self, name)); }, nullptr,
      py::reinterpret_steal<py::object>(modattr::intern("portfolio")));
  b.getter(
      "positions", [](PyObject* self, PyObject* name) { return steal(relay_query(self, name)); }, nullptr,
      py::reinterpret_steal<py::object>(modattr::intern("positions")));
  b.method("sync_to_portfolio", {"self", "portfolio_obj"},
           [](PyObject* const* a) { return sync_to_portfolio(a[0], a[1]); });
  b.doc("实盘交易模块与所绑定交易 API 之间的中转：转发下单，读取资金与持仓，并把券商持仓同步到组合。");
  b.docs({{"__init__", "trade_api 为一个交易 API 对象或其列表；signal_mode 为真时按信号转发成交。"},
          {"order", "在所绑定的对象上调用 order，参数原样传递；绑定的是列表时逐个调用，返回结果的列表。"},
          {"portfolio", "所绑定对象（或其内层 trade_api）的账户资金。"},
          {"positions", "所绑定对象（或其内层 trade_api）的账户持仓。"},
          {"sync_to_portfolio", "把券商的资金与持仓写入策略的股票账户 portfolio_obj。"}});
  return b.build();
}

// ---- OrderPolicy -------------------------------------------------------------

py::object make_policy() {
  pyclass::class_builder b("OrderPolicy", kModule);
  b.method("__init__", {"self", "symbol", "amount", "price"}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("symbol"), a[1]);
    fields::write(a[0], ZX_NAME("amount"), a[2]);
    fields::write(a[0], ZX_NAME("price"), a[3]);
  });
  b.method("get_vary_amount", {"self"},
           [](PyObject* const* a) { return steal(fields::get(a[0], ZX_NAME("amount"))); });
  b.method("get_vary_price", {"self"},
           [](PyObject* const* a) { return steal(fields::get(a[0], ZX_NAME("price"))); });
  b.doc("下单策略接口：对期货 API 的每笔委托给出调整后的数量与价格；子类覆写 get_vary_amount、get_vary_price。");
  b.docs({{"__init__", "symbol、amount、price 为委托的代码、数量与价格。"},
          {"get_vary_amount", "调整后的委托数量；这里原样返回 amount。"},
          {"get_vary_price", "调整后的委托价格；这里原样返回 price。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(dealing_relay, m) {
  modattr::bind(m);
  g_real = py::object(py::module_::import("numbers").attr("Real")).release().ptr();

  m.attr("DealingRelay") = make_relay();
  m.attr("OrderPolicy") = make_policy();
  m.attr("_async_account") = fastfn::function({"_async_account", "", kModule}, {"account", "real_account"},
                                              [](PyObject* const* a) { async_account(a[0], a[1]); });
  m.attr("_clean_positions") =
      fastfn::function({"_clean_positions", "", kModule}, {"positions", "real_positions"},
                       [](PyObject* const* a) { clean_positions(a[0], a[1]); });
  m.attr("_async_position") =
      fastfn::function({"_async_position", "", kModule}, {"position", "real_position"},
                       [](PyObject* const* a) { async_position(a[0], a[1]); });
  m.doc() = "实盘交易的中转：DealingRelay 把策略成交转给绑定的交易 API，OrderPolicy 为期货下单的数量与价格策略。";
}
