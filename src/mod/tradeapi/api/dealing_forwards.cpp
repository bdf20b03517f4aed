// zantrix.mod.tradeapi.api.dealing_forwards: the futures account API,
// DealingForwards on the stock trading API's TradeAPI, reaching its broker
// through one futures gateway link (client_fst.GatewayClient).  This file
// holds the vocabulary, construction and order entry; the queries are in
// forwards_queries.cpp.
//
// The link, the security look-up, the user id and the loggers are read from
// their modules at each call, so replacing one there takes effect.  The
// account password is handed to the link and otherwise kept only in a side
// table of this module, keyed by the account object: it is no attribute, and
// no record, message or repr shows it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <unordered_map>

#include "common/cpython_layout.hpp"
#include "common/docs.hpp"
#include "common/module_init.hpp"
#include "mod/tradeapi/api/forwards_shared.hpp"

namespace py = pybind11;
using namespace zx;
using namespace zx::desk;

namespace {

constexpr const char* kPriceBad = "委托失败: 价格输入格式错误 {}";
constexpr const char* kAmountBad = "委托失败: 委托数量输入格式错误 {}";
constexpr const char* kAmountZero = "Symbol {} 委托失败: 委托数量不能为0";
constexpr const char* kPlaced = "Symbol {} 已委托, 委托时间 {}, 委托编号 {}";
constexpr const char* kNoReason = "参数输入有误";

// --- the password side table ------------------------------------------------

// Keyed by the account object's address; the entry goes when the object
// does (a weak reference's callback), before the address can be reused.
// The password is the text object itself: any text the caller gives (a lone
// surrogate included) reaches the link unchanged, with no encoding step that
// could fail and show it in an error.
struct credential {
  py::object ref;
  py::object password;
};
std::unordered_map<PyObject*, credential>& secrets() {
  static auto* table = new std::unordered_map<PyObject*, credential>();
  return *table;
}

void forget(PyObject* ref) {
  auto& table = secrets();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->second.ref.ptr() != ref) continue;
    table.erase(it);
    return;
  }
}

void keep_password(py::handle self, py::object password) {
  // Kept for the life of the process (never released at exit).
  static PyObject* callback = fastfn::function({"_forget_credential", "", kForwardsModule}, {"ref"},
                                               [](PyObject* const* a) { forget(a[0]); })
                                  .release()
                                  .ptr();
  auto& table = secrets();
  auto old = table.find(self.ptr());  // a second __init__ on the same object
  if (old != table.end()) forget(old->second.ref.ptr());
  py::object ref = steal(PyWeakref_NewRef(self.ptr(), callback));
  table[self.ptr()] = credential{ref, std::move(password)};
}

py::object password_of(py::handle self) {
  auto it = secrets().find(self.ptr());
  if (it == secrets().end())
    errors::raise(PyExc_AttributeError, "账户密码不可用: 该对象未经 DealingForwards 构造");
  return it->second.password;
}

// --- construction -------------------------------------------------------------

void init(PyObject* const* a) {
  py::handle self = a[0];
  PyObject* setter = self.ptr();
  auto set = [setter](const char* name, py::handle v) {
    if (PyObject_SetAttr(setter, key(name), v.ptr()) < 0) throw py::error_already_set();
  };
  set("broker_id", steal(PyObject_Str(a[1])));
  set("account_id", steal(PyObject_Str(a[2])));
  keep_password(self, steal(PyObject_Str(a[3])));
  set("encoding", a[4]);
  set("user_id", steal(PyObject_CallNoArgs(attr(g("paths"), "get_user_id").ptr())));
  set("order_policy", a[6]);
  set("ignore_order_exception", a[5]);
  call_method(self, "_connect_rpc");
}

void connect_rpc(py::handle self) {
  py::object link_class = attr(g("client_fst"), "GatewayClient");
  py::object link = link_class(attr(self, "broker_id"), attr(self, "account_id"), password_of(self));
  if (PyObject_SetAttr(self.ptr(), key("_trader_rpc"), link.ptr()) < 0) throw py::error_already_set();
}

// --- the exception policy -----------------------------------------------------

py::object handle_exception(py::handle self, py::handle e) {
  // The flag first: when it is off, e is raised whatever its kind.
  if (truthy(attr(self, "ignore_order_exception"))) {
    const int ours = PyObject_IsInstance(e.ptr(), g("OrderException").ptr());
    if (ours < 0) throw py::error_already_set();
    if (ours) {
      call_method(attr(g("logger"), "user_log"), "error", steal(PyObject_Str(e.ptr())));
      return py::none();
    }
  }
  if (!PyExceptionInstance_Check(e.ptr()))
    errors::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  errors::raise_instance(e);
}

py::object order_exception(const std::string& text) { return g("OrderException")(py::str(text)); }

py::object fill(const char* text, std::initializer_list<py::handle> values) {
  py::tuple args(values.size());
  std::size_t i = 0;
  for (py::handle v : values) args[i++] = py::reinterpret_borrow<py::object>(v);
  return py::str(text).attr("format")(*args);
}

py::object handled(py::handle self, py::handle e) { return call_method(self, "_handle_exception", e); }

// --- order entry ----------------------------------------------------------------

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Whether a number's float form is finite, found without an ordering
// comparison (a Decimal NaN raises on one).  A whole number too large for a
// float counts as infinite; what has no float form at all (a text) is
// "none", left to the comparisons, which raise Python's own TypeError.
enum class float_form { finite, not_finite, none };
float_form float_form_of(PyObject* v) {
  if (!PyFloat_Check(v) && !PyLong_Check(v)) {
    const PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) return float_form::none;
  }
  const double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return float_form::not_finite;
    }
    // A signalling Decimal NaN has no float form, but it is a NaN.
    py::error_already_set error;
    PyObject* is_nan = nullptr;
    if (zx::cpython::optional_attr(v, key("is_nan"), &is_nan) > 0) {
      py::object flag = steal(PyObject_CallNoArgs(is_nan));
      Py_DECREF(is_nan);
      if (truthy(flag)) return float_form::not_finite;
    }
    PyErr_Clear();
    throw error;
  }
  return std::isfinite(x) ? float_form::finite : float_form::not_finite;
}

// A price the gateway can take: above 0, and finite as the float it is
// sent as (NaN, infinities and numbers beyond a float's range are not).
bool price_ok(py::handle price) {
  if (float_form_of(price.ptr()) == float_form::not_finite) return false;
  static PyObject* const inf = PyFloat_FromDouble(INFINITY);  // kept for the process
  return less(py::int_(0), price) && less(price, inf);
}

// The most contracts one order may carry, either way: the desk's volume
// field is a 32-bit integer, and a larger amount cannot be what was meant.
constexpr long long kMaxVolume = 2147483647;

// A whole number of contracts within that bound, of any numeric kind: ints
// and index-like numbers by their exact value, floats and other numbers
// when finite without a fraction.  What is no number at all is left to the
// steps that read it, which fail with Python's own error.
bool amount_ok(py::handle amount) {
  PyObject* v = amount.ptr();
  if (PyLong_Check(v) || (!PyFloat_Check(v) && PyIndex_Check(v))) {
    py::object whole = steal(PyNumber_Index(v));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && n >= -kMaxVolume && n <= kMaxVolume;
  }
  double x;
  if (PyFloat_Check(v)) {
    x = PyFloat_AS_DOUBLE(v);
  } else {
    if (float_form_of(v) == float_form::not_finite) return false;
    x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return true;
    }
  }
  return std::isfinite(x) && std::floor(x) == x && std::fabs(x) <= static_cast<double>(kMaxVolume);
}

py::dict parameters(py::handle symbol, py::handle amount, py::handle price, py::handle extra) {
  const bool has_price = truthy(price);
  py::dict p;
  if (has_price) put(p, "limit_price", steal(PyNumber_Float(price.ptr())));
  put(p, "direction", py::int_(less(amount, py::int_(0)) ? 2 : 1));
  put(p, "order_price_type", py::int_(has_price ? 1 : 4));
  py::object volume = steal(PyNumber_Absolute(amount.ptr()));
  put(p, "volume_total_original", steal(PyNumber_Long(volume.ptr())));
  py::object upper = call_method(symbol, "upper");
  py::object info = call_method(g("inquiry_desk"), "get_security_info", upper);
  PyObject* hq = nullptr;
  if (zx::cpython::optional_attr(info.ptr(), key("symbol_hq"), &hq) < 0) throw py::error_already_set();
  py::object code = hq ? steal(hq) : py::none();
  put(p, "instrument_id", truthy(code) ? code : py::reinterpret_borrow<py::object>(symbol));
  put(p, "comb_offset_flag", py::str("0"));
  put(p, "comb_hedge_flag", py::str("0"));
  if (PyDict_Update(p.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  return p;
}

py::dict details(const char* status, std::initializer_list<std::pair<const char*, py::handle>> head,
                 py::handle params) {
  py::dict d;
  put(d, "status", py::str(status));
  for (const auto& [name, value] : head) put(d, name, value);
  if (PyDict_Update(d.ptr(), params.ptr()) < 0) throw py::error_already_set();
  return d;
}

// The two success lines; the order stands at the broker whatever they do,
// so a failing logger never turns an accepted order into a failure.
void report_placed(py::handle symbol, py::handle number, py::handle params) {
  try {
    py::object now = call_method(attr(g("datetime"), "datetime"), "now");
    call_method(attr(g("logger"), "user_log"), "info", fill(kPlaced, {symbol, py::str(now), number}));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  try {
    log_record(attr(g("logger"), "system_log"), "info", "order_success",
               details("success", {{"order_id", number}}, params));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

py::object order(PyObject* const* a) {
  py::handle self = a[0];
  py::object symbol = py::reinterpret_borrow<py::object>(a[1]);
  py::object amount = py::reinterpret_borrow<py::object>(a[2]);
  py::object price = py::reinterpret_borrow<py::object>(a[3]);
  py::handle extra = a[4];  // this call's own **kwargs dict

  py::object policy = attr(self, "order_policy");
  if (truthy(policy)) {
    py::object varied = policy(symbol, amount, price);
    if (truthy(varied)) {
      py::object new_amount = call_method(varied, "get_vary_amount");
      py::object new_price = call_method(varied, "get_vary_price");
      amount = new_amount;
      price = new_price;
    }
  }
  if (truthy(price) && !price_ok(price))
    return handled(self, order_exception(text_of(fill(kPriceBad, {price}))));
  // Checked before the zero test, which a signalling Decimal NaN would fail
  // on; zero itself passes, so the zero warning stays as it is.
  if (!amount_ok(amount)) return handled(self, order_exception(text_of(fill(kAmountBad, {amount}))));
  if (equal(amount, py::int_(0))) {
    call_method(attr(g("logger"), "user_log"), "warn", fill(kAmountZero, {symbol}));
    return py::none();
  }

  py::object dry_run = py::bool_(false);
  if (PyObject* v = PyDict_GetItemWithError(extra.ptr(), key("dry_run"))) {
    dry_run = py::reinterpret_borrow<py::object>(v);
    if (PyDict_DelItem(extra.ptr(), key("dry_run")) < 0) throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  py::dict params = parameters(symbol, amount, price, extra);
  if (truthy(dry_run)) return params;

  const std::string prefix = "Symbol " + text_of(symbol) + " 委托失败: ";
  py::object refusal;
  try {
    py::object link = attr(self, "_trader_rpc");
    py::object parts = call_method(link, "call_rpc", py::str("insert_order"), params);
    py::object answer =
        steal(PyObject_Call(attr(link, "make_return").ptr(), py::tuple(parts).ptr(), nullptr));
    if (truthy(get(answer, "success"))) {
      py::object number = get(item(item(answer, "result"), "order"), "order_no");
      report_placed(symbol, number, params);
      return number;
    }
    py::object msg = get(answer, "msg");
    refusal = order_exception(prefix + (truthy(msg) ? text_of(msg) : kNoReason));
    return handled(self, refusal);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_record(attr(g("logger"), "system_log"), "error", "order_fail",
               details("fail", {{"reason", py::str(trace_text(e))}}, params));
    // The refusal itself, raised by the policy: its text already says it all.
    if (refusal && e.value().ptr() == refusal.ptr()) throw;
    return handled(self, order_exception(prefix + text_of(e.value())));
  }
}

// --- the shortcuts --------------------------------------------------------------

// self.order(symbol, amount, price, direction=..., comb_offset_flag=...,
// **kwargs): the caller's own keywords come last and win.
py::object shortcut(PyObject* const* a, int direction, const char* offset, py::handle extra) {
  py::dict kw;
  put(kw, "direction", py::int_(direction));
  put(kw, "comb_offset_flag", py::str(offset));
  if (PyDict_Update(kw.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  py::object bound = attr(a[0], "order");
  return steal(PyObject_Call(
      bound.ptr(), py::make_tuple(py::handle(a[1]), py::handle(a[2]), py::handle(a[3])).ptr(), kw.ptr()));
}

const char* close_flag(py::handle close_today) { return truthy(close_today) ? "3" : "1"; }

}  // namespace

ZX_MODULE(dealing_forwards, m) {
  modattr::bind(m);
  for (const char* name : {"TradeAPI", "SideMixin", "NameDict", "TradeException"})
    m.attr(name) = py::module_::import("zantrix.mod.tradeapi.api.dealing_desk").attr(name);
  modattr::bring("zantrix.utils.exception", "OrderException");
  modattr::bring("enum", "Enum");
  m.attr("logger") = py::module_::import("zantrix.utils.logger");
  m.attr("client_fst") = py::module_::import("zantrix.mod.tradeapi.sdk.client_fst");
  m.attr("inquiry_desk") = py::module_::import("zantrix.mod.kelpo.research.inquiry_desk");
  m.attr("paths") = py::module_::import("zantrix.mod.kelpo.utils.paths");
  for (const char* name : {"datetime", "traceback"}) m.attr(name) = py::module_::import(name);
  m.attr("pd") = py::module_::import("pandas");

  pyclass::class_builder side("SIDE", kForwardsModule, py::make_tuple(g("SideMixin"), g("Enum")));
  for (const auto& [name, value] : {std::pair{"BUY", 1}, {"SALE", 2}, {"PURCHASE", 4}, {"REDEEM", 5}})
    side.put(name, py::int_(value));
  m.attr("SIDE") = side.build();

  using fastarg::kwargs;
  using fastarg::opt;
  pyclass::class_builder b("DealingForwards", kForwardsModule, py::make_tuple(g("TradeAPI")));
  b.put("SIDE", m.attr("SIDE"));
  b.method("__init__",
           {"self", "broker_id", "account_id", "password", opt("encoding", py::str("utf-8")),
            opt("ignore_order_exception", py::bool_(false)), opt("order_policy", py::none())},
           [](PyObject* const* a) { init(a); });
  b.method("_handle_exception", {"self", "e"},
           [](PyObject* const* a) { return handle_exception(a[0], a[1]); });
  b.method("_connect_rpc", {"self"}, [](PyObject* const* a) { connect_rpc(a[0]); });
  b.method("order", {"self", "symbol", "amount", opt("price", py::none()), kwargs("kwargs")},
           [](PyObject* const* a) { return order(a); });
  b.method("buy_open", {"self", "symbol", "amount", opt("price", py::none()), kwargs("kwargs")},
           [](PyObject* const* a) { return shortcut(a, 1, "0", a[4]); });
  b.method("sell_close",
           {"self", "symbol", "amount", opt("price", py::none()), opt("close_today", py::bool_(false)),
            kwargs("kwargs")},
           [](PyObject* const* a) { return shortcut(a, 2, close_flag(a[4]), a[5]); });
  b.method("sell_open", {"self", "symbol", "amount", opt("price", py::none()), kwargs("kwargs")},
           [](PyObject* const* a) { return shortcut(a, 2, "0", a[4]); });
  b.method("buy_close",
           {"self", "symbol", "amount", opt("price", py::none()), opt("close_today", py::bool_(false)),
            kwargs("kwargs")},
           [](PyObject* const* a) { return shortcut(a, 1, close_flag(a[4]), a[5]); });
  add_forwards_queries(b);
  m.attr("DealingForwards") = b.build();

  py::list all;
  all.append("DealingForwards");
  m.attr("__all__") = all;

  docs::set(m.attr("SIDE"), "期货账户的交易方向代码：BUY 1、SALE 2、PURCHASE 4、REDEEM 5。");
  py::object forwards = m.attr("DealingForwards");
  docs::set(forwards, "期货账户交易 API：经期货网关下单、撤单，查询资金、持仓、委托、成交与出入金。");
  const char* shortcut_tail = "；price 为 None 或 0 时不带限价，其余关键字参数原样传给 order。";
  const std::string buy_open = std::string("买入开仓 amount 手") + shortcut_tail;
  const std::string sell_close = std::string("卖出平仓 amount 手（close_today 为真时平今）") + shortcut_tail;
  const std::string sell_open = std::string("卖出开仓 amount 手") + shortcut_tail;
  const std::string buy_close = std::string("买入平仓 amount 手（close_today 为真时平今）") + shortcut_tail;
  docs::apply(forwards,
              {{"__init__", "broker_id、account_id、password 为经纪商、账户与密码；encoding 为网关文本编码；\n"
                            "ignore_order_exception 为真时下单失败只记日志不报错；order_policy 可调整每笔委托的数量与价格。"},
               {"order", "下单：amount 为正买、为负卖，price 为委托价（None 或 0 时不带限价）；关键字 dry_run\n"
                         "为真时只返回委托参数而不发送。成功时返回委托编号。"},
               {"buy_open", buy_open.c_str()},
               {"sell_close", sell_close.c_str()},
               {"sell_open", sell_open.c_str()},
               {"buy_close", buy_close.c_str()},
               {"portfolio", "账户资金（NameDict），每次读取都查询网关。"},
               {"positions", "账户持仓：以合约代码为键的字典，每次读取都查询网关。"},
               {"get_tradelogs", "账户当日成交记录的列表。"},
               {"secondary_orders", "账户当日委托记录的列表（同 get_orders()）。"},
               {"get_transfers", "start_date 至 end_date 的银期出入金记录。"},
               {"get_orders", "账户的委托记录列表；order_id 给出时只取该委托。"},
               {"cancel_order", "撤销委托编号为 order_id 的委托。"}});
  m.doc() = "期货账户交易 API：DealingForwards 是唯一能下单和撤单的交易 API，经期货网关完成。";
}
