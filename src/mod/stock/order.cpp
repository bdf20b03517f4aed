// zantrix.mod.stock.order: the order record with its status machine, and the
// order styles.  The framework creates orders through __from_create__, moves
// them through their statuses, applies fills and persists them by their state
// mapping.  State lives in the instance __dict__ under the field names.
#include <pybind11/pybind11.h>

#include <algorithm>

#include <array>
#include <stdexcept>
#include <string>

#include "common/cpython_layout.hpp"
#include "common/docs.hpp"
#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/pynum_fast.hpp"
#include "common/records.hpp"
#include "core/market/fill_math.hpp"
#include "core/market/order_status.hpp"
#include "mod/stock/trade_fields.hpp"

namespace py = pybind11;
using namespace zx;
using fastarg::opt;
using market::order_event;
using market::order_status;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.order";

// --- names (interned once) ----------------------------------------------------

#define F_ORDER_ID ZX_NAME("_order_id")
#define F_SECONDARY ZX_NAME("_secondary_order_id")
#define F_CALENDAR_DT ZX_NAME("_calendar_dt")
#define F_TRADING_DT ZX_NAME("_trading_dt")
#define F_QUANTITY ZX_NAME("_quantity")
#define F_BOOK_ID ZX_NAME("_order_book_id")
#define F_SIDE ZX_NAME("_side")
#define F_EFFECT ZX_NAME("_position_effect")
#define F_MESSAGE ZX_NAME("_message")
#define F_FILLED ZX_NAME("_filled_quantity")
#define F_STATUS ZX_NAME("_status")
#define F_FROZEN ZX_NAME("_frozen_price")
#define F_TYPE ZX_NAME("_type")
#define F_AVG ZX_NAME("_avg_price")
#define F_COST ZX_NAME("_transaction_cost")

// In the order construction sets them.
PyObject* const* order_fields() {
  // This order is shared by the field_index values, the layout in order_places and the values
  // array in from_create. Moving or adding a field means changing all of them together.
  static PyObject* const names[] = {F_ORDER_ID, F_SECONDARY, F_CALENDAR_DT, F_TRADING_DT, F_QUANTITY,
                                    F_BOOK_ID,  F_SIDE,      F_EFFECT,      F_MESSAGE,    F_FILLED,
                                    F_STATUS,   F_FROZEN,    F_TYPE,        F_AVG,        F_COST};
  return names;
}
constexpr int kFieldCount = 15;
// Their indices in that list.
enum field_index : int {
  // Only the fields that fill touches by place, or needs for its messages, have an index here.
  at_order_id = 0,
  at_trading_dt = 3,
  at_quantity = 4,
  at_filled = 9,
  at_status = 10,
  at_avg = 13,
  at_cost = 14
};

// Their places in an Order's attributes, for orders made whole.
inline_attrs::layout& order_places() {
  // One layout serves both from_create, which makes orders with it, and fill, which finds the
  // fields through it.
  static inline_attrs::layout places(order_fields(), kFieldCount);
  return places;
}
// The indices name the fields they stand for (checked at load).
void check_indices() {
  // Comparing pointers is enough because the names are interned. The check covers only the named
  // indices: the literal 1 that from_create uses for _secondary_order_id has to be kept in step by
  // hand.
  PyObject* const* f = order_fields();
  if (f[at_order_id] != F_ORDER_ID || f[at_trading_dt] != F_TRADING_DT || f[at_quantity] != F_QUANTITY ||
      f[at_filled] != F_FILLED || f[at_status] != F_STATUS || f[at_avg] != F_AVG || f[at_cost] != F_COST)
    throw std::logic_error("order: field indices out of step with the field list");
}

PyObject* blank_order() {
  // Built on first use and then reused as the template for each empty record, both in __init__ and
  // in the fresh path of from_create.
  static PyObject* const blank = fields::blank(order_fields(), kFieldCount);
  return blank;
}

py::object get(py::handle self, PyObject* name) { return fields::read(self, name); }
void set(py::handle self, PyObject* name, py::handle v) { fields::write(self, name, v); }

// ORDER_STATUS members in the order of market::order_status (from pending_new).
PyObject* const* statuses() {
  // Position i here and in kStatusOrder must mean the same status, since classify and member_of
  // translate by index alone. Other code also relies on 0 being PENDING_NEW and 1 being ACTIVE.
  static modattr::members<6> m(ZX_NAME("ORDER_STATUS"), {"PENDING_NEW", "ACTIVE", "PENDING_CANCEL", "FILLED",
                                                         "CANCELLED", "REJECTED"});
  return m.get();
}
constexpr order_status kStatusOrder[] = {order_status::pending_new,    order_status::active,
                                         order_status::pending_cancel, order_status::filled,
                                         order_status::cancelled,      order_status::rejected};

// ORDER_TYPE.MARKET and .LIMIT.
PyObject* const* order_types() {
  // limit_price and from_create pick by position: 0 is MARKET, 1 is LIMIT.
  static modattr::members<2> m(ZX_NAME("ORDER_TYPE"), {"MARKET", "LIMIT"});
  return m.get();
}

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

std::string text(py::handle v) { return fields::text(fields::steal(PyObject_Str(v.ptr()))); }

// --- statuses ---------------------------------------------------------------

order_status classify(py::handle status) {
  // An order built by the empty constructor has None as its status until set_state or the factory
  // fills it in.
  if (status.is_none()) return order_status::none;
  PyObject* const* known = statuses();
  // Identity is tried over all members before any equality test, so the usual case runs no
  // Python-level comparison.
  for (int i = 0; i < 6; ++i)
    if (status.ptr() == known[i]) return kStatusOrder[i];
  // Not one of the members themselves: by equality, as == decides.
  for (int i = 0; i < 6; ++i)
    if (status.equal(py::handle(known[i]))) return kStatusOrder[i];
  // An unknown status is not an error here; what it permits is left to market::next_status and
  // market::is_final.
  return order_status::other;
}

// The reverse of classify, through the same index: order_status::filled is at 3 and gives the
// member FILLED.
py::object member_of(order_status s) {
  for (int i = 0; i < 6; ++i)
    if (kStatusOrder[i] == s) return borrow(statuses()[i]);
  return py::none();  // none and other: never a transition's target
}

// Applies event to the order's status; false when the status machine refuses
// it or keeps the status.
bool move(py::handle self, order_event event) {
  // The callers, active and set_pending_cancel, ignore the result, so a refused transition passes
  // without an exception.
  auto next = market::next_status(classify(get(self, F_STATUS)), event);
  if (!next) return false;
  set(self, F_STATUS, member_of(*next));
  return true;
}

// --- fills --------------------------------------------------------------------

void fill(py::handle self, py::handle trade) {
  // Finds the order's fields by their index in order_fields, which is why the at_ constants must
  // match that list.
  const fields::placed o(self, order_places());
  stock::trade_fields& fills = stock::trades();
  // Decided once for the trade and handed to each read below, so all its figures are taken the
  // same way.
  const bool direct = fills.direct(trade);
  auto of_trade = [&](stock::trade_figure f) { return fills.read(direct, trade, f); };
  py::object trading_dt = of_trade(stock::trading_dt);
  py::object q = of_trade(stock::quantity);
  py::object quantity = o.get(at_quantity);
  py::object filled = o.get(at_filled);

  // Checked always and before anything changes: a refused fill leaves the
  // order exactly as it was.
  const pynum::fast nq(quantity), nf(filled), nd(q);
  // The cases that refuse have no break, so they depend on errors::raise leaving by an exception.
  switch (market::check_fill<pynum::fast>(nq, nf, nd)) {
    case market::fill_check::ok:
      break;
    case market::fill_check::overfill:
      // The message gives the open quantity, not the ordered one: with 100 ordered, 60 filled and
      // a trade of 50 it reports 50 against 40.
      errors::raise(PyExc_AssertionError, "订单 " + text(o.get(at_order_id)) + ": 成交数量 " + text(q) +
                                              " 超过未成交数量 " +
                                              text((number(quantity) - number(filled)).v));
    case market::fill_check::zero_quantity:
      errors::raise(PyExc_ValueError, "订单 " + text(o.get(at_order_id)) + ": 成交数量为零, 已拒绝");
    // Reached when the trade would bring the filled quantity back to zero, for example 60 filled
    // and a trade of -60.
    case market::fill_check::emptied:
      errors::raise(PyExc_ValueError, "订单 " + text(o.get(at_order_id)) + ": 成交数量 " + text(q) +
                                          " 会使已成交数量为零, 已拒绝");
  }

  // The money figures are read only once the quantity has been accepted, but still before the
  // first write, so a trade lacking one of them also leaves the order untouched.
  py::object price = of_trade(stock::price);
  py::object commission = of_trade(stock::commission);
  py::object tax = of_trade(stock::tax);
  // nf is the filled quantity before this trade, matching the old average and cost passed beside
  // it. The new totals stay in a local until everything else has succeeded.
  auto totals =
      market::apply_fill<pynum::fast>(nf, o.get(at_avg), o.get(at_cost), nd, price, commission, tax);
  // Complete means a remainder of exactly zero, with no tolerance: 100 ordered, 60 filled before
  // and 40 now leaves 100 - 100 = 0. At 30 now, 10 remain and the partial event is used.
  const bool complete = nq - totals.filled_quantity == pynum::fast(0L);
  // The status first: its look-up is the last thing that can fail, and then
  // every field is written at once.
  py::object status = o.get(at_status);
  // An empty result means that the event brings no change of status; the totals are written all
  // the same, and only the status field is skipped.
  auto next = market::next_status(classify(status),
                                  complete ? order_event::fill_complete : order_event::fill_partial);
  py::object new_status = next ? member_of(*next) : status;

  // The order takes over the trading date of the trade, so after several fills _trading_dt is that
  // of the last one recorded.
  o.set(at_trading_dt, trading_dt);
  o.set(at_avg, totals.avg_price.object());
  o.set(at_cost, totals.transaction_cost.object());
  o.set(at_filled, totals.filled_quantity.object());
  if (next) o.set(at_status, new_status);
}

// --- state ----------------------------------------------------------------------

py::object member_name(py::handle member) { return fields::attr(member, ZX_NAME("name")); }
// For fields where None is a legal value, which here is the position effect; side, status and type
// go through member_name and must be real members.
py::object name_or_none(py::handle member) { return member.is_none() ? py::none() : member_name(member); }
// Undoes member_name: looks the name up in the enum as ENUM[name] does, so a name the enum lacks
// raises instead of giving a default.
py::object enum_of(PyObject* enum_global, py::handle name) {
  return records::item(modattr::global_ref(enum_global), name.ptr());
}

// Enum members are stored by name, which set_state turns back into members. An order still blank
// cannot be saved this way, because its side is None and None has no name attribute.
py::dict get_state(py::handle self) {
  py::dict d;
  records::put(d, ZX_NAME("order_id"), get(self, F_ORDER_ID));
  records::put(d, ZX_NAME("secondary_order_id"), get(self, F_SECONDARY));
  records::put(d, ZX_NAME("calendar_dt"), get(self, F_CALENDAR_DT));
  records::put(d, ZX_NAME("trading_dt"), get(self, F_TRADING_DT));
  records::put(d, ZX_NAME("order_book_id"), get(self, F_BOOK_ID));
  records::put(d, ZX_NAME("quantity"), get(self, F_QUANTITY));
  records::put(d, ZX_NAME("side"), member_name(get(self, F_SIDE)));
  records::put(d, ZX_NAME("position_effect"), name_or_none(get(self, F_EFFECT)));
  records::put(d, ZX_NAME("message"), get(self, F_MESSAGE));
  records::put(d, ZX_NAME("filled_quantity"), get(self, F_FILLED));
  records::put(d, ZX_NAME("status"), member_name(get(self, F_STATUS)));
  records::put(d, ZX_NAME("frozen_price"), get(self, F_FROZEN));
  records::put(d, ZX_NAME("type"), member_name(get(self, F_TYPE)));
  records::put(d, ZX_NAME("transaction_cost"), get(self, F_COST));
  records::put(d, ZX_NAME("avg_price"), get(self, F_AVG));
  return d;
}

// The counterpart of get_state. A key added there has to be read here too, above the first write.
void set_state(py::handle self, py::handle d) {
  // Every key is read (and every name looked up) before a field is written:
  // a bad mapping raises and leaves the order as it was.
  auto key = [&](PyObject* k) { return records::item(d, k); };
  py::object order_id = key(ZX_NAME("order_id"));
  // The one key that may be absent. A mapping without it leaves the order's present secondary id
  // alone, whereas a key holding None overwrites it with None.
  const int has = PySequence_Contains(d.ptr(), ZX_NAME("secondary_order_id"));
  // The membership test runs the mapping's own code and can itself fail, which is reported as -1
  // rather than 0 or 1.
  if (has < 0) throw py::error_already_set();
  py::object secondary = has ? key(ZX_NAME("secondary_order_id")) : py::none();
  py::object calendar_dt = key(ZX_NAME("calendar_dt")), trading_dt = key(ZX_NAME("trading_dt")),
             order_book_id = key(ZX_NAME("order_book_id")), quantity = key(ZX_NAME("quantity"));
  py::object side = enum_of(ZX_NAME("SIDE"), key(ZX_NAME("side")));
  py::object effect_name = key(ZX_NAME("position_effect"));
  // None passes through as None, the mirror of name_or_none in get_state.
  py::object effect = effect_name.is_none() ? py::none() : enum_of(ZX_NAME("POSITION_EFFECT"), effect_name);
  py::object message = key(ZX_NAME("message")), filled = key(ZX_NAME("filled_quantity"));
  py::object status = enum_of(ZX_NAME("ORDER_STATUS"), key(ZX_NAME("status")));
  py::object frozen_price = key(ZX_NAME("frozen_price"));
  py::object type = enum_of(ZX_NAME("ORDER_TYPE"), key(ZX_NAME("type")));
  py::object transaction_cost = key(ZX_NAME("transaction_cost")), avg_price = key(ZX_NAME("avg_price"));

  set(self, F_ORDER_ID, order_id);
  // has is tested again because secondary is None both for an absent key and for a stored None.
  if (has) set(self, F_SECONDARY, secondary);
  set(self, F_CALENDAR_DT, calendar_dt);
  set(self, F_TRADING_DT, trading_dt);
  set(self, F_BOOK_ID, order_book_id);
  set(self, F_QUANTITY, quantity);
  set(self, F_SIDE, side);
  set(self, F_EFFECT, effect);
  set(self, F_MESSAGE, message);
  set(self, F_FILLED, filled);
  set(self, F_STATUS, status);
  set(self, F_FROZEN, frozen_price);
  set(self, F_TYPE, type);
  set(self, F_COST, transaction_cost);
  set(self, F_AVG, avg_price);
}

py::object limit_price(py::handle self) {
  // A market order reports the integer 0 whatever its frozen price holds, so a later
  // set_frozen_price does not show through limit_price. Any other type, None included, reports the
  // frozen price.
  if (get(self, F_TYPE).equal(py::handle(order_types()[0]))) return py::int_(0);
  return get(self, F_FROZEN);
}

// Most entries go through the public attributes, so a subclass that overrides one of them sees its
// own value printed. The side, cost and position effect are read from the fields directly.
py::str order_repr(py::handle self) {
  const bool sell = get(self, F_SIDE).equal(modattr::member(ZX_NAME("SIDE"), ZX_NAME("SELL")));
  py::dict d;
  d["order_id"] = get(self, F_ORDER_ID);
  d["symbol"] = self.attr("symbol");
  d["created"] = self.attr("created");
  // Only a side equal to SELL prints SHORT; any other value, None included, prints LONG.
  d["order_type"] = sell ? "SHORT" : "LONG";
  d["limit_price"] = self.attr("limit_price");
  d["amount"] = self.attr("amount");
  d["filled_amount"] = self.attr("filled_amount");
  d["type"] = self.attr("type");
  d["transaction_cost"] = get(self, F_COST);
  d["avg_price"] = self.attr("avg_price");
  d["status"] = self.attr("status");
  d["datetime"] = self.attr("datetime");
  d["offset_flag"] = name_or_none(get(self, F_EFFECT));
  // Python's str.format inserts the dict's own text, giving Order({...}) with the keys in the
  // order they were added above.
  return py::str("Order({})").format(d);
}

void warn_user(py::handle text) {
  // The logger is looked up by its module-level name at the time of the call, and its return value
  // is dropped.
  py::object log = fields::attr(modattr::global_ref(ZX_NAME("user_system_log")), ZX_NAME("warn"));
  fields::steal(PyObject_CallOneArg(log.ptr(), text.ptr()));
}

// The two verdicts: a final order takes neither.
void settle(py::handle self, order_event event, py::handle reason, bool warn) {
  // Without a transition the function returns before the message is touched, so an order that is
  // already final keeps its first reason and the user is not warned again.
  auto next = market::next_status(classify(get(self, F_STATUS)), event);
  if (!next) return;
  // Looked up before either write, so a failing look-up cannot leave a new message beside an old
  // status.
  py::object status = member_of(*next);
  set(self, F_MESSAGE, reason);
  set(self, F_STATUS, status);
  // Comes last, so if the logger raises, the order already carries both its reason and its status.
  if (warn) warn_user(reason);
}

bool truthy(py::handle v) {
  // Runs the value's own __bool__ or __len__, which may raise; -1 marks that and must not be taken
  // for true.
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Members of our own classes, to call them directly where a record or style
// still has them (set once at load).
struct own_members {
  // Both are raw class __dict__ entries, not the bound methods that attribute access would give,
  // because they are compared by address with what a class look-up finds.
  PyObject* id_gen = nullptr;       // Order.__dict__["order_id_gen"]
  PyObject* limit_price = nullptr;  // LimitOrder.__dict__["get_limit_price"]
} g_own;

py::object from_create(PyObject* const* a, py::handle own_init) {
  // These are borrowed from the caller's argument array, which keeps them alive for the length of
  // the call.
  py::handle cls = a[0], order_book_id = a[1], quantity = a[2], side = a[3], style = a[4], effect = a[5];
  py::object env = modattr::current_environment();
  // A plain class still drawing from our own generator has its order made
  // whole once every value is known: nothing runs in between that could
  // tell the difference.
  PyTypeObject* whole = records::plain_class(cls, own_init);
  // The look-up follows the class's bases, so a subclass that inherits order_id_gen still matches.
  // One that overrides it yields another object, and the order is then built step by step so that
  // its override runs.
  if (whole && zx::cpython::type_lookup(whole, ZX_NAME("order_id_gen")) != g_own.id_gen) whole = nullptr;
  bool fresh = false;
  py::object o;
  // fresh comes back true when the constructor was skipped, and decides below whether the blank
  // fields still have to be laid.
  if (!whole) o = records::new_record(cls, own_init, &fresh);
  // The record's order_id_gen(): drawn here directly while it is still ours.
  py::object order_id =
      whole ? records::draw_id(cls, ZX_NAME("_order_id_gen"), modattr::global_ref(ZX_NAME("id_gen")))
      : records::is_own(o, ZX_NAME("order_id_gen"), g_own.id_gen)
          ? records::draw_id(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))),
                             ZX_NAME("_order_id_gen"), modattr::global_ref(ZX_NAME("id_gen")))
          : fields::steal(PyObject_CallMethodNoArgs(o.ptr(), ZX_NAME("order_id_gen")));
  // The id has been drawn by now, so if a later step raises, such as reading the limit price, that
  // number is spent and the sequence shows a gap.
  py::object calendar_dt = fields::attr(env, ZX_NAME("calendar_dt"));
  py::object trading_dt = fields::attr(env, ZX_NAME("trading_dt"));
  // Index 0 is PENDING_NEW, the status each order from the factory starts with. It is assigned
  // directly, without asking the status machine.
  py::object status = borrow(statuses()[0]);
  PyObject* const* types = order_types();
  // Anything but a limit style (None included) makes a market order.
  const int limit = PyObject_IsInstance(style.ptr(), modattr::global_ref(ZX_NAME("LimitOrder")).ptr());
  if (limit < 0) throw py::error_already_set();
  py::object frozen, type;
  if (limit) {
    // While the style still uses our get_limit_price, the field is read without a Python call. A
    // style that overrides the method is asked through it, so its own price is the one frozen.
    frozen = records::is_own(style, ZX_NAME("get_limit_price"), g_own.limit_price)
                 ? get(style, ZX_NAME("limit_price"))
                 : fields::steal(PyObject_CallMethodNoArgs(style.ptr(), ZX_NAME("get_limit_price")));
    type = borrow(types[1]);
  } else {
    // Market orders freeze the float 0.0, while the limit_price property gives the integer 0 for
    // them.
    frozen = py::float_(0.0);
    type = borrow(types[0]);
  }
  // One immutable int serves as the initial filled quantity, average price and transaction cost,
  // so all three start as the integer 0, not as a float.
  py::int_ zero(0);
  // Every field once, in the order the empty constructor sets them.
  PyObject* const values[kFieldCount] = {
      // [1], _secondary_order_id, is not written
      order_id.ptr(),      Py_None,      calendar_dt.ptr(), trading_dt.ptr(), quantity.ptr(),
      order_book_id.ptr(), side.ptr(),   effect.ptr(),      ZX_NAME(""),      zero.ptr(),
      status.ptr(),        frozen.ptr(), type.ptr(),        zero.ptr(),       zero.ptr()};
  // names[i] belongs to values[i]. The array only borrows its pointers; the locals above own the
  // objects and must outlive the writes below.
  PyObject* const* names = order_fields();
  if (whole) {
    PyObject* laid[kFieldCount];
    // Copied because values is const and entry 1 needs a null here, while the two other paths skip
    // that entry in their loops.
    std::copy(values, values + kFieldCount, laid);
    laid[1] = nullptr;  // _secondary_order_id: None, as the constructor leaves it
    return records::made(whole, order_places(), names, laid, kFieldCount);
  }
  if (fresh) {
    // No constructor ran: the blank record, then the values, in one dict.
    py::object dict = fields::lay(o.ptr(), blank_order());
    for (int i = 0; i < kFieldCount; ++i)
      if (i != 1) fields::put(dict, names[i], values[i]);
  } else {
    // A constructor other than the skipped one may have filled these fields already; the factory's
    // values replace them one by one, and any other attributes it set remain.
    for (int i = 0; i < kFieldCount; ++i)
      if (i != 1) set(o, names[i], values[i]);  // _secondary_order_id stays as the constructor left it
  }
  return o;
}

// Each row is the public name, the field behind it and its doc text, or nullptr for no text.
// Several names may share a field: amount and quantity both show _quantity.
void put_fields(pyclass::class_builder& b, std::initializer_list<std::array<const char*, 3>> list) {
  for (const auto& [name, field, doc] : list) b.field(name, field, doc);
}

py::object make_order() {
  pyclass::class_builder b("Order", kModule);

  // from_create makes this same draw directly while the member is unchanged, so a change to how
  // ids are drawn has to be made in both places.
  b.classmethod("order_id_gen", {"cls"}, [](PyObject* const* a) {
    return records::draw_id(a[0], ZX_NAME("_order_id_gen"), modattr::global_ref(ZX_NAME("id_gen")));
  });
  // Built as a separate object, not through b.method, because the same function is also handed to
  // __from_create__ as own_init, to be recognised there.
  py::object init = fastfn::function(b.meta("__init__"), {"self"},
                                     [](PyObject* const* a) { fields::lay(a[0], blank_order()); });
  b.put("__init__", init);
  // The factory knows the empty constructor, to skip it where it would only
  // write fields the factory writes again.
  b.classmethod(
      "__from_create__", {"cls", "order_book_id", "quantity", "side", "style", "position_effect"},
      [](PyObject* const* a, PyObject* own_init) { return from_create(a, own_init); }, nullptr, init);
  b.method("get_state", {"self"}, [](PyObject* const* a) { return get_state(a[0]); });
  b.method("set_state", {"self", "d"}, [](PyObject* const* a) { set_state(a[0], a[1]); });
  // A pair of opposites: _enum_to_str gives a member's name, and _str_to_enum finds the member of
  // the given enum by that name.
  b.staticmethod("_enum_to_str", {"v"}, [](PyObject* const* a) { return member_name(a[0]); });
  b.staticmethod("_str_to_enum", {"enum_class", "s"},
                 [](PyObject* const* a) { return records::item(a[0], a[1]); });

  put_fields(b, {{"order_id", "_order_id", "唯一标识订单的id"},
                 {"secondary_order_id", "_secondary_order_id", "实盘交易中交易所产生的订单ID"},
                 {"datetime", "_trading_dt", "订单的交易日期（对应期货夜盘）"},
                 {"created", "_calendar_dt", "订单创建时间"},
                 {"amount", "_quantity", "订单数量"},
                 {"quantity", "_quantity", nullptr}});
  b.getter(
      "unfilled_quantity",
      [](PyObject* self) {
        // Uses Python's own subtraction, so the result has whatever type the quantities give. On a
        // blank order both are None and the getter raises TypeError.
        return fields::steal(PyNumber_Subtract(get(self, F_QUANTITY).ptr(), get(self, F_FILLED).ptr()));
      },
      "订单未成交数量");
  // Note that order_type shows _side here, not _type; the MARKET or LIMIT value is under type.
  put_fields(b, {{"symbol", "_order_book_id", "合约代码"},
                 {"order_book_id", "_order_book_id", nullptr},
                 {"order_type", "_side", "订单方向"},
                 {"side", "_side", nullptr},
                 {"offset_flag", "_position_effect", "订单开平（期货专用）"},
                 {"message", "_message", "信息。比如拒单时候此处会提示拒单原因"},
                 {"filled_amount", "_filled_quantity", "订单已成交数量"},
                 {"filled_quantity", "_filled_quantity", "订单已成交数量"},
                 {"status", "_status", "订单状态"}});
  b.getter(
      "limit_price", [](PyObject* self) { return limit_price(self); },
      "订单价格，只有在订单类型为'限价单'的时候才有意义");
  put_fields(b, {{"type", "_type", "订单类型"},
                 {"avg_price", "_avg_price", "成交均价"},
                 {"transaction_cost", "_transaction_cost", "费用"},
                 {"frozen_price", "_frozen_price", "冻结价格"}});

  b.method("__repr__", {"self"}, [](PyObject* const* a) { return order_repr(a[0]); });
  // Reads the field itself, so overriding the status property in a subclass does not change the
  // answer.
  b.method("is_final", {"self"},
           [](PyObject* const* a) { return py::bool_(market::is_final(classify(get(a[0], F_STATUS)))); });
  // Goes through the public status attribute, unlike is_final, so an overriding property does
  // count here. The comparison is by equality with ACTIVE.
  b.method("is_active", {"self"}, [](PyObject* const* a) {
    py::object status = fields::attr(a[0], ZX_NAME("status"));
    return py::bool_(status.equal(py::handle(statuses()[1])));
  });
  b.method("active", {"self"}, [](PyObject* const* a) { move(a[0], order_event::activate); });
  b.method("set_pending_cancel", {"self"},
           [](PyObject* const* a) { move(a[0], order_event::pending_cancel); });
  b.method("fill", {"self", "trade"}, [](PyObject* const* a) { fill(a[0], a[1]); });
  // A rejection warns the user each time it takes effect; there is no switch for it as there is in
  // mark_cancelled.
  b.method("mark_rejected", {"self", "reject_reason"},
           [](PyObject* const* a) { settle(a[0], order_event::reject, a[1], true); });
  b.method("mark_cancelled", {"self", "cancelled_reason", opt("user_warn", py::bool_(true))},
           [](PyObject* const* a) {
             // The same steps as settle, written out so that user_warn is evaluated only after the
             // order has changed. On an order that is already final its truth value is never asked
             // for.
             auto next = market::next_status(classify(get(a[0], F_STATUS)), order_event::cancel);
             if (!next) return;
             py::object status = member_of(*next);
             set(a[0], F_MESSAGE, a[1]);
             set(a[0], F_STATUS, status);
             // If __bool__ or the logger raises here, the cancellation stands, because both fields
             // are already written.
             if (truthy(a[2])) warn_user(a[1]);
           });
  // Stored as given, with no conversion, unlike the price of a LimitOrder, which passes through
  // float().
  b.method("set_frozen_price", {"self", "value"}, [](PyObject* const* a) { set(a[0], F_FROZEN, a[1]); });
  // Any object is turned into its text first, so 123 is stored as "123" and None as the text
  // "None".
  b.method("set_secondary_order_id", {"self", "secondary_order_id"},
           [](PyObject* const* a) { set(a[0], F_SECONDARY, fields::steal(PyObject_Str(a[1]))); });
  b.method("__simple_object__", {"self"}, [](PyObject* const* a) {
    return fields::steal(PyObject_CallOneArg(modattr::global_ref(ZX_NAME("properties")).ptr(), a[0]));
  });
  b.doc("一笔订单的记录与状态机：框架经 __from_create__ 创建，成交时 fill，用 get_state / set_state 保存与恢复。");
  b.docs({{"order_id_gen", "下一个订单编号（全类共用一个编号生成器）。"},
          {"__init__", "空的订单记录（各字段均为 None），供工厂方法与恢复状态使用。"},
          {"get_state", "订单的状态字典（枚举值存为成员名），供框架持久化。"},
          {"set_state", "用状态字典 d 填写订单的各字段。"},
          {"is_final", "订单是否已终结（状态不是 PENDING_NEW、ACTIVE、PENDING_CANCEL 之一）。"},
          {"is_active", "订单状态是否为 ACTIVE。"},
          {"active", "把订单状态置为 ACTIVE。"},
          {"set_pending_cancel", "未终结的订单置为 PENDING_CANCEL。"},
          {"fill", "记入一笔成交 trade：累计成交数量、均价与费用，全部成交时置为 FILLED。"},
          {"mark_rejected", "未终结的订单置为 REJECTED，记下原因 reject_reason 并向用户告警。"},
          {"mark_cancelled", "未终结的订单置为 CANCELLED，记下原因 cancelled_reason；user_warn 为真时向用户告警。"},
          {"set_frozen_price", "把冻结价格设为 value。"},
          {"set_secondary_order_id", "把交易所订单编号设为 secondary_order_id 的文本形式。"}});
  return b.build();
}

// --- styles ---------------------------------------------------------------------

py::object repr_of_type(PyObject* name) {
  // Gives the repr of the ORDER_TYPE member, so a style prints like the enum value it stands for
  // and leaves out the price.
  return fields::steal(PyObject_Repr(modattr::member(ZX_NAME("ORDER_TYPE"), name).ptr()));
}

void make_styles(py::module_& m) {
  pyclass::class_builder base("OrderStyle", kModule);
  // Returning a null pointer with the Python error set is how this callable reports an exception,
  // so no C++ exception is thrown.
  base.method("get_limit_price", {"self"}, [](PyObject* const*) -> PyObject* {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  });
  base.doc("订单类型（市价或限价）的基类。");
  base.docs({{"get_limit_price", "限价单的价格；由子类实现，这里报 NotImplementedError。"}});
  // The base has to be built before the two styles, which take the finished class in their tuple
  // of bases.
  py::object OrderStyle = base.build();
  m.attr("OrderStyle") = OrderStyle;

  pyclass::class_builder market("MarketOrder", kModule, py::make_tuple(OrderStyle));
  market.method("get_limit_price", {"self"}, [](PyObject* const*) { return py::none(); });
  market.method("__repr__", {"self"}, [](PyObject* const*) { return repr_of_type(ZX_NAME("MARKET")); });
  market.doc("市价单。");
  market.docs({{"get_limit_price", "市价单没有价格：总是 None。"}});
  m.attr("MarketOrder") = market.build();

  pyclass::class_builder limit("LimitOrder", kModule, py::make_tuple(OrderStyle));
  limit.method("__init__", {"self", "limit_price"}, [](PyObject* const* a) {
    // float() as the host converts: texts parsed, whole numbers widened,
    // anything else through its __float__; failures raise before a style exists.
    set(a[0], ZX_NAME("limit_price"), fields::steal(PyNumber_Float(a[1])));
  });
  // from_create reads the same field directly while this member is unchanged, so it must stay a
  // plain read of limit_price or that shortcut has to change with it.
  limit.method("get_limit_price", {"self"},
               [](PyObject* const* a) { return get(a[0], ZX_NAME("limit_price")); });
  limit.method("__repr__", {"self"}, [](PyObject* const*) { return repr_of_type(ZX_NAME("LIMIT")); });
  limit.doc("限价单：价格为 limit_price。");
  limit.docs({{"__init__", "limit_price 为限价，按 float() 转换。"}, {"get_limit_price", "限价单的价格。"}});
  py::object cls = limit.build();
  // release() gives up ownership without dropping the reference, so the function stays alive and
  // its address cannot be reused by another object.
  g_own.limit_price = py::object(fields::attr(cls, ZX_NAME("__dict__"))["get_limit_price"]).release().ptr();
  m.attr("LimitOrder") = cls;
}

py::object cal_style(py::handle price, py::handle style) {
  // The class is found by its module-level name at each call and called with one argument, or with
  // none when arg is null.
  auto make = [](PyObject* cls, PyObject* arg) {
    PyObject* c = modattr::global_ref(cls).ptr();
    return fields::steal(arg ? PyObject_CallOneArg(c, arg) : PyObject_CallNoArgs(c));
  };
  // Only None counts as missing: a price of 0 is not None and goes on to become a limit order at
  // 0.0.
  if (price.is_none() && style.is_none()) return make(ZX_NAME("MarketOrder"), nullptr);
  py::handle OrderStyle = modattr::global_ref(ZX_NAME("OrderStyle"));
  auto is_style = [&](py::handle v) {
    const int r = PyObject_IsInstance(v.ptr(), OrderStyle.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };
  // A given style wins and the price is then ignored: a price of 10.5 with a MarketOrder returns
  // that same MarketOrder object.
  if (!style.is_none()) {
    if (is_style(style)) return py::reinterpret_borrow<py::object>(style);
    // A bare RuntimeError, as callers compare and log it: no text of our own.
    PyErr_SetNone(PyExc_RuntimeError);
    throw py::error_already_set();
  }
  // Lets a caller pass a style in the price position; it is returned as it is, not copied.
  if (is_style(price)) return py::reinterpret_borrow<py::object>(price);
  // LimitOrder's constructor does the conversion, so "12.5" becomes 12.5 and a text that is not a
  // number raises ValueError from there.
  return make(ZX_NAME("LimitOrder"), price.ptr());
}

}  // namespace

ZX_PYMODULE(order, m) {
  py::options options;
  options.disable_function_signatures();
  // Comes before the bring calls, which name no module themselves and rely on the one bound here.
  modattr::bind(m);
  modattr::bring("qzquant.const", "ORDER_STATUS");
  modattr::bring("qzquant.const", "ORDER_TYPE");
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "POSITION_EFFECT");
  modattr::bring("qzquant.utils", "id_gen");
  modattr::bring("qzquant.utils.repr", "properties");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.environment", "Environment");
  // Runs before any class exists, so a mismatch between the indices and the field list stops the
  // import instead of writing to the wrong fields later.
  check_indices();
  stock::trades().arm();
  // Also records our get_limit_price in g_own, which from_create compares against, so it has to
  // run before an order can be created.
  make_styles(m);
  m.attr("cal_style") = fastfn::function({"cal_style", "", kModule}, {"price", "style"},
                                         [](PyObject* const* a) { return cal_style(a[0], a[1]); });
  // Building the class creates no order, so g_own.id_gen can be filled from the finished class
  // just below, before Order is published on the module.
  py::object order = make_order();
  // Held, so a replaced member can never be mistaken for ours.
  g_own.id_gen = py::object(fields::attr(order, ZX_NAME("__dict__"))["order_id_gen"]).release().ptr();
  m.attr("Order") = order;
  docs::apply(m, {{"cal_style", "由价格 price 与订单类型 style 得出订单类型：都为 None 时为市价单，给出 style 时用 style，\n"
                                "price 本身是订单类型时用它，否则为 price 的限价单。"}});
  m.doc() = "订单记录 Order 与订单类型：MarketOrder、LimitOrder 以及由价格得出订单类型的 cal_style。";
}
