// zantrix.mod.stock.position_model.forward_book: ForwardBook, the futures
// position, on the framework's BasePosition.
//
// State lives in the instance __dict__ under the field names the framework
// and its persistence know; the lot arithmetic is core/lots.  Figures read
// one another through the instance (self.attr), as methods of a Python class
// would, so a wrapped property (update_invalid_nan) answers for itself
// wherever it is used, and every read asks the framework's services again.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/docs.hpp"
#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/position_kit.hpp"
#include "common/pyclass.hpp"
#include "common/records.hpp"
#include "core/lots/lots.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

using lotlist::number;

// --- framework access ---------------------------------------------------

using position_kit::effect;
using position_kit::environment;
using position_kit::get;
using position_kit::holding_list;
using position_kit::is_buy;
using position_kit::is_sell;
using position_kit::pending_orders;
using position_kit::sum_quantity;
using position_kit::truthy;

// A comparison that raises is reported as -1 and must be thrown on, or it would count as true.
bool greater(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// --- the two sides ------------------------------------------------------

struct SideFields {
  const char* old_list;
  const char* today_list;
  const char* transaction_cost;
  const char* realized_pnl;
  const char* avg_open_price;
  // This name and margin_rate are figures, read through the instance; the list, cost, profit and
  // price names are stored underscore fields.
  const char* amount;
  const char* margin_rate;
  const char* label;  // for messages
};

// The _buy fields hold the long lots and the _sell fields the short ones, whichever side the trade
// that touches them is on.
constexpr SideFields long_side{"_buy_old_holding_list", "_buy_today_holding_list",
                               "_buy_transaction_cost", "_buy_realized_pnl",
                               "_buy_avg_open_price",   "long_amount",
                               "long_margin_rate",      "多头"};
constexpr SideFields short_side{"_sell_old_holding_list", "_sell_today_holding_list",
                                "_sell_transaction_cost", "_sell_realized_pnl",
                                "_sell_avg_open_price",   "short_amount",
                                "short_margin_rate",      "空头"};

// A buying fill opens long lots and closes short ones; any other side counts
// as a sell.
const SideFields& opened_by(bool buying) { return buying ? long_side : short_side; }
// The mirror of opened_by: a buying fill takes lots from the short side.
const SideFields& closed_by(bool buying) { return buying ? short_side : long_side; }

lots::Side read_side(py::handle self, const SideFields& s) {
  return lotlist::read_side(self, s.old_list, s.today_list);
}

// --- closing ------------------------------------------------------------

// Takes the closed side's lots for `trade` by `route` and returns the profit
// realized.  The close is planned first and refused whole when the route
// cannot cover it: nothing changes unless every contract finds a lot.
py::object close_lots(py::object self, py::object trade, lots::Route route) {
  // This is the side of the trade, not of the lots. It picks the opposite lots and also goes into
  // plan.realized for the sign of the profit.
  const bool buying = is_buy(trade.attr("side"));
  const SideFields& s = closed_by(buying);
  py::object quantity = trade.attr("last_quantity");
  const double q = number(quantity);
  // Written as a negated test so that a NaN is refused along with negative quantities. Zero passes
  // and closes nothing.
  if (!(q >= 0))
    errors::raise(PyExc_ValueError,
                  py::str("{}: 平仓数量无效: {!r}").format(self.attr("_order_book_id"), quantity));
  // Works on lots read out of the instance, so nothing on the position has changed yet. The plan
  // carries the lots taken, the quantity closed, the quantity left over and the lots that would
  // remain.
  const lots::ClosePlan plan = lots::plan_close(read_side(self, s), route, q);
  // Closing 5 with the today_only route when today holds 3 gives closed 3 and left 2. The whole
  // fill is refused, and the message names the 3 that could be closed.
  if (plan.left > 0)
    errors::raise(PyExc_ValueError, py::str("{}: 平仓 {} 手超过{}可平{} {} 手")
                                        .format(self.attr("_order_book_id"), quantity, s.label,
                                                route == lots::Route::today_only ? "今仓" : "持仓",
                                                lotlist::quantity(plan.closed)));
  double realized = 0.0;
  // With nothing taken, as for a quantity of 0, neither the trade's price nor the multiplier is
  // asked for and the profit stays 0.
  if (!plan.taken.empty())
    realized = plan.realized(number(trade.attr("last_price")), buying, get(self, "contract_multiplier"));
  // The only write in this function. Both lists are replaced, since a route may take from old and
  // today's lots in one close.
  lotlist::write_side(self, s.old_list, s.today_list, plan.after);
  return py::float_(realized);
}

// Fields a fill may change; a fill that fails part way puts them back, so a
// fill books whole or not at all.
constexpr const char* booking_fields[] = {
    "_position_days",           "_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
    "_sell_today_holding_list", "_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl",
    "_sell_realized_pnl",       "_buy_avg_open_price",   "_sell_avg_open_price",
};

// Writes step by step and can fail in between, so it must run inside all_or_nothing, as
// apply_trade does. A field newly written here, or in a routine it calls, has to be added to
// booking_fields or a failed fill will not restore it.
py::object book_fill(py::object self, py::object trade) {
  py::object quantity = trade.attr("last_quantity");
  // Only the first fill sets the time; later ones leave it alone.
  if (self.attr("_position_days").is_none()) self.attr("_position_days") = self.attr("datetime");
  const bool buying = is_buy(trade.attr("side"));
  py::object position_effect = trade.attr("position_effect");

  // Every effect other than OPEN is booked as a close.
  if (position_effect.equal(effect("OPEN"))) {
    const SideFields& s = opened_by(buying);
    py::object price = trade.attr("last_price");
    // Read before today's list is replaced: the amount figure counts those lots, and the new fill
    // must not be in the quantity already held.
    const double held = get(self, s.amount);
    self.attr(s.avg_open_price) = py::float_(
        lots::average_open_price(get(self, s.avg_open_price), held, number(price), number(quantity)));
    self.attr(s.transaction_cost) = self.attr(s.transaction_cost) + trade.attr("transaction_cost");
    lots::Lots today = lotlist::read(self.attr(s.today_list));
    // The old part is left empty because an opening fill touches today's lots only, and only
    // today's list is written back.
    lots::Side side{{}, std::move(today)};
    lots::open(side, {number(price), number(quantity)});
    self.attr(s.today_list) = lotlist::write(side.today);
    // Called by name on the instance, so a subclass with its own _margin_of is honoured.
    const double margin = number(self.attr("_margin_of")(quantity, price));
    // Cash that leaves the account is negative. Two lots at 3500 with a multiplier of 10 give
    // 70,000 from _margin_of; at a rate of 0.1 the result is -7,000.
    return py::float_(-1 * margin * get(self, s.margin_rate));
  }

  const SideFields& s = closed_by(buying);
  // Only the explicit today-only effect skips _close_holding, which picks the route by instrument
  // type. Both are called by name, so an override in a subclass takes part.
  const char* routine =
      position_effect.equal(effect("CLOSE_ONLY_TODAY")) ? "_close_today_holding" : "_close_holding";
  // Must be read before the close routine removes the lots. It covers both sides, but only the
  // closed one changes.
  const double old_margin = get(self, "margin");
  self.attr(s.transaction_cost) = self.attr(s.transaction_cost) + trade.attr("transaction_cost");
  py::object realized = self.attr(routine)(trade);
  self.attr(s.realized_pnl) = py::object(self.attr(s.realized_pnl)) + realized;
  // Freed margin plus realized profit. If margin falls from 7,000 to 3,500 and the close earns
  // 400, the cash change is 3,900.
  return py::float_(old_margin - get(self, "margin") + number(realized));
}

// --- booking: the direct path ---------------------------------------------
// While the position's class is ForwardBook itself, unchanged (no subclass,
// no member replaced), its figures and routines are known: the booking reads
// the fields once, asks each framework service once, computes the whole
// result with core/lots and writes once.  A failure before the writes
// changes nothing, so no field needs saving.  Any other class books through
// its own members (book_fill above).

records::class_guard g_exact;

#define N(text) ZX_NAME(text)

// The counterpart of SideFields for the direct path, with name objects made in advance instead of
// C strings.
struct side_names {
  PyObject* old_list;
  PyObject* today_list;
  PyObject* transaction_cost;
  PyObject* realized_pnl;
  PyObject* avg_open_price;
  const char* rate_key;  // the broker's name of the side
  const char* label;
};

// Function statics, so the name objects are made at the first call and the returned reference
// stays valid afterwards.
const side_names& names_of(bool long_side) {
  static const side_names l{N("_buy_old_holding_list"),
                            N("_buy_today_holding_list"),
                            N("_buy_transaction_cost"),
                            N("_buy_realized_pnl"),
                            N("_buy_avg_open_price"),
                            "long",
                            "多头"};
  static const side_names s{N("_sell_old_holding_list"),
                            N("_sell_today_holding_list"),
                            N("_sell_transaction_cost"),
                            N("_sell_realized_pnl"),
                            N("_sell_avg_open_price"),
                            "short",
                            "空头"};
  return long_side ? l : s;
}

// What one booking needs of the framework, asked once.
struct services {
  py::object env;
  py::object code;  // _order_book_id
  // Stays null until instrument() is first called. direct_open never needs it and so never asks
  // for it.
  py::object instrument_;
  double multiplier_ = 0;
  // A separate flag, because 0 is a value the multiplier could hold and cannot serve as "not asked
  // yet".
  bool has_multiplier_ = false;

  services(py::handle self, const fields::instance& o)
      : env(modattr::current_environment()), code(o.get(N("_order_book_id"))) {}
  // Hands out a borrowed handle, valid while this services object lives.
  py::handle instrument() {
    if (!instrument_)
      instrument_ = fields::steal(PyObject_CallMethodOneArg(env.ptr(), N("get_instrument"), code.ptr()));
    return instrument_;
  }
  double multiplier() {
    if (!has_multiplier_) {
      multiplier_ = number(fields::attr(instrument(), N("contract_multiplier")));
      has_multiplier_ = true;
    }
    return multiplier_;
  }
  // Not cached: each call asks the broker, so a caller that needs a rate twice should keep the
  // result, as direct_close does.
  double rate(const char* key) {
    py::object broker = fields::attr(env, N("broker"));
    return number(broker.attr("get_margin_rate")(code, key));
  }
};

PyObject* const* effects() {
  // apply_trade relies on this order: index 0 is OPEN and index 1 is CLOSE_ONLY_TODAY.
  static modattr::members<2> m(N("POSITION_EFFECT"), {"OPEN", "CLOSE_ONLY_TODAY"});
  return m.get();
}

// The margin of one side's lots (old, then today), as long_margin reads it.
double lots_margin(const lots::Side& side, bool settled, double settle_price, double multiplier,
                   double rate) {
  // Old lots first, then today's, as in the holding list figures. Floating-point sums depend on
  // their order, so another order could differ from the figures in the last digits.
  lots::Lots all = side.old;
  all.insert(all.end(), side.today.begin(), side.today.end());
  // Once settled, every lot counts at the settlement price whatever it was opened at.
  if (settled) return lots::value_at(all, settle_price, multiplier) * rate;
  return lots::value(all, multiplier) * rate;
}

py::object direct_open(py::handle self, const fields::instance& o, py::handle trade, py::object quantity,
                       bool buying, py::object days) {
  // A buying fill opens the long side, so the flag is passed on unchanged; direct_close negates
  // it.
  const side_names& s = names_of(buying);
  services sv(self, o);
  py::object price = fields::attr(trade, N("last_price"));
  py::object today_list = o.get(s.today_list);
  lots::Side side{lotlist::read(o.get(s.old_list)), lotlist::read(today_list)};
  // Has to be taken before lots::open adds the fill, since the average needs the quantity held
  // until now.
  const double held = lots::quantity(side.old) + lots::quantity(side.today);
  const double q = number(quantity), p = number(price);
  const double avg = lots::average_open_price(number(o.get(s.avg_open_price)), held, p, q);
  // Adds as Python objects, like the + in book_fill, so the type of the stored cost follows the
  // same rules on both paths.
  py::object cost = fields::steal(
      PyNumber_Add(o.get(s.transaction_cost).ptr(), fields::attr(trade, N("transaction_cost")).ptr()));
  lots::open(side, {p, q});
  py::list today = lotlist::write(side.today);
  // _margin_of(q, price): the data proxy's record of the code.
  py::object record = fields::attr(sv.env, N("data_proxy")).attr("instruments")(sv.code);
  // Quantity, multiplier, price: the same source and the same order of multiplication as
  // _margin_of. Keep the two in step, or positions of a subclass and plain ones will report
  // different cash.
  const double margin = q * number(fields::attr(record, N("contract_multiplier"))) * p;
  const double cash = -1 * margin * sv.rate(s.rate_key);

  // The writes start here, after everything that asks the framework or converts a number. days is
  // None unless this is the first fill. The old list is not written, because an opening leaves it
  // unchanged.
  if (!days.is_none()) o.set(N("_position_days"), days);
  o.set(s.avg_open_price, py::float_(avg));
  o.set(s.transaction_cost, cost);
  o.set(s.today_list, today);
  return py::float_(cash);
}

py::object direct_close(py::handle self, const fields::instance& o, py::handle trade, py::object quantity,
                        bool buying, bool today_only, py::object days) {
  const side_names& s = names_of(!buying);  // a buying fill closes the short side
  services sv(self, o);
  // Both sides are needed although only one is closed, because the cash result compares the margin
  // of the whole position before and after.
  lots::Side long_lots{lotlist::read(o.get(N("_buy_old_holding_list"))),
                       lotlist::read(o.get(N("_buy_today_holding_list")))};
  lots::Side short_lots{lotlist::read(o.get(N("_sell_old_holding_list"))),
                        lotlist::read(o.get(N("_sell_today_holding_list")))};
  // Flag, settlement price, multiplier and both rates are read once and used for both margins, so
  // the difference between them comes from the lots alone.
  const bool settled = truthy(o.get(N("_is_settled")));
  const double settle = number(o.get(N("_settle_price")));
  const double m = sv.multiplier();
  const double long_rate = sv.rate("long"), short_rate = sv.rate("short");
  // Calculated while both sides still hold their lots; the closed one is replaced further down.
  const double old_margin = lots_margin(long_lots, settled, settle, m, long_rate) +
                            lots_margin(short_lots, settled, settle, m, short_rate);
  py::object cost = fields::steal(
      PyNumber_Add(o.get(s.transaction_cost).ptr(), fields::attr(trade, N("transaction_cost")).ptr()));

  lots::Route route = lots::Route::today_only;
  // An explicit today-only effect fixes the route. Otherwise the instrument's type decides, by the
  // same test as in _close_holding: today's lots first for the two futures types, old lots first
  // for the rest.
  if (!today_only) {
    py::object kind = fields::attr(sv.instrument(), N("type"));
    py::object types = py::reinterpret_borrow<py::object>(modattr::global_ref(N("INSTRUMENT_TYPE")));
    const bool today_first = kind.equal(types.attr("FUTURES").attr("value")) ||
                             kind.equal(types.attr("BOND_FUTURES").attr("value"));
    route = today_first ? lots::Route::today_first : lots::Route::old_first;
  }
  // The close itself, as close_lots plans it.
  const double q = number(quantity);
  // The negated test also catches a NaN, as in close_lots.
  if (!(q >= 0)) errors::raise(PyExc_ValueError, py::str("{}: 平仓数量无效: {!r}").format(sv.code, quantity));
  // A reference, not a copy: assigning the remaining lots to it below updates long_lots or
  // short_lots, which the second margin is computed from.
  lots::Side& closed = buying ? short_lots : long_lots;
  const lots::ClosePlan plan = lots::plan_close(closed, route, q);
  if (plan.left > 0)
    errors::raise(PyExc_ValueError,
                  py::str("{}: 平仓 {} 手超过{}可平{} {} 手")
                      .format(sv.code, quantity, s.label, route == lots::Route::today_only ? "今仓" : "持仓",
                              lotlist::quantity(plan.closed)));
  double realized = 0.0;
  // The trade's price is asked for only when a lot was actually taken.
  if (!plan.taken.empty()) realized = plan.realized(number(fields::attr(trade, N("last_price"))), buying, m);
  // From here the local sides describe the position after the close, while the instance is still
  // unchanged.
  closed = plan.after;
  const double new_margin = lots_margin(long_lots, settled, settle, m, long_rate) +
                            lots_margin(short_lots, settled, settle, m, short_rate);
  py::object realized_total =
      fields::steal(PyNumber_Add(o.get(s.realized_pnl).ptr(), py::float_(realized).ptr()));
  // Converted to Python lists before the first write, so a failure here still changes nothing.
  py::list old_list = lotlist::write(plan.after.old), today_list = lotlist::write(plan.after.today);

  if (!days.is_none()) o.set(N("_position_days"), days);
  o.set(s.transaction_cost, cost);
  o.set(s.old_list, old_list);
  o.set(s.today_list, today_list);
  o.set(s.realized_pnl, realized_total);
  // The same sum as book_fill returns: 7,000 before, 3,500 after and 400 realized give 3,900.
  return py::float_(old_margin - new_margin + realized);
}

py::object apply_trade(py::object self, py::object trade) {
  // The two paths must book a fill alike: a change to margin, route or profit in one of them
  // belongs in the other as well.
  if (!g_exact.holds(self))
    return position_kit::all_or_nothing(self, booking_fields, [&] { return book_fill(self, trade); });
  const fields::instance o(self);
  py::object quantity = fields::attr(trade, N("last_quantity"));
  // None tells the direct functions to leave _position_days alone, so the time is looked up only
  // for a first fill.
  py::object days = py::none();  // the first fill's time, written with the rest
  if (o.get(N("_position_days")).is_none())
    days = fields::attr(modattr::current_environment(), N("calendar_dt"));
  const bool buying = is_buy(fields::attr(trade, N("side")));
  // This local hides the position_kit helper of the same name for the rest of the function, which
  // is why the members come from effects().
  py::object effect = fields::attr(trade, N("position_effect"));
  PyObject* const* e = effects();
  if (effect.equal(py::handle(e[0]))) return direct_open(self, o, trade, quantity, buying, days);
  return direct_close(self, o, trade, quantity, buying, effect.equal(py::handle(e[1])), days);
}

// --- state --------------------------------------------------------------

constexpr const char* list_keys[] = {"buy_old_holding_list", "sell_old_holding_list",
                                     "buy_today_holding_list", "sell_today_holding_list"};
// Each entry is the field name without its leading underscore, since field_of builds the field
// from the key. All of them are required when a state is restored.
constexpr const char* value_keys[] = {"buy_transaction_cost",
                                      "sell_transaction_cost",
                                      "buy_avg_open_price",
                                      "sell_avg_open_price",
                                      "settle_price",
                                      "is_settled",
                                      "is_trading"};

// Returns a temporary. Calling c_str() on it is fine within a single statement, as below, but the
// pointer must not be kept longer.
std::string field_of(const char* key) { return std::string("_") + key; }

py::dict get_state(py::object self) {
  py::dict state;
  state["order_book_id"] = self.attr("_order_book_id");
  // Copies: a persisted state must not move with the position.
  for (const char* key : list_keys) state[key] = lotlist::copy(self.attr(field_of(key).c_str()));
  for (const char* key : value_keys) state[key] = self.attr(field_of(key).c_str());
  // The key has an extra s, so it does not fit field_of and is handled by hand here and in
  // set_state.
  state["positions_days"] = self.attr("_position_days");
  state["max_profit_rate"] = self.attr("_max_profit_rate");
  return state;
}

// Everything is looked up and checked before anything is assigned, so a
// state that is refused leaves the position as it was.
void set_state(py::object self, py::object state) {
  // Comes first, so a state of another contract is turned away before any of its values are looked
  // at.
  position_kit::check_state_code(self, state);
  std::vector<std::pair<std::string, py::object>> values;
  // The lists must be added first: the copying loop below takes the leading entries of values to
  // be the lists.
  for (const char* key : list_keys) values.emplace_back(field_of(key), state[py::str(key)]);
  for (const char* key : value_keys) values.emplace_back(field_of(key), state[py::str(key)]);
  // Gives the position lists of its own, so that changing the state afterwards does not change the
  // holdings.
  for (std::size_t i = 0; i < std::size(list_keys); ++i) values[i].second = lotlist::copy(values[i].second);
  // Optional: when the key is absent the position keeps its present value.
  if (state.contains(py::str("positions_days")))
    values.emplace_back("_position_days", state[py::str("positions_days")]);
  if (state.contains(py::str("max_profit_rate")))
    values.emplace_back("_max_profit_rate", state[py::str("max_profit_rate")]);
  // The first write, with all lookups and copies done.
  for (auto& [field, value] : values) self.attr(field.c_str()) = value;
}

// --- figures ------------------------------------------------------------

double holding_cost(py::handle self, const char* list) {
  return lots::value(lotlist::read(self.attr(list)), get(self, "contract_multiplier"));
}

py::object avg_holding_price(py::handle self, const char* amount, const char* cost) {
  py::object held = self.attr(amount);
  // A side without lots returns the integer 0 here, before the division by its quantity.
  if (held.equal(py::int_(0))) return py::int_(0);
  // Undoes the cost: 105,300 over 3 lots with a multiplier of 10 gives a price of 3510.
  return py::float_(get(self, cost) / number(held) / get(self, "contract_multiplier"));
}

double side_margin(py::handle self, const char* list, const char* cost, const char* rate) {
  // After settlement the lots count at the settlement price; before it, the margin rests on the
  // holding cost. The rate is read through the instance either way.
  if (truthy(self.attr("_is_settled"))) {
    const double at_settle = lots::value_at(lotlist::read(self.attr(list)), get(self, "_settle_price"),
                                            get(self, "contract_multiplier"));
    return at_settle * get(self, rate);
  }
  return get(self, cost) * get(self, rate);
}

// Money of a side: quantity x price x multiplier, in that order.
double side_value(py::handle self, const char* amount) {
  return get(self, amount) * get(self, "last_price") * get(self, "contract_multiplier");
}

py::object cost_with(py::handle self, bool with_multiplier) {
  // An average price of 3500, 2 lots, a multiplier of 10 and fees of 12 give 70,012 with the
  // multiplier and 7,012 without. The fees are already money, so they are added after the
  // multiplication.
  double value = get(self, "avg_price") * get(self, "quantity");
  if (with_multiplier) value *= get(self, "contract_multiplier");
  return py::float_(value + get(self, "transaction_cost"));
}

// Names of figures, read in this order. The dict keeps it, so the printed text follows it too.
constexpr const char* repr_figures[] = {"symbol",
                                        "pnl",
                                        "daily_pnl",
                                        "transaction_cost",
                                        "margin",
                                        "market_value",
                                        "long_transaction_cost",
                                        "long_margin",
                                        "long_today_amount",
                                        "long_amount",
                                        "long_cost_basis",
                                        "short_transaction_cost",
                                        "short_margin",
                                        "short_today_amount",
                                        "short_amount",
                                        "short_cost_basis",
                                        "last_price",
                                        "datetime",
                                        "position_days",
                                        "profit_rate",
                                        "draw_down",
                                        "markup"};

// What a day starts from, at creation and at each roll: no lots of today, no
// transaction costs, no realized profit.
void start_day(py::handle self) {
  // Each side gets a new list, because Python lists are mutable and a shared one would mix the two
  // sides. Average open prices and the settlement price are left alone, so profit since opening
  // survives the roll.
  self.attr("_buy_today_holding_list") = py::list();
  self.attr("_sell_today_holding_list") = py::list();
  self.attr("_buy_transaction_cost") = py::float_(0.0);
  self.attr("_sell_transaction_cost") = py::float_(0.0);
  self.attr("_buy_realized_pnl") = py::float_(0.0);
  self.attr("_sell_realized_pnl") = py::float_(0.0);
}

// --- the class ----------------------------------------------------------

class Builder : public position_kit::figures {
 public:
  using figures::figures;

  // Through the package's update_invalid_nan, applied once here.
  template <typename G>
  void wrapped(const char* name, G&& g, const char* doc = nullptr) {
    // The wrapper itself becomes the property's getter. Other figures read this one through
    // self.attr, so they get the wrapped answer.
    put(name, modattr::get("update_invalid_nan")(getter(name, std::forward<G>(g))), doc);
  }
};

// Profit of a side against a reference price: the long side gains when the
// last price is above it, the short side when below.
py::object gain(py::handle self, const char* reference, bool long_side) {
  const double last = get(self, "last_price"), ref = get(self, reference);
  // With a last price of 3530, a reference of 3500, 2 lots and a multiplier of 10, the long side
  // shows +600 and the short side -600.
  const double diff = long_side ? last - ref : ref - last;
  return py::float_(diff * get(self, long_side ? "long_amount" : "short_amount") *
                    get(self, "contract_multiplier"));
}

py::object make_forward_book() {
  py::object base = modattr::get("BasePosition");
  pyclass::class_builder cls("ForwardBook", "zantrix.mod.stock.position_model.forward_book",
                             py::make_tuple(base));
  Builder p(cls);
  cls.put("__abandon_properties__", py::list());

  // The lambda holds its own reference to the base class, so the call does not depend on the
  // module global later on.
  cls.method_of("__init__", {"self", "order_book_id"}, [base](py::object self, py::object order_book_id) {
    base.attr("__init__")(self, order_book_id);
    self.attr("_buy_old_holding_list") = py::list();
    self.attr("_sell_old_holding_list") = py::list();
    // Makes today's lists, the costs and the realized profits. The old lists are made above
    // because start_day leaves them alone, as the daily roll needs.
    start_day(self);
    self.attr("_buy_avg_open_price") = py::float_(0.0);
    self.attr("_sell_avg_open_price") = py::float_(0.0);
    self.attr("_settle_price") = py::float_(0.0);
    self.attr("_is_settled") = py::bool_(false);
    self.attr("_is_trading") = py::bool_(false);
    // None stands for "no fill yet"; both booking paths test for exactly that.
    self.attr("_position_days") = py::none();
    self.attr("_max_profit_rate") = py::int_(0);
  });
  cls.method_of("__repr__", {"self"}, [](py::object self) {
    py::dict figures;
    for (const char* name : repr_figures) figures[name] = self.attr(name);
    return py::str("ForwardBook({})").format(figures);
  });
  cls.method_of("get_state", {"self"}, &get_state);
  cls.method_of("set_state", {"self", "state"}, &set_state);

  p.plain("type", [](py::object self) -> py::object {
    return modattr::get("DEFAULT_ACCOUNT_TYPE").attr("FUTURE").attr("name");
  });
  p.plain("long_margin_rate", [](py::object self) -> py::object {
    return environment().attr("broker").attr("get_margin_rate")(self.attr("_order_book_id"), "long");
  });
  p.plain("short_margin_rate", [](py::object self) -> py::object {
    return environment().attr("broker").attr("get_margin_rate")(self.attr("_order_book_id"), "short");
  });
  p.plain("underlying_symbol", [](py::object self) -> py::object {
    return environment().attr("get_instrument")(self.attr("_order_book_id")).attr("underlying_symbol");
  });
  p.field("symbol", "_order_book_id");
  p.wrapped("market_value", [](py::object self) -> py::object {
    // Net of the two sides, so it can be negative: 3 long and 1 short at 3500 with a multiplier of
    // 10 give 70,000, and the reverse gives -70,000.
    return py::float_((get(self, "long_amount") - get(self, "short_amount")) * get(self, "last_price") *
                      get(self, "contract_multiplier"));
  });
  p.wrapped("buy_market_value",
            [](py::object self) -> py::object { return py::float_(side_value(self, "long_amount")); });
  p.wrapped("sell_market_value",
            [](py::object self) -> py::object { return py::float_(side_value(self, "short_amount")); });
  p.plain("contract_multiplier", [](py::object self) -> py::object {
    return environment().attr("get_instrument")(self.attr("_order_book_id")).attr("contract_multiplier");
  });
  p.plain("open_orders", [](py::object self) -> py::object {
    return environment().attr("broker").attr("get_open_orders")(self.attr("order_book_id"));
  });
  // Measured from the average price of the lots held, which the roll resets to the settlement
  // price, so this is the gain since then. buy_pnl below uses the average open price, which the
  // roll does not touch.
  p.wrapped(
      "buy_holding_pnl", [](py::object self) { return gain(self, "buy_avg_holding_price", true); },
      "[float] 买方向当日持仓盈亏");
  p.wrapped(
      "sell_holding_pnl", [](py::object self) { return gain(self, "sell_avg_holding_price", false); },
      "[float] 卖方向当日持仓盈亏");
  p.field("buy_realized_pnl", "_buy_realized_pnl", "[float] 买方向平仓盈亏");
  p.field("sell_realized_pnl", "_sell_realized_pnl", "[float] 卖方向平仓盈亏");
  p.sum("holding_pnl", "buy_holding_pnl", "sell_holding_pnl", "[float] 当日持仓盈亏");
  p.sum("realized_pnl", "buy_realized_pnl", "sell_realized_pnl", "[float] 当日平仓盈亏");
  p.sum("buy_daily_pnl", "buy_holding_pnl", "buy_realized_pnl", "[float] 当日买方向盈亏");
  p.sum("sell_daily_pnl", "sell_holding_pnl", "sell_realized_pnl", "[float] 当日卖方向盈亏");
  // Built from other sums: each part is read through the instance, down to the two sides' gains
  // and realized profits.
  p.sum("daily_pnl", "holding_pnl", "realized_pnl", "[float] 当日盈亏");
  p.wrapped(
      "buy_pnl", [](py::object self) { return gain(self, "_buy_avg_open_price", true); },
      "[float] 买方向累计盈亏");
  p.wrapped(
      "sell_pnl", [](py::object self) { return gain(self, "_sell_avg_open_price", false); },
      "[float] 卖方向累计盈亏");
  p.sum("pnl", "buy_pnl", "sell_pnl", "[float] 累计盈亏");
  p.plain("position_days", [](py::object self) -> py::object {
    py::object first = self.attr("_position_days");
    // No fill yet gives 0 instead of subtracting None from a time.
    if (!truthy(first)) return py::int_(0);
    // The days part of a timedelta counts full 24-hour spans: 1 day and 20 hours gives 1.
    return (py::object(self.attr("datetime")) - first).attr("days");
  });
  p.plain("avg_price", [](py::object self) -> py::object {
    const double s = get(self, "short_cost_basis"), l = get(self, "long_cost_basis");
    // Averages only the sides that have an open price. With 3500 on one side and 0 on the other
    // the result is 3500; with 3500 and 3520 it is 3510. The quantities are not weighed in.
    const int count = (s != 0) + (l != 0);  // a NaN counts
    if (count == 0) return py::int_(0);
    return py::float_((s + l) / count);
  });
  // Profit and cost in money, both with the contract multiplier (the cost
  // figure itself is kept as the framework reads it).
  p.plain("profit_rate", [](py::object self) -> py::object {
    const double cost = number(cost_with(self, true));
    // No cost means nothing to divide by, and the rate is reported as the integer 0.
    if (cost == 0) return py::int_(0);
    return py::float_(get(self, "pnl") / cost);
  });
  p.plain("cost", [](py::object self) -> py::object { return cost_with(self, false); });
  p.sum("quantity", "long_amount", "short_amount");
  p.field("max_profit_rate", "_max_profit_rate");
  p.plain("draw_down", [](py::object self) -> py::object {
    // Compares growth factors, not rates: a rate of 0.10 against a high of 0.25 gives 1.10 / 1.25
    // - 1 = -0.12, shown as 0.12. Since the absolute value is taken, a rate above the recorded
    // high also shows as positive.
    return py::float_(std::fabs((get(self, "profit_rate") + 1) / (get(self, "_max_profit_rate") + 1) - 1));
  });
  // The first flag selects buying orders, the second closing ones; the four figures cover the four
  // combinations.
  p.plain("buy_open_order_quantity", [](py::object self) { return pending_orders(self, true, false); });
  p.plain("sell_open_order_quantity", [](py::object self) { return pending_orders(self, false, false); });
  p.plain("buy_close_order_quantity", [](py::object self) { return pending_orders(self, true, true); });
  p.plain("sell_close_order_quantity", [](py::object self) { return pending_orders(self, false, true); });
  p.plain("buy_old_quantity", [](py::object self) { return sum_quantity(self, "_buy_old_holding_list"); });
  p.plain("sell_old_quantity", [](py::object self) { return sum_quantity(self, "_sell_old_holding_list"); });
  p.plain("long_today_amount", [](py::object self) { return sum_quantity(self, "_buy_today_holding_list"); });
  p.plain("short_today_amount",
          [](py::object self) { return sum_quantity(self, "_sell_today_holding_list"); });
  // The base of most figures by side: the direct path does not read it, but book_fill does, and so
  // do gain and side_value.
  p.sum("long_amount", "buy_old_quantity", "long_today_amount");
  p.sum("short_amount", "sell_old_quantity", "short_today_amount");
  p.plain("closable_buy_quantity", [](py::object self) -> py::object {
    // Long lots are closed by selling, so the pending sell orders are taken off: 5 long with 2
    // waiting to be sold leaves 3.
    return self.attr("long_amount") - self.attr("sell_close_order_quantity");
  });
  p.plain("closable_sell_quantity", [](py::object self) -> py::object {
    return self.attr("short_amount") - self.attr("buy_close_order_quantity");
  });
  p.plain(
      "long_margin",
      [](py::object self) -> py::object {
        return py::float_(side_margin(self, "buy_holding_list", "_buy_holding_cost", "long_margin_rate"));
      },
      "[float] 买方向持仓保证金");
  p.plain(
      "short_margin",
      [](py::object self) -> py::object {
        return py::float_(side_margin(self, "sell_holding_list", "_sell_holding_cost", "short_margin_rate"));
      },
      "[float] 卖方向持仓保证金");
  p.sum("margin", "long_margin", "short_margin", "[float] 保证金");
  p.plain(
      "buy_avg_holding_price",
      [](py::object self) { return avg_holding_price(self, "long_amount", "_buy_holding_cost"); },
      "[float] 买方向持仓均价");
  p.plain(
      "sell_avg_holding_price",
      [](py::object self) { return avg_holding_price(self, "short_amount", "_sell_holding_cost"); },
      "[float] 卖方向持仓均价");
  // Reads the combined list figure, so old and today's lots both count. side_margin and
  // avg_holding_price fetch it by name.
  p.plain("_buy_holding_cost",
          [](py::object self) -> py::object { return py::float_(holding_cost(self, "buy_holding_list")); });
  p.plain("_sell_holding_cost",
          [](py::object self) -> py::object { return py::float_(holding_cost(self, "sell_holding_list")); });
  p.plain("buy_holding_list", [](py::object self) -> py::object {
    return holding_list(self, "_buy_old_holding_list", "_buy_today_holding_list");
  });
  p.plain("sell_holding_list", [](py::object self) -> py::object {
    return holding_list(self, "_sell_old_holding_list", "_sell_today_holding_list");
  });
  p.field("long_cost_basis", "_buy_avg_open_price");
  p.field("short_cost_basis", "_sell_avg_open_price");
  p.field("long_transaction_cost", "_buy_transaction_cost");
  p.field("short_transaction_cost", "_sell_transaction_cost");
  p.sum("transaction_cost", "_buy_transaction_cost", "_sell_transaction_cost");
  p.plain("prev_settle_price", [](py::object self) -> py::object {
    py::object env = environment();
    py::object instrument = env.attr("get_instrument")(self.attr("_order_book_id"));
    return env.attr("data_source").attr("get_pre_settle_price")(instrument, env.attr("calendar_dt"));
  });
  p.wrapped(
      "markup",
      [](py::object self) -> py::object {
        const double last = get(self, "last_price"), prev = get(self, "prev_settle_price");
        // From 3500 to 3535 is 0.01. With a previous price of 0, a division of doubles raises
        // nothing and gives an infinity or a NaN, which then goes through update_invalid_nan.
        return py::float_((last - prev) / prev);
      },
      "当日涨跌幅");

  cls.method_of("cal_close_today_amount", {"self", "trade_amount", "trade_side"},
                &position_kit::close_today_amount);
  cls.method_of("get_close_today_amount", {"self", "trade_side"},
                [](py::object self, py::object trade_side) -> py::object {
                  // The lots that the trade would close: a sell closes long ones, any other side
                  // short ones.
                  return self.attr(is_sell(trade_side) ? "long_today_amount" : "short_today_amount");
                });
  cls.method_of("apply_settlement", {"self"}, [](py::object self) {
    // The flag and the new settlement price must both be in place before profit_rate is read
    // below. last_price then answers with the settlement price, so the recorded high rests on it
    // and not on a board quote.
    self.attr("start_settlement")();
    self.attr("update_settle_price")();
    py::object highest = self.attr("_max_profit_rate");
    py::object rate = self.attr("profit_rate");
    // Stored unless the old high is strictly greater, so an equal rate is simply written again.
    if (!greater(highest, rate)) self.attr("_max_profit_rate") = rate;
  });
  cls.method_of("_init_position", {"self"}, [](py::object self) {
    // The roll uses the stored price, so update_settle_price has to have run for the day before
    // this.
    const double settle = get(self, "_settle_price");
    // Both sides are read before anything is written, since start_day at the end empties today's
    // lists.
    lots::Side buy = read_side(self, long_side), sell = read_side(self, short_side);
    lots::roll(buy, settle);
    lots::roll(sell, settle);
    // Only the old lists are written here; today's lots have been rolled into them, and start_day
    // then clears the originals.
    self.attr("_buy_old_holding_list") = lotlist::write(buy.old);
    self.attr("_sell_old_holding_list") = lotlist::write(sell.old);
    start_day(self);
  });
  cls.method_of(
      "_margin_of", {"self", "quantity", "price"},
      [](py::object self, py::object quantity, py::object price) -> py::object {
        py::object instrument =
            environment().attr("data_proxy").attr("instruments")(self.attr("order_book_id"));
        // book_fill reaches this through the instance. direct_open repeats the formula, so a
        // change here has to be made there too.
        return py::float_(number(quantity) * number(instrument.attr("contract_multiplier")) * number(price));
      });
  cls.method_of("apply_trade", {"self", "trade"}, &apply_trade);
  cls.method_of("_close_today_holding", {"self", "trade"}, [](py::object self, py::object trade) {
    return close_lots(self, trade, lots::Route::today_only);
  });
  cls.method_of("_close_today_first", {"self", "trade"}, [](py::object self, py::object trade) {
    return close_lots(self, trade, lots::Route::today_first);
  });
  cls.method_of("_close_holding", {"self", "trade"}, [](py::object self, py::object trade) -> py::object {
    // The type decides the order: the two futures types take today's lots first, through a method
    // a subclass can replace, and the rest take old lots first.
    py::object instrument = environment().attr("get_instrument")(self.attr("_order_book_id"));
    py::object kind = instrument.attr("type");
    py::object types = modattr::get("INSTRUMENT_TYPE");
    if (kind.equal(types.attr("FUTURES").attr("value")) ||
        kind.equal(types.attr("BOND_FUTURES").attr("value")))
      return self.attr("_close_today_first")(trade);
    return close_lots(self, trade, lots::Route::old_first);
  });
  cls.method_of("_cal_realized_pnl", {"self", "cost_price", "trade_price", "side", "consumed_quantity"},
                &position_kit::realized_pnl);
  cls.method_of("update_settle_price", {"self"}, [](py::object self) {
    py::object env = environment();
    py::object instrument = env.attr("get_instrument")(self.attr("_order_book_id"));
    self.attr("_settle_price") =
        env.attr("data_source").attr("get_settle_price")(instrument, env.attr("calendar_dt"));
  });
  p.wrapped("last_price", [](py::object self) -> py::object {
    // While the flag is set, the board is not asked and every figure built on last_price stands on
    // the settlement price.
    if (truthy(self.attr("_is_settled"))) return self.attr("_settle_price");
    return environment().attr("price_board").attr("get_last_price")(self.attr("_order_book_id"));
  });
  p.plain("datetime", [](py::object self) -> py::object { return environment().attr("calendar_dt"); });
  cls.method_of("start_settlement", {"self"},
                [](py::object self) { self.attr("_is_settled") = py::bool_(true); });
  // Until this is called, prices and margins stay at the settlement price.
  cls.method_of("end_settlement", {"self"},
                [](py::object self) { self.attr("_is_settled") = py::bool_(false); });
  cls.method_of("init_position_state", {"self"}, [](py::object self) { self.attr("_init_position")(); });
  cls.method_of("update_trading_state", {"self"}, [](py::object self) {
    // Flips the flag and does not set it, so the result depends on the number of calls: two in a
    // row restore the earlier state.
    self.attr("_is_trading") = py::bool_(!truthy(self.attr("_is_trading")));
  });
  p.sum("totalamt", "long_amount", "short_amount");
  p.sum("todayamt", "long_today_amount", "short_today_amount");
  p.sum("closeablemat", "closable_buy_quantity", "closable_sell_quantity");
  p.plain("date", [](py::object self) -> py::object { return environment().attr("trading_dt"); });
  cls.method_of("output_json", {"self"}, [](py::object self) {
    // Both records are built in full before either is filtered, so their figures are read even for
    // a side without lots.
    py::dict records[] = {
        position_kit::display_record(self, "buy_pnl", "long_cost_basis", "long_amount", "long_margin",
                                     "FUTURE", "LONG", self.attr("markup")),
        position_kit::display_record(self, "sell_pnl", "short_cost_basis", "short_amount", "short_margin",
                                     "FUTURE", "SHORT", self.attr("markup"))};
    py::list out;
    // A side with no lots is left out, so the list holds none, one or two records, the long one
    // first.
    for (py::dict& r : records)
      if (py::object(r["pos_amount"]) > py::int_(0)) out.append(r);
    return out;
  });
  return cls.build();
}

}  // namespace

ZX_PYMODULE(forward_book, m) {
  py::options options;
  options.disable_function_signatures();
  // The bring calls name no target module, so it has to be set before them.
  modattr::bind(m);
  modattr::bring("qzquant.model.base_position", "BasePosition");
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "DEFAULT_ACCOUNT_TYPE");
  modattr::bring("zantrix.mod.stock.utils.const", "POSITION_EFFECT");
  modattr::bring("zantrix.mod.stock.model", "INSTRUMENT_TYPE");
  modattr::bring("zantrix.mod.stock.utils", "update_invalid_nan");
  // Needs BasePosition and update_invalid_nan, so it comes after the imports above.
  py::object cls = make_forward_book();
  // Texts for help() where the figures carry none of their own (the class
  // itself has none).
  docs::apply(cls, {
      {"__init__", "合约 order_book_id 的空期货持仓。"},
      {"get_state", "持仓的状态字典（多空各自的今仓、老仓持仓明细等），供框架持久化。"},
      {"set_state", "由状态字典 state 恢复持仓。"},
      {"type", "账户类型名 \"FUTURE\"。"},
      {"long_margin_rate", "券商给出的多头保证金率。"},
      {"short_margin_rate", "券商给出的空头保证金率。"},
      {"underlying_symbol", "合约的标的品种代码。"},
      {"symbol", "合约代码。"},
      {"contract_multiplier", "合约乘数：每手合约对应的标的数量。"},
      {"open_orders", "券商处本合约的未完成订单列表。"},
      {"quantity", "多空持仓手数之和。"},
      {"buy_open_order_quantity", "未成交的买入开仓委托手数。"},
      {"sell_open_order_quantity", "未成交的卖出开仓委托手数。"},
      {"buy_close_order_quantity", "未成交的买入平仓委托手数。"},
      {"sell_close_order_quantity", "未成交的卖出平仓委托手数。"},
      {"buy_old_quantity", "多头老仓手数。"},
      {"sell_old_quantity", "空头老仓手数。"},
      {"long_today_amount", "多头今仓手数。"},
      {"short_today_amount", "空头今仓手数。"},
      {"long_amount", "多头持仓手数（老仓 + 今仓）。"},
      {"short_amount", "空头持仓手数（老仓 + 今仓）。"},
      {"closable_buy_quantity", "可平的多头手数：多头持仓减去未成交的卖出平仓委托，可为负。"},
      {"closable_sell_quantity", "可平的空头手数：空头持仓减去未成交的买入平仓委托，可为负。"},
      {"buy_holding_list", "多头持仓明细 (价格, 手数) 的新列表：老仓在前，今仓在后。"},
      {"sell_holding_list", "空头持仓明细 (价格, 手数) 的新列表：老仓在前，今仓在后。"},
      {"prev_settle_price", "上一交易日的结算价。"},
      {"cal_close_today_amount", "方向为 trade_side、数量为 trade_amount 的平仓成交中平今的手数（先平老仓），不小于 0。"},
      {"get_close_today_amount", "方向为 trade_side 的平仓成交所平一方的今仓手数。"},
      {"apply_settlement", "结算：标记已结算，取当天结算价，更新最高收益率。"},
      {"apply_trade", "记入一笔成交 trade：开仓或平仓，返回该成交引起的现金变动（保证金与平仓盈亏）。"},
      {"update_settle_price", "取当天的结算价。"},
      {"last_price", "持仓的最新价。"},
      {"datetime", "运行的当前自然时间。"},
      {"start_settlement", "标记为已结算。"},
      {"end_settlement", "交易日开始前调用：取消已结算标记。"},
      {"init_position_state", "盘后调用：各方向持仓按结算价并为一笔老仓，当日盈亏重新计算。"},
      {"update_trading_state", "切换交易中标记。"},
      {"totalamt", "多空持仓手数之和。"},
      {"todayamt", "多空今仓手数之和。"},
      {"closeablemat", "多空可平手数之和。"},
      {"date", "运行的当前交易时间。"},
      {"output_json", "网页展示用的持仓记录（多空两条）。"},
  });
  // Armed once the help texts are in place, so that the class the guard takes as unchanged is the
  // finished one. Members should not be added after this, or fills would take the slower path
  // through book_fill.
  g_exact.arm(cls);
  m.attr("ForwardBook") = cls;
  m.doc() = "期货持仓 ForwardBook：多空两方向的持仓明细、保证金、平仓盈亏、结算与状态字典。";
}
