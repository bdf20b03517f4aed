// zantrix.mod.stock.position_model.equity_book: the stock position.
//
// EquityBook is a class on the framework's BasePosition whose fields live in
// the instance __dict__: the real-time mod writes five of them directly, so
// every figure is computed from the fields at each read and nothing is
// cached.  Figures read the position's own properties (self.attr), so the
// five built over update_invalid_nan pass through it wherever they are used.
// The arithmetic is in core/equity; this file converts and binds.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/pynum_fast.hpp"
#include "common/pynum_math.hpp"
#include "common/pytime.hpp"
#include "common/records.hpp"
#include "core/equity/book.hpp"
#include "mod/stock/trade_fields.hpp"

namespace py = pybind11;
using namespace zx;
using number = pynum::fast;

namespace {

// Given both to the class builder and to the separately built cal_close_today_amount, so the two
// report the same module.
constexpr const char* kModule = "zantrix.mod.stock.position_model.equity_book";

// --- fields ---------------------------------------------------------------

#define N(text) ZX_NAME(text)

// A figure of the position (its property, by interned name).
number get(py::handle self, const char* name) { return number(self.attr(name)); }
// The argument type picks the overload: a string literal takes the one above, an N(...) name this
// one.
number get(py::handle self, PyObject* name) { return number(fields::attr(self, name)); }
void set(py::handle self, const char* name, const number& n) { self.attr(name) = n.object(); }
// Takes no reference. The handle is good only while something else keeps the object alive, here
// the static table behind sides().
py::handle borrow(PyObject* o) { return o; }

// SIDE.BUY, SIDE.SELL.
PyObject* const* sides() {
  // The order of the names fixes the indexes: apply_trade takes sides()[0] as BUY and is_sell
  // takes sides()[1] as SELL.
  static modattr::members<2> m(N("SIDE"), {"BUY", "SELL"});
  return m.get();
}

// INSTRUMENT_TYPE.CBOND.value: the member through one probe, its value read
// again only for another member.
py::handle cbond_value() {
  static modattr::members<1> m(N("INSTRUMENT_TYPE"), {"CBOND"});
  // Both statics own a reference and start out null, so the first call finds a different member
  // and reads its value.
  static PyObject* member = nullptr;
  static PyObject* value = nullptr;
  PyObject* now = m.get()[0];
  if (now != member) {
    PyObject* v = PyObject_GetAttr(now, N("value"));
    // Thrown before either static is touched, so after a failed read the next call simply tries
    // again.
    if (!v) throw py::error_already_set();
    Py_XSETREF(value, v);
    // The member came borrowed from the table, so it needs a reference of its own. The value above
    // was already a new reference and is taken over as it is.
    Py_XSETREF(member, Py_NewRef(now));
  }
  // Borrowed from the static: the caller must not release it, and should use it before a later
  // call can replace it.
  return value;
}

// PyObject_IsTrue answers -1 with a Python error set when the object's own truth test raises. That
// must become a C++ exception, or it would pass for true.
bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// a == b and a != b as the runtime evaluates them: no identity shortcut, so a
// NaN is not equal to itself.
bool compare(py::handle a, py::handle b, int op) {
  // PyObject_RichCompareBool would call an object equal to itself without asking its type, and
  // is_nan_value relies on v == v being false for a NaN. The full comparison returns a new
  // reference to whatever object the type gives, so its truth is tested in a second step.
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (!r) throw py::error_already_set();
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// Asks the type for != instead of negating eq, since a Python type may define the two separately.
// For a NaN against itself eq is false and ne is true.
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// Exact floats and ints are settled without a Python comparison. Other types, such as NumPy's
// float64 or Decimal, fall through to the self-comparison, where a NaN is the value unequal to
// itself. None equals itself and so counts as not NaN.
bool is_nan_value(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  if (PyLong_CheckExact(v.ptr())) return false;
  return !eq(v, v);
}

// update_last_price stores this in _last_price as the mark for "no stored price, ask the board".
py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

using modattr::environment;

py::object price_board() { return environment().attr("price_board"); }

// The deprecated figures warn on every read.
void warn_abandoned(const char* qualified) {
  // The unformatted template is the key of the translation lookup. Formatting first would produce
  // a different key for each figure and miss the translation.
  py::object text = modattr::get("_")(py::str("[abandon] {} is no longer valid."));
  modattr::get("user_system_log").attr("warn")(text.attr("format")(py::str(qualified)));
}

// --- booking --------------------------------------------------------------

void apply_trade(py::handle self, py::handle trade) {
  // In both branches the fields are read and the result is computed before the first o.set, so a
  // fill with a missing attribute or an unusable number leaves the position as it was. Keep new
  // reads above the writes.
  const fields::instance o(self);
  py::object days = o.get(N("_position_days"));
  // None marks a position that has had no fill. The first fill's time is kept from then on:
  // selling down to zero and buying again does not restart it here.
  bool first = days.is_none();
  if (first) days = fields::attr(self, N("datetime"));

  stock::trade_fields& fills = stock::trades();
  // Asked once per trade and handed to each read, so cost, side, quantity and price are all
  // fetched in the same way.
  const bool direct = fills.direct(trade);
  number fee(fills.transaction_cost(direct, trade));
  // A side that does not equal SIDE.BUY is booked as a sale.
  bool buy = eq(fills.read(direct, trade, stock::side), borrow(sides()[0]));
  number q(fills.read(direct, trade, stock::quantity));
  // Each branch reads and writes only the fields it changes.
  if (buy) {
    number price(fills.read(direct, trade, stock::price));
    // A purchase is locked for the day when stock_t1 is on and the instrument is not of type
    // CBOND. With stock_t1 off the instrument's type is not even read.
    bool lock = truthy(fields::attr(self, N("stock_t1"))) &&
                ne(fields::attr(o.get(N("_instrument")), N("type")), cbond_value());
    // Without the lock a zero stands in for _non_closable and the returned value is not written
    // back, so the field keeps what it had.
    auto r = equity::book_buy(number(o.get(N("_quantity"))), number(o.get(N("_avg_price"))),
                              lock ? number(o.get(N("_non_closable"))) : number(0L),
                              number(o.get(N("_transaction_cost"))), q, price, fee, lock);
    if (first) o.set(N("_position_days"), days);
    o.set(N("_transaction_cost"), r.transaction_cost.object());
    o.set(N("_avg_price"), r.avg_price.object());
    o.set(N("_quantity"), r.quantity.object());
    if (lock) o.set(N("_non_closable"), r.non_closable.object());
  } else {
    // A sale hands over no price: the booking works from quantity, average price, frozen shares
    // and costs. _non_closable is neither read nor changed by a sale.
    auto r = equity::book_sell(number(o.get(N("_quantity"))), number(o.get(N("_avg_price"))),
                               number(o.get(N("_frozen"))), number(o.get(N("_transaction_cost"))), q, fee);
    if (first) o.set(N("_position_days"), days);
    o.set(N("_transaction_cost"), r.transaction_cost.object());
    o.set(N("_quantity"), r.quantity.object());
    o.set(N("_avg_price"), r.avg_price.object());
    o.set(N("_frozen"), r.frozen.object());
  }
}

void apply_settlement(py::object self) {
  // Read before anything changes, so a figure that fails leaves the day's lock in place. The
  // object is kept because profit_rate may ask the price board again at each read, and the value
  // stored below must be the one that was compared.
  py::object rate = self.attr("profit_rate");
  bool record = equity::takes_max(get(self, "_max_profit_rate"), number(rate));
  // From here on the shares bought during the day no longer reduce sellable.
  self.attr("_non_closable") = py::int_(0);
  if (record) self.attr("_max_profit_rate") = rate;
}

// The three order hooks below test this first, so a buy order passes through them without changing
// the position.
bool is_sell(py::handle order) { return eq(fields::attr(order, N("side")), borrow(sides()[1])); }

void freeze(py::object self, py::object quantity) {
  set(self, "_frozen", get(self, "_frozen") + number(quantity));
}
// The result is not floored at zero, so callers must release only what an earlier freeze added.
void release(py::object self, py::object quantity) {
  set(self, "_frozen", get(self, "_frozen") - number(quantity));
}

void split(py::object self, py::object ratio) {
  // Takes the stored _last_price, not the last_price figure. A NaN mark is therefore handed on as
  // it is and not replaced by a quote from the board.
  auto r = equity::split(get(self, "_quantity"), get(self, "_frozen"), get(self, "_non_closable"),
                         get(self, "_avg_price"), get(self, "_last_price"), number(ratio));
  // Assigned only after the whole split is computed, so a ratio that cannot be converted changes
  // nothing.
  records::assign(self, {{"_quantity", r.quantity.object()},
                         {"_frozen", r.frozen.object()},
                         {"_non_closable", r.non_closable.object()},
                         {"_avg_price", r.avg_price.object()},
                         {"_last_price", r.last_price.object()}});
}

// Both prices drop by the same amount, which keeps the profit per share. With a dividend of 0.30,
// a cost of 10.50 becomes 10.20 and a last price of 11.00 becomes 10.70: the gap stays 0.50.
void dividend(py::object self, py::object per_share) {
  number d(per_share);
  number avg = get(self, "_avg_price") - d;
  number last = get(self, "_last_price") - d;
  records::assign(self, {{"_avg_price", avg.object()}, {"_last_price", last.object()}});
}

// --- valuation ------------------------------------------------------------

py::object last_price(py::object self) {
  py::object stored = fields::read(self, N("_last_price"));
  // A stored price answers without the board. With a NaN stored, the board is asked and its answer
  // is not saved, so the next read asks again.
  if (!is_nan_value(stored)) return stored;
  py::object board = fields::attr(modattr::current_environment(), N("price_board"));
  return fields::steal(PyObject_CallMethodOneArg(board.ptr(), N("get_last_price"),
                                                 fields::read(self, N("_order_book_id")).ptr()));
}

void update_last_price(py::object self, py::object event) {
  py::object code = self.attr("_order_book_id");
  py::object price;
  if (event.is_none()) {
    price = price_board().attr("get_last_price")(code);
  } else {
    py::object type = event.attr("event_type");
    py::object EVENT = modattr::get("EVENT");
    // At these two events the day's quote is not used: the close price is stored instead.
    if (eq(type, EVENT.attr("SETTLEMENT")) || eq(type, EVENT.attr("BEFORE_TRADING"))) {
      price = price_board().attr("get_close_price")(code);
    } else if (eq(type, EVENT.attr("POST_BEFORE_TRADING"))) {
      // From here last_price follows the board at each read, until a later update stores a number.
      // The early return is needed because the check at the end refuses to store a NaN.
      self.attr("_last_price") = nan();
      return;
    } else {
      price = price_board().attr("get_last_price")(code);
    }
  }
  // A NaN from the board is dropped and the earlier price stays: with 12.5 stored and NaN quoted,
  // the position keeps 12.5.
  if (!is_nan_value(price)) self.attr("_last_price") = price;
}

// For stored underscore fields. Figures go through get, so that a wrapped or overridden property
// is honoured.
number field(py::handle self, PyObject* name) { return number(fields::read(self, name)); }

py::object avg_price(py::object self) { return equity::guard_invalid(field(self, N("_avg_price"))).object(); }

py::object pnl(py::object self) {
  number q = field(self, N("_quantity"));
  // Asked through the property, so the NaN fallback to the board and the update_invalid_nan
  // wrapper both apply. The average price next to it is the raw stored field.
  number last = get(self, N("last_price"));
  return equity::pnl(q, last, field(self, N("_avg_price"))).object();
}

py::object market_value(py::object self) {
  number q = field(self, N("_quantity"));
  return equity::market_value(q, get(self, N("last_price"))).object();
}

py::object prev_close_price(py::object self) {
  py::object env = self.attr("_env");
  py::object code = self.attr("_order_book_id");
  py::object instrument = env.attr("get_instrument")(code);
  py::object calendar_dt = env.attr("calendar_dt");
  number close(env.attr("data_source").attr("get_pre_close_price")(instrument, calendar_dt));
  // Dividend and split are looked up by calendar day, so the time of day is cut off first.
  py::object date = calendar_dt.attr("date")();
  py::object proxy = env.attr("data_proxy");
  py::object div = proxy.attr("get_dividend_by_book_date")(code, date);
  // A result without an amount attribute, None included, counts as a dividend of 0.
  number amount(py::getattr(div, "amount", py::int_(0)));
  py::object multiplier = proxy.attr("get_split_by_ex_date")(code, date);
  number ratio(multiplier);
  // The Python multiplier's own truth decides: a falsy one is passed as a null pointer, meaning no
  // split to adjust for, and a truthy one as the address of the local ratio, which outlives the
  // call.
  return equity::adjusted_prev_close(close, amount, py::bool_(multiplier) ? &ratio : nullptr).object();
}

py::object markup(py::object self) {
  // Held in a local so that last_price is read first. C++ leaves the order of evaluating function
  // arguments open, and both reads run Python code.
  number last = get(self, "last_price");
  return equity::markup(last, get(self, "prev_close_price")).object();
}

py::object cost(py::object self) {
  // Uses the guarded avg_price figure, where pnl uses the raw field.
  number avg = get(self, "avg_price");
  return equity::cost(avg, get(self, "_quantity")).object();
}

py::object profit_rate(py::object self) {
  number c = get(self, "cost");
  // An empty position costs 0 and so reports the integer 0 as its rate. A NaN cost does not equal
  // 0 and goes on to the division.
  if (c == number(0)) return py::int_(0);  // no pnl to ask the board for
  return equity::profit_rate(get(self, "pnl"), c).object();
}

py::object draw_down(py::object self) {
  number rate = get(self, "profit_rate");
  // In this class the high is raised by apply_settlement and replaced by set_state. A peak reached
  // and lost within a day therefore does not count.
  return equity::draw_down(rate, get(self, "_max_profit_rate")).object();
}

py::object position_days(py::object self) {
  py::object first = self.attr("_position_days");
  // None, meaning no fill yet, gives 0 days.
  if (!py::bool_(first)) return py::int_(0);
  std::int64_t now = pytime::to_ns(self.attr("datetime"));
  // Works on elapsed time, not on dates. From a fill at 14:00 on one day to a read at 10:00 on the
  // next, 20 hours or 72,000,000,000,000 ns are passed on.
  return py::int_(equity::whole_days(now - pytime::to_ns(first)));
}

py::object value_percent(py::object self) {
  py::object accounts = environment().attr("portfolio").attr("accounts");
  py::object key = modattr::get("DEFAULT_ACCOUNT_TYPE").attr("STOCK").attr("name");
  // A portfolio with no stock account gives 0 instead of a failed lookup.
  if (!accounts.contains(key)) return py::int_(0);
  number total(accounts[key].attr("total_value"));
  if (total == number(0)) return py::int_(0);  // no market value to ask the board for
  return equity::share_of(get(self, "market_value"), total).object();
}

// --- state, records, text -------------------------------------------------

constexpr const char* kRequired[] = {"quantity", "avg_price", "non_closable", "frozen", "transaction_cost"};
// Parallel to kRequired: entry i names the field for key i, and the size of the key array drives
// the loops over both. Add or move entries in the two together.
constexpr const char* kRequiredFields[] = {"_quantity", "_avg_price", "_non_closable", "_frozen",
                                           "_transaction_cost"};
constexpr const char* kOptional[] = {"positions_days", "max_profit_rate", "last_price"};
// Also parallel to its keys. The first key is spelled positions_days while the field is
// _position_days, so the field cannot be derived from the key.
constexpr const char* kOptionalFields[] = {"_position_days", "_max_profit_rate", "_last_price"};

py::dict get_state(py::object self) {
  py::dict d;
  d["order_book_id"] = self.attr("_order_book_id");
  for (std::size_t i = 0; i < std::size(kRequired); ++i) d[kRequired[i]] = self.attr(kRequiredFields[i]);
  d["positions_days"] = self.attr("_position_days");
  d["max_profit_rate"] = self.attr("_max_profit_rate");
  // Saves the figure, not the field. When _last_price holds the NaN mark, the state gets the
  // board's price, and set_state later stores that as an ordinary price.
  d["last_price"] = self.attr("last_price");
  return d;
}

// Everything is read and checked before any field changes: a state for
// another code, or one short of a required key, leaves the position as it was.
void set_state(py::object self, py::object state) {
  py::object code = state[py::str("order_book_id")];
  py::object own = self.attr("_order_book_id");
  // Compared before the other keys are read. The message names the state's code first and the
  // position's own second.
  if (ne(own, code)) {
    // Non-ASCII text goes through %s (the format itself must be ASCII).
    PyErr_Format(PyExc_AssertionError, "%s%R%s%R%s", "状态属于 ", code.ptr(), "，不能恢复到 ", own.ptr(),
                 " 的持仓");
    throw py::error_already_set();
  }
  py::object required[std::size(kRequired)];
  for (std::size_t i = 0; i < std::size(kRequired); ++i) required[i] = state[py::str(kRequired[i])];
  // Default-constructed entries are null, which marks a key the state does not have. That differs
  // from None, a real value: positions_days of None restores "no fill yet".
  py::object optional[std::size(kOptional)];
  for (std::size_t i = 0; i < std::size(kOptional); ++i) {
    py::str key(kOptional[i]);
    if (state.contains(key)) optional[i] = state[key];
  }
  // The first write. All lookups that can raise a missing key are above this point.
  for (std::size_t i = 0; i < std::size(kRequired); ++i) self.attr(kRequiredFields[i]) = required[i];
  for (std::size_t i = 0; i < std::size(kOptional); ++i) {
    if (optional[i]) self.attr(kOptionalFields[i]) = optional[i];
  }
}

void set_equity_book(py::object self, py::object symbol_dict) {
  py::object lookup = symbol_dict.attr("get");
  // The plain get call gives None when the mapping has no order_book_id.
  self.attr("_order_book_id") = lookup("order_book_id");
  // "forzen" is the key stored mappings carry.
  static constexpr std::pair<const char*, const char*> fields[] = {{"transaction_cost", "_transaction_cost"},
                                                                   {"last_price", "_last_price"},
                                                                   {"quantity", "_quantity"},
                                                                   {"forzen", "_frozen"},
                                                                   {"non_closable", "_non_closable"},
                                                                   {"avg_price", "_avg_price"}};
  // A missing key resets its field to 0 and does not keep the old value: a mapping with only a
  // quantity of 100 leaves an average price of 0. The first-fill time and the highest profit rate
  // are not touched.
  for (auto [key, field] : fields) self.attr(field) = lookup(key, py::int_(0));
}

py::list output_json(py::object self) {
  py::dict r;
  r["symbol_ty"] = py::str("CUSTOM");
  r["asset_code"] = self.attr("order_book_id");
  r["profit_and_loss"] = self.attr("pnl");
  r["avg_price"] = self.attr("avg_price");
  r["close_price"] = self.attr("last_price");
  r["pos_amount"] = self.attr("quantity");
  r["pos_value"] = self.attr("market_value");
  r["pos_type"] = py::str("STOCK");
  r["markup"] = self.attr("markup");
  py::list out;
  // Tested after all figures are read, so an empty position still asks for its prices and then
  // returns an empty list.
  if (compare(r["pos_amount"], py::int_(0), Py_GT)) out.append(r);
  return out;
}

py::str repr(py::object self) {
  py::dict d;
  d["symbol"] = self.attr("_order_book_id");
  d["amount"] = self.attr("_quantity");
  static constexpr std::pair<const char*, const char*> props[] = {
      {"available_amount", "sellable"},   {"pnl", "pnl"},
      {"market_value", "market_value"},   {"cost_basis", "cost_basis"},
      {"last_price", "last_price"},       {"datetime", "datetime"},
      {"position_days", "position_days"}, {"profit_rate", "profit_rate"},
      {"draw_down", "draw_down"},         {"markup", "markup"},
      {"pre_price", "prev_close_price"}};
  // Reads the live properties, so printing a position can query the price board, and a figure that
  // raises makes the repr raise too.
  for (auto [key, prop] : props) d[key] = self.attr(prop);
  return py::str("EquityBook({})").format(d);
}

// --- the class ------------------------------------------------------------

py::object obj(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// A figure over update_invalid_nan(getter), as the package builds the
// NaN-prone figures: the property's getter is what the wrapper returns.
template <class G>
void guarded(pyclass::class_builder& b, const char* name, G getter, const char* doc = nullptr) {
  // Runs once per figure while the class is built: the getter becomes a Python function,
  // update_invalid_nan wraps it, and the property calls the wrapper at each read.
  py::object fn = fastfn::function(b.meta(name), {"self"}, getter);
  py::object wrapped =
      fields::steal(PyObject_CallOneArg(modattr::global_ref(N("update_invalid_nan")).ptr(), fn.ptr()));
  // None in the setter's place makes the figure read-only.
  b.put(name, pyclass::class_builder::make_property(wrapped, py::none(), doc));
}

// A deprecated figure: warns on every read.
template <class G>
void abandoned(pyclass::class_builder& b, const char* name, G getter, const char* doc) {
  // Only registers the property. The warning comes from warn_abandoned inside each getter handed
  // in, so a new deprecated figure must call it itself.
  b.getter(name, getter, doc);
}

py::object make_class() {
  using fastarg::opt;
  py::object base = modattr::get("BasePosition");
  pyclass::class_builder b("EquityBook", kModule, py::make_tuple(base));

  py::list abandoned_names;
  // These must match the names registered through abandoned further down.
  for (const char* n : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"})
    abandoned_names.append(py::str(n));
  b.put("__abandon_properties__", abandoned_names);
  // apply_trade reads this through the instance, so a subclass or a single position can set it to
  // false and turn the same-day lock off.
  b.put("stock_t1", py::bool_(true));
  b.put("cash_return_by_stock_delisted", py::bool_(true));

  // The base's constructor runs through the module's BasePosition, as a
  // Python subclass's super().__init__ would find it.
  b.method(
      "__init__", {"self", "order_book_id"},
      [](PyObject* const* a, PyObject* base_init) {
        // base_init is the unbound __init__ of BasePosition, fetched once when the class is built,
        // so self has to be passed explicitly. The fields are filled in after this call and
        // override what the base may have set under the same names.
        PyObject* args[2] = {a[0], a[1]};
        fields::steal(PyObject_Vectorcall(base_init, args, 2, nullptr));
        const fields::instance o(a[0]);
        py::int_ zero(0);
        for (PyObject* f :
             {N("_quantity"), N("_avg_price"), N("_non_closable"), N("_frozen"), N("_transaction_cost")})
          o.set(f, zero);
        // Must be None and not 0: apply_trade recognises the first fill by an is_none test.
        o.set(N("_position_days"), py::none());
        o.set(N("_max_profit_rate"), zero);
      },
      nullptr, fields::attr(base, N("__init__")));
  b.method("__repr__", {"self"}, [](PyObject* const* a) { return repr(obj(a[0])); });
  b.method("set_equity_book", {"self", "symbol_dict"},
           [](PyObject* const* a) { set_equity_book(obj(a[0]), obj(a[1])); });
  b.field("symbol", "_order_book_id");
  b.field("amount", "_quantity");
  // Forwards to the sellable property by name, so a subclass that overrides sellable changes this
  // alias as well.
  b.getter("available_amount", [](PyObject* self) { return PyObject_GetAttr(self, N("sellable")); });
  b.getter("cost_basis", [](PyObject* self) { return PyObject_GetAttr(self, N("avg_price")); });
  // The clock belongs to the environment, not to the position. First-fill times and position_days
  // are both taken from it.
  b.getter("datetime",
           [](PyObject*) { return fields::attr(modattr::current_environment(), N("calendar_dt")); });
  b.getter("position_days", [](PyObject* self) { return position_days(obj(self)); });
  b.getter("profit_rate", [](PyObject* self) { return profit_rate(obj(self)); });
  b.getter("cost", [](PyObject* self) { return cost(obj(self)); });
  b.field("max_profit_rate", "_max_profit_rate");
  b.getter("draw_down", [](PyObject* self) { return draw_down(obj(self)); });
  b.method("get_state", {"self"}, [](PyObject* const* a) { return get_state(obj(a[0])); });
  b.method("set_state", {"self", "state"}, [](PyObject* const* a) { set_state(obj(a[0]), obj(a[1])); });
  b.method("apply_trade", {"self", "trade"}, [](PyObject* const* a) { apply_trade(a[0], a[1]); });
  b.method("apply_settlement", {"self"}, [](PyObject* const* a) { apply_settlement(obj(a[0])); });
  // Replaces the frozen quantity outright, where the order hooks add to it or subtract from it.
  b.method("reset_frozen", {"self", "frozen"},
           [](PyObject* const* a) { fields::write(a[0], N("_frozen"), a[1]); });
  // Any arguments, as the framework passes them; nothing closes today.
  b.put("cal_close_today_amount",
        namedfn::make(py::cpp_function([](py::object, py::args) { return 0; }), "cal_close_today_amount",
                      kModule, py::none(), py::none(), "EquityBook.cal_close_today_amount"));
  // The same name is the key under which value_percent looks for the stock account.
  b.getter("type", [](PyObject*) {
    return fields::attr(modattr::member(N("DEFAULT_ACCOUNT_TYPE"), N("STOCK")), N("name"));
  });
  b.method("split_", {"self", "ratio"}, [](PyObject* const* a) { split(obj(a[0]), obj(a[1])); });
  b.method("dividend_", {"self", "dividend_per_share"},
           [](PyObject* const* a) { dividend(obj(a[0]), obj(a[1])); });
  b.method("on_order_pending_new_", {"self", "order"}, [](PyObject* const* a) {
    // The whole order quantity is set aside at once, before any of it is filled.
    if (is_sell(a[1])) freeze(obj(a[0]), fields::attr(a[1], N("quantity")));
  });
  b.method("on_order_creation_reject_", {"self", "order"}, [](PyObject* const* a) {
    if (is_sell(a[1])) release(obj(a[0]), fields::attr(a[1], N("quantity")));
  });
  b.method("on_order_cancel_", {"self", "order"}, [](PyObject* const* a) {
    // Only the unfilled part. An order to sell 500, cancelled after 200 were filled, gives back
    // 300 here; the filled 200 went through apply_trade, which keeps _frozen itself.
    if (is_sell(a[1])) release(obj(a[0]), fields::attr(a[1], N("unfilled_quantity")));
  });
  b.field("quantity", "_quantity", "[int] 当前持仓股数");
  guarded(
      b, "avg_price", [](PyObject* const* a) { return avg_price(obj(a[0])); },
      "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均");
  guarded(b, "pnl", [](PyObject* const* a) { return pnl(obj(a[0])); });
  b.getter(
      "sellable",
      [](PyObject* self) {
        const fields::instance o(self);
        return equity::sellable(number(o.get(N("_quantity"))), number(o.get(N("_non_closable"))),
                                number(o.get(N("_frozen"))))
            .object();
      },
      "[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结");
  guarded(b, "market_value", [](PyObject* const* a) { return market_value(obj(a[0])); });
  b.field("transaction_cost", "_transaction_cost");
  b.getter(
      "value_percent", [](PyObject* self) { return value_percent(obj(self)); },
      "[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]");
  b.getter(
      "prev_close_price", [](PyObject* self) { return prev_close_price(obj(self)); },
      "昨日结算价\n:return: float");
  guarded(
      b, "markup", [](PyObject* const* a) { return markup(obj(a[0])); }, "当日涨跌幅\n:return: float");
  guarded(b, "last_price", [](PyObject* const* a) { return last_price(obj(a[0])); });
  b.method("update_last_price", {"self", opt("event", py::none())},
           [](PyObject* const* a) { update_last_price(obj(a[0]), obj(a[1])); });
  b.method(
      "output_json", {"self"}, [](PyObject* const* a) { return output_json(obj(a[0])); },
      "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");

  const char* deprecated = "[已弃用]";
  abandoned(
      b, "bought_quantity",
      [](PyObject* self) {
        warn_abandoned("equity_book.bought_quantity");
        // Answers with the current holding, not with a running total of purchases.
        return fields::read(self, N("_quantity"));
      },
      deprecated);
  abandoned(
      b, "sold_quantity",
      [](PyObject*) {
        warn_abandoned("equity_book.sold_quantity");
        return py::int_(0);
      },
      deprecated);
  abandoned(
      b, "bought_value",
      [](PyObject* self) {
        warn_abandoned("equity_book.bought_value");
        // Current holding at the stored average price: 300 shares at 10.20 give 3060.
        return (number(fields::read(self, N("_quantity"))) * number(fields::read(self, N("_avg_price"))))
            .object();
      },
      deprecated);
  abandoned(
      b, "sold_value",
      [](PyObject*) {
        warn_abandoned("equity_book.sold_value");
        return py::int_(0);
      },
      deprecated);
  abandoned(
      b, "average_cost",
      [](PyObject* self) {
        warn_abandoned("equity_book.average_cost");
        return fields::read(self, N("_avg_price"));
      },
      "[已弃用] 请使用 avg_price 获取持仓买入均价");
  b.doc("股票持仓：股票账户中一个合约的持仓，含手续费的平均成本、当日买入不可卖、委托冻结、拆分与分红。");
  b.docs({{"__init__", "合约 order_book_id 的空持仓。"},
          {"set_equity_book", "用字典 symbol_dict 填写持仓的各字段（如券商持仓同步时）。"},
          {"get_state", "持仓的状态字典，供框架持久化。"},
          {"set_state", "由状态字典 state 恢复持仓。"},
          {"apply_trade", "记入一笔成交 trade：买入增加持仓与成本并当日锁定，卖出减少持仓并释放冻结。"},
          {"apply_settlement", "日终结算：解除当日买入的锁定，记下最高收益率。"},
          {"reset_frozen", "把冻结数量设为 frozen。"},
          {"cal_close_today_amount", "平今数量：股票持仓从不需要平今，总是 0；参数全部忽略。"},
          {"split_", "按每股新股数 ratio 做股份拆分：数量、成本价与最新价随之调整。"},
          {"dividend_", "按每股现金 dividend_per_share 做现金分红：成本价与最新价随之调整。"},
          {"on_order_pending_new_", "订单 order 进入待成交时：卖单冻结其数量。"},
          {"on_order_creation_reject_", "订单 order 创建被拒时：卖单释放其冻结数量。"},
          {"on_order_cancel_", "订单 order 撤销时：卖单释放其未成交数量。"},
          {"update_last_price", "刷新保存的最新价（event 为框架事件，只读取其 event_type）。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(equity_book, m) {
  // Help texts are given exactly: no signature lines.
  py::options options;
  // The setting lasts as long as the local options object, so it covers the functions created
  // while this block runs.
  options.disable_function_signatures();
  modattr::bind(m);

  modattr::bring("qzquant.model.base_position", "BasePosition");
  modattr::bring("qzquant.const", "DEFAULT_ACCOUNT_TYPE");
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.environment", "Environment");
  // Stored under the name "_", which is the one warn_abandoned looks up.
  modattr::bring("zantrix.mod.stock.utils.i18n", "gettext", "_");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.events", "EVENT");
  modattr::bring("zantrix.mod.stock.utils", "update_invalid_nan");
  modattr::bring("zantrix.mod.stock.model", "INSTRUMENT_TYPE");

  stock::trades().arm();
  // Has to follow the imports above, because building the class reads BasePosition and
  // update_invalid_nan straight away.
  m.attr("EquityBook") = make_class();
  m.doc() = "股票持仓 EquityBook：成交记账、结算、估值与状态字典，以及网页展示用的持仓记录。";
}
