// zantrix.mod.stock.trade: the fill record.  The framework creates one per
// fill through __from_create__, persists it by its state mapping and hands it
// to orders, tax deciders and positions, which read its properties.  State
// lives in the instance __dict__ under the field names, numbers kept as the
// framework passed them.
#include <pybind11/pybind11.h>

#include "common/cpython_layout.hpp"
#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/records.hpp"
#include "core/market/fill_math.hpp"
#include "core/num/decimal_round.hpp"

namespace py = pybind11;
using namespace zx;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.trade";

// A signed real quantity is shown to two decimals; whole numbers stay as they are.
py::object round_quantity(py::object q) {
  if (!PyFloat_Check(q.ptr())) return q;
  return py::float_(num::round_decimal(PyFloat_AS_DOUBLE(q.ptr()), 2));
}

py::object absolute(py::handle x) {
  PyObject* r = PyNumber_Absolute(x.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object instrument_of(py::handle env, py::handle order_book_id) {
  py::object inst = env.attr("data_proxy").attr("instruments")(order_book_id);
  if (inst.is_none())
    errors::raise(PyExc_AttributeError, "找不到 order_book_id " + fields::text(py::repr(order_book_id)) +
                                            " 的合约, 无法确定其账户类型");
  return inst;
}

py::dict output_json(py::object self) {
  py::object SIDE = modattr::get("SIDE");
  // The instrument model is needed only here, so the module loads without it.
  py::module_ model = py::module_::import("zantrix.mod.stock.model");
  py::object in_future = model.attr("INST_TYPE_IN_FUTURE_ACCOUNT");
  py::object in_option = model.attr("INST_TYPE_IN_OPTION_ACCOUNT");
  py::object env = modattr::get("Environment").attr("get_instance")();

  py::object q = self.attr("last_quantity");
  py::object price = self.attr("last_price");
  py::object order_book_id = self.attr("order_book_id");
  const bool buy = self.attr("side").equal(SIDE.attr("BUY"));
  const number sign(buy ? 1L : -1L);

  py::dict rec;
  rec["symbol_ty"] = "CUSTOM";
  rec["dt"] = self.attr("trading_datetime");
  rec["order_id"] = self.attr("exec_id");  // the fill's own id
  rec["asset_code"] = order_book_id;
  rec["trade_price"] = price;
  rec["commissions"] = self.attr("commission");
  rec["trade_amount"] = round_quantity(buy ? q : (number(q) * sign).v);
  rec["trade_value"] = market::trade_value<number>(q, price, sign).v;
  rec["operation_type"] = buy ? "BUY" : "SALE";
  rec["cost"] = buy ? py::none() : absolute(self.attr("tax"));

  py::object inst = instrument_of(env, order_book_id);
  py::object kind = inst.attr("enum_type");
  // An instrument type in both collections is a futures one.
  if (in_future.contains(kind)) {
    py::object rate = env.attr("broker").attr("get_margin_rate")(order_book_id, buy ? "long" : "short");
    rec["margin"] = market::futures_margin<number>(q, py::object(self.attr("frozen_price")), rate).v;
  } else if (in_option.contains(kind)) {
    rec["trade_value"] =
        market::option_trade_value<number>(q, price, py::object(inst.attr("contract_multiplier")), sign).v;
  }
  return rec;
}

#define T_CALENDAR_DT ZX_NAME("_calendar_dt")
#define T_TRADING_DT ZX_NAME("_trading_dt")
#define T_PRICE ZX_NAME("_price")
#define T_AMOUNT ZX_NAME("_amount")
#define T_ORDER_ID ZX_NAME("_order_id")
#define T_COMMISSION ZX_NAME("_commission")
#define T_TAX ZX_NAME("_tax")
#define T_TRADE_ID ZX_NAME("_trade_id")
#define T_CLOSE_TODAY ZX_NAME("_close_today_amount")
#define T_SIDE ZX_NAME("_side")
#define T_EFFECT ZX_NAME("_position_effect")
#define T_BOOK_ID ZX_NAME("_order_book_id")
#define T_FROZEN ZX_NAME("_frozen_price")

// In the order a new trade sets them.
PyObject* const* trade_fields() {
  static PyObject* const names[] = {T_CALENDAR_DT, T_TRADING_DT, T_PRICE,    T_AMOUNT,      T_ORDER_ID,
                                    T_COMMISSION,  T_TAX,        T_TRADE_ID, T_CLOSE_TODAY, T_SIDE,
                                    T_EFFECT,      T_BOOK_ID,    T_FROZEN};
  return names;
}
constexpr int kFieldCount = 13;

// Their places in a Trade's attributes, for trades made whole.
inline_attrs::layout& trade_places() {
  static inline_attrs::layout places(trade_fields(), kFieldCount);
  return places;
}

PyObject* blank_trade() {
  static PyObject* const blank = fields::blank(trade_fields(), kFieldCount);
  return blank;
}

// Our own trade_id_gen (held), to draw ids directly while a trade's class
// still has it.
PyObject* g_own_id_gen = nullptr;

py::object get(py::handle self, PyObject* name) { return fields::read(self, name); }
void set(py::handle self, PyObject* name, py::handle v) { fields::write(self, name, v); }

py::object member_name(py::handle member) { return fields::attr(member, ZX_NAME("name")); }
py::object name_or_none(py::handle member) { return member.is_none() ? py::none() : member_name(member); }
py::object enum_of(PyObject* enum_global, py::handle name) {
  return records::item(modattr::global_ref(enum_global), name.ptr());
}

py::object from_create(PyObject* const* a, py::handle own_init) {
  py::handle cls = a[0], order_id = a[1], price = a[2], amount = a[3], side = a[4], effect = a[5],
             order_book_id = a[6], commission = a[7], tax = a[8], trade_id = a[9], close_today = a[10],
             frozen = a[11];
  py::object env = modattr::current_environment();
  // Any given id counts, 0 and "" included; only a missing one is drawn.
  const bool drawn = trade_id.is_none();
  // A plain class whose id comes from our own generator (or is given) has
  // its trade made whole, after every value is known: nothing runs in
  // between that could tell the difference.
  PyTypeObject* whole = records::plain_class(cls, own_init);
  if (whole && drawn && zx::cpython::type_lookup(whole, ZX_NAME("trade_id_gen")) != g_own_id_gen) whole = nullptr;
  bool fresh = false;
  py::object t;
  if (!whole) t = records::new_record(cls, own_init, &fresh);
  py::object calendar_dt = fields::attr(env, ZX_NAME("calendar_dt"));
  py::object trading_dt = fields::attr(env, ZX_NAME("trading_dt"));
  py::object id =
      !drawn  ? py::reinterpret_borrow<py::object>(trade_id)
      : whole ? records::draw_id(cls, ZX_NAME("_trade_id_gen"), modattr::global_ref(ZX_NAME("id_gen")))
              : fields::steal(PyObject_CallMethodNoArgs(t.ptr(), ZX_NAME("trade_id_gen")));
  PyObject* const values[kFieldCount] = {
      calendar_dt.ptr(), trading_dt.ptr(),    price.ptr(), amount.ptr(),      order_id.ptr(),
      commission.ptr(),  tax.ptr(),           id.ptr(),    close_today.ptr(), side.ptr(),
      effect.ptr(),      order_book_id.ptr(), frozen.ptr()};
  PyObject* const* names = trade_fields();
  if (whole) return records::made(whole, trade_places(), names, values, kFieldCount);
  if (fresh) {
    // No constructor ran: the blank record, then the values, in one dict.
    py::object dict = fields::lay(t.ptr(), blank_trade());
    for (int i = 0; i < kFieldCount; ++i) fields::put(dict, names[i], values[i]);
  } else {
    for (int i = 0; i < kFieldCount; ++i) set(t, names[i], values[i]);
  }
  return t;
}

py::dict get_state(py::handle self) {
  py::dict d;
  records::put(d, ZX_NAME("order_id"), get(self, T_ORDER_ID));
  records::put(d, ZX_NAME("calendar_dt"), get(self, T_CALENDAR_DT));
  records::put(d, ZX_NAME("trading_dt"), get(self, T_TRADING_DT));
  records::put(d, ZX_NAME("order_book_id"), get(self, T_BOOK_ID));
  records::put(d, ZX_NAME("price"), get(self, T_PRICE));
  records::put(d, ZX_NAME("amount"), get(self, T_AMOUNT));
  records::put(d, ZX_NAME("side"), member_name(get(self, T_SIDE)));
  records::put(d, ZX_NAME("position_effect"), name_or_none(get(self, T_EFFECT)));
  records::put(d, ZX_NAME("frozen_price"), get(self, T_FROZEN));
  records::put(d, ZX_NAME("commission"), get(self, T_COMMISSION));
  records::put(d, ZX_NAME("tax"), get(self, T_TAX));
  records::put(d, ZX_NAME("trade_id"), get(self, T_TRADE_ID));
  records::put(d, ZX_NAME("close_today_amount"), get(self, T_CLOSE_TODAY));
  return d;
}

void set_state(py::handle self, py::handle d) {
  // Every key is read (and every name looked up) before a field is written:
  // a bad mapping raises and leaves the trade as it was.
  auto key = [&](PyObject* k) { return records::item(d, k); };
  py::object order_id = key(ZX_NAME("order_id")), calendar_dt = key(ZX_NAME("calendar_dt")),
             trading_dt = key(ZX_NAME("trading_dt")), order_book_id = key(ZX_NAME("order_book_id")),
             price = key(ZX_NAME("price")), amount = key(ZX_NAME("amount"));
  py::object side = enum_of(ZX_NAME("SIDE"), key(ZX_NAME("side")));
  py::object effect_name = key(ZX_NAME("position_effect"));
  py::object effect = effect_name.is_none() ? py::none() : enum_of(ZX_NAME("POSITION_EFFECT"), effect_name);
  py::object frozen_price = key(ZX_NAME("frozen_price")), commission = key(ZX_NAME("commission")),
             tax = key(ZX_NAME("tax")), trade_id = key(ZX_NAME("trade_id")),
             close_today_amount = key(ZX_NAME("close_today_amount"));
  set(self, T_ORDER_ID, order_id);
  set(self, T_CALENDAR_DT, calendar_dt);
  set(self, T_TRADING_DT, trading_dt);
  set(self, T_BOOK_ID, order_book_id);
  set(self, T_PRICE, price);
  set(self, T_AMOUNT, amount);
  set(self, T_SIDE, side);
  set(self, T_EFFECT, effect);
  set(self, T_FROZEN, frozen_price);
  set(self, T_COMMISSION, commission);
  set(self, T_TAX, tax);
  set(self, T_TRADE_ID, trade_id);
  set(self, T_CLOSE_TODAY, close_today_amount);
}

py::object make_trade() {
  using fastarg::opt;
  pyclass::class_builder b("Trade", kModule);

  b.classmethod("trade_id_gen", {"cls"}, [](PyObject* const* a) {
    return records::draw_id(a[0], ZX_NAME("_trade_id_gen"), modattr::global_ref(ZX_NAME("id_gen")));
  });
  py::object init = fastfn::function(b.meta("__init__"), {"self"},
                                     [](PyObject* const* a) { fields::lay(a[0], blank_trade()); });
  b.put("__init__", init);
  b.classmethod(
      "__from_create__",
      {"cls", "order_id", "price", "amount", "side", "position_effect", "order_book_id",
       opt("commission", py::float_(0.0)), opt("tax", py::float_(0.0)), opt("trade_id", py::none()),
       opt("close_today_amount", py::int_(0)), opt("frozen_price", py::int_(0))},
      [](PyObject* const* a, PyObject* own_init) { return from_create(a, own_init); }, nullptr, init);
  b.staticmethod("_enum_to_str", {"v"}, [](PyObject* const* a) { return member_name(a[0]); });
  b.staticmethod("_str_to_enum", {"enum_class", "s"},
                 [](PyObject* const* a) { return records::item(a[0], a[1]); });
  b.method("get_state", {"self"}, [](PyObject* const* a) { return get_state(a[0]); });
  b.method("set_state", {"self", "d"}, [](PyObject* const* a) { set_state(a[0], a[1]); });

  const std::pair<const char*, const char*> props[] = {
      {"order_book_id", "_order_book_id"},
      {"trading_datetime", "_trading_dt"},
      {"datetime", "_calendar_dt"},
      {"order_id", "_order_id"},
      {"last_price", "_price"},
      {"last_quantity", "_amount"},
      {"commission", "_commission"},
      {"tax", "_tax"},
  };
  for (const auto& [name, field] : props) b.field(name, field);
  b.getter("transaction_cost", [](PyObject* self) {
    return PyNumber_Add(get(self, T_TAX).ptr(), get(self, T_COMMISSION).ptr());
  });
  const std::pair<const char*, const char*> more[] = {
      {"side", "_side"},
      {"position_effect", "_position_effect"},
      {"exec_id", "_trade_id"},
      {"frozen_price", "_frozen_price"},
      {"close_today_amount", "_close_today_amount"},
  };
  for (const auto& [name, field] : more) b.field(name, field);

  b.method("__simple_object__", {"self"}, [](PyObject* const* a) {
    return PyObject_CallOneArg(modattr::global_ref(ZX_NAME("properties")).ptr(), a[0]);
  });
  b.method(
      "output_json", {"self"},
      [](PyObject* const* a) { return output_json(py::reinterpret_borrow<py::object>(a[0])); },
      "输出到web展示的字段\n"
      "symbol_ty: 'CUSTOM'代表定制直接字段展示\n"
      "dt: 必须字段为datetime");
  b.method("__repr__", {"self"}, [](PyObject* const* a) {
    return PyObject_CallOneArg(modattr::global_ref(ZX_NAME("property_repr")).ptr(), a[0]);
  });
  b.doc("一笔成交的记录：框架经 __from_create__ 创建，用 get_state / set_state 保存与恢复。");
  b.docs({{"trade_id_gen", "下一个成交编号（全类共用一个编号生成器）。"},
          {"__init__", "空的成交记录（各字段均为 None），供工厂方法与恢复状态使用。"},
          {"get_state", "成交的状态字典（枚举值存为成员名），供框架持久化。"},
          {"set_state", "用状态字典 d 覆盖成交的各字段。"},
          {"order_book_id", "合约代码。"},
          {"trading_datetime", "成交的交易时间（对应期货夜盘）。"},
          {"datetime", "成交的自然时间。"},
          {"order_id", "所成交订单的编号。"},
          {"last_price", "成交价。"},
          {"last_quantity", "成交数量。"},
          {"commission", "手续费。"},
          {"tax", "税费。"},
          {"transaction_cost", "交易费用：税费 + 手续费。"},
          {"side", "成交方向（SIDE 成员）。"},
          {"position_effect", "开平标志（POSITION_EFFECT 成员，或 None）。"},
          {"exec_id", "成交编号。"},
          {"frozen_price", "成交时给出的冻结价格。"},
          {"close_today_amount", "成交数量中平今仓的部分。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(trade, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "POSITION_EFFECT");
  modattr::bring("qzquant.utils", "id_gen");
  modattr::bring("qzquant.utils.repr", "property_repr");
  modattr::bring("qzquant.utils.repr", "properties");
  modattr::bring("qzquant.environment", "Environment");
  py::object trade = make_trade();
  g_own_id_gen = py::object(fields::attr(trade, ZX_NAME("__dict__"))["trade_id_gen"]).release().ptr();
  m.attr("Trade") = trade;
  m.doc() = "成交记录 Trade：一笔成交的价格、数量、费用与方向，状态字典与网页展示用的输出记录。";
}
