// zantrix.mod.stock.position_model.derivs_book: DerivsBook, the option
// position, on the framework's BasePosition.
//
// State lives in the instance __dict__ under the field names the framework
// and its persistence know; the lot arithmetic is core/lots, shared with the
// futures position.  Figures read one another through the instance
// (self.attr), as methods of a Python class would, and every read asks the
// framework's services again: nothing is cached.  For the class itself,
// unchanged, the booking and the figures that read many others take the
// direct path (derivs_direct.hpp) with the same results.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/docs.hpp"
#include "common/errors.hpp"
#include "common/lotlist.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/position_kit.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "core/lots/day_pnl.hpp"
#include "core/lots/lots.hpp"
#include "core/lots/premium.hpp"
#include "core/time/civil.hpp"
#include "mod/stock/position_model/derivs_direct.hpp"
#include "mod/stock/position_model/derivs_price.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

using lotlist::number;

// --- framework access ---------------------------------------------------

using position_kit::environment;
using position_kit::get;
using position_kit::is_buy;
using position_kit::truthy;

// The record is looked up by code on each call, so nothing here holds an instrument that the
// environment may since have replaced.
py::object instrument_of(py::handle env, py::handle self) {
  return env.attr("get_instrument")(self.attr("_order_book_id"));
}

using derivs::valid;

// The flag is raised by start_settlement and lowered by end_settlement; by_phase and the
// cumulative profit of a side branch on it.
bool settled(py::handle self) { return truthy(self.attr("_is_settled")); }

// --- the two sides ------------------------------------------------------

struct SideFields {
  // Attribute names of one side, so that a rule is written once and run for long or short. The
  // first eight names are stored fields that booking, settlement or __init__ assign.
  const char* old_list;
  const char* today_list;
  const char* history_list;
  const char* transaction_cost;
  const char* realized_pnl;
  const char* realized_pnl_before_settle;
  const char* avg_open_price;
  const char* old_pnl;
  // From here on the names are properties, read through the instance and not assigned, including
  // the holding cost in spite of its leading underscore.
  const char* quantity;
  const char* holding_list;
  const char* holding_cost;
  const char* avg_holding_price;
  // This is the property that chooses by phase; the stored field behind it has the same name with
  // a leading underscore.
  const char* avg_holding_price_before_settle;
  const char* daily_pnl;
  // Tells the profit formulas which direction gains, since the names alone carry no sign.
  bool long_side;
};

// The initializer goes by position and nearly all members are plain strings, so two names in the
// wrong order would still compile and quietly book into the wrong field. Keep the order of
// SideFields.
constexpr SideFields buy_side{"_buy_old_holding_list",
                              "_buy_today_holding_list",
                              "_history_buy_holding_list",
                              "_buy_transaction_cost",
                              "_buy_realized_pnl",
                              "_buy_realized_pnl_before_settle",
                              "_buy_avg_open_price",
                              "_old_buy_pnl",
                              "buy_quantity",
                              "buy_holding_list",
                              "_buy_holding_cost",
                              "buy_avg_holding_price",
                              "buy_avg_holding_price_before_settle",
                              "buy_daily_pnl",
                              true};
// Mirrors buy_side entry by entry; a name added to the struct needs its counterpart here as well.
constexpr SideFields sell_side{"_sell_old_holding_list",
                               "_sell_today_holding_list",
                               "_history_sell_holding_list",
                               "_sell_transaction_cost",
                               "_sell_realized_pnl",
                               "_sell_realized_pnl_before_settle",
                               "_sell_avg_open_price",
                               "_old_sell_pnl",
                               "sell_quantity",
                               "sell_holding_list",
                               "_sell_holding_cost",
                               "sell_avg_holding_price",
                               "sell_avg_holding_price_before_settle",
                               "sell_daily_pnl",
                               false};

// A buying fill opens long lots and closes short ones; any other side counts
// as a sell.
const SideFields& opened_by(bool buying) { return buying ? buy_side : sell_side; }
// The opposite pairing to opened_by: a buying fill that closes takes lots from the short side, a
// selling one from the long side.
const SideFields& closed_by(bool buying) { return buying ? sell_side : buy_side; }

// Joins the old and today's lists of a side into one value that the lot arithmetic works on.
// Changes to it reach the position when lotlist::write_side stores them.
lots::Side read_side(py::handle self, const SideFields& s) {
  return lotlist::read_side(self, s.old_list, s.today_list);
}

// Lots at their own prices; a sum over no lots is the integer 0.
py::object holding_cost(py::handle self, const SideFields& s) {
  // Read through the property and not from the two stored lists, so a subclass that overrides the
  // holding list also changes its cost, and with it the margin.
  py::object all = self.attr(s.holding_list);
  if (py::len(all) == 0) return py::int_(0);
  return py::float_(lots::value(lotlist::read(all), get(self, "contract_multiplier")));
}

py::object avg_holding_price(py::handle self, const SideFields& s) {
  // The quantity is tested before the cost and the multiplier are read: a flat side answers with
  // the integer 0 and is not divided by a zero quantity.
  py::object held = self.attr(s.quantity);
  if (held.equal(py::int_(0))) return py::int_(0);
  const double cost = get(self, s.holding_cost);
  return py::float_(lots::avg_holding_price(cost, get(self, "contract_multiplier"), number(held)));
}

// The day's holding profit of a side against its basis: long lots gain when
// the price is above it, short lots when below.
py::object holding_pnl(py::handle self, const SideFields& s) {
  // The basis follows the phase. While the position is live it is the current average price; once
  // settled it is the one kept by record_holding_price, so rolling the lots does not change the
  // basis of the day just closed.
  const double last = get(self, "last_price"), basis = get(self, s.avg_holding_price_before_settle);
  const double quantity = get(self, s.quantity);
  return py::float_(lots::holding_pnl(s.long_side, last, basis, quantity, get(self, "contract_multiplier")));
}

// No side is passed on, so long and short holdings are valued by the same formula; the sign of a
// short appears only in the net market_value.
py::object side_market_value(py::handle self, const char* quantity) {
  const double q = get(self, quantity), last = get(self, "last_price");
  return py::float_(lots::market_value(q, last, get(self, "contract_multiplier")));
}

// --- prices -------------------------------------------------------------

py::object last_price(py::object self) {
  py::object env = environment();
  py::object instrument = instrument_of(env, self);
  // The pricing rule is shared, so it gets a reader for the position's attributes instead of the
  // position itself. The lambda borrows self, which outlives the call.
  return derivs::last_price_of(env, instrument, [&self](PyObject* name) { return fields::attr(self, name); });
}

// Compares whole days and ignores the time of day: a trading time of 14:55 on the expiry date
// matches an expiry stamped 00:00 that day. The test is equality, so the answer is false again on
// the day after.
bool is_expired(py::object self) {
  py::object env = environment();
  py::object expiry = instrument_of(env, self).attr("expiry_date");
  // The trading time is used, not the calendar time, so the answer follows the trading day the
  // environment reports.
  py::object now = env.attr("trading_dt");
  return civil::floor_days(pytime::to_ns(now)) == civil::floor_days(pytime::to_ns(expiry));
}

// --- booking ------------------------------------------------------------

// The fill's quantity, refused unless it is a positive number: a fill of
// nothing has no commission per contract and books nothing, and a negative
// one would grow the lots it closes.
double fill_quantity(py::handle self, py::handle trade) {
  py::object quantity = trade.attr("last_quantity");
  const double q = number(quantity);
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
  // for q <= 0 would let it through. The original object goes into the refusal, not the converted
  // number.
  if (!(q > 0)) derivs::refuse_quantity(self.attr("_order_book_id"), quantity);
  return q;
}

// Takes the fill's quantity out of the opposite side's lots and returns the profit realized. It
// changes the lot lists alone; adding the profit and the costs to the totals is left to book_fill.
py::object close_holding(py::object self, py::object trade) {
  // Checked again although book_by_members has done so, because this is also reachable as the
  // method _close_holding on its own.
  const double q = fill_quantity(self, trade);
  const bool buying = is_buy(trade.attr("side"));
  const SideFields& s = closed_by(buying);
  // The old lot first, then today's lots oldest first; what the lots cannot
  // cover is dropped.
  const lots::ClosePlan plan = lots::plan_close(read_side(self, s), lots::Route::old_first, q);
  // With no lots to take, the result stays 0.0 and neither the fill's price nor the multiplier is
  // read.
  double realized = 0.0;
  if (!plan.taken.empty())
    realized = plan.realized(number(trade.attr("last_price")), buying, get(self, "contract_multiplier"));
  // The lists are written after the profit has been worked out, so a failing read of the price or
  // the multiplier leaves the lots as they were.
  lotlist::write_side(self, s.old_list, s.today_list, plan.after);
  return py::float_(realized);
}

// Books a fill whose quantity q has already been checked, and returns the change in cash: negative
// when opening ties up premium, positive when closing lowers the margin. Fields are assigned step
// by step, so it has to run inside all_or_nothing.
py::object book_fill(py::object self, py::object trade, double q) {
  py::object env = environment();
  // Commission per contract, kept with the history lot: 8.0 paid on 4 contracts gives 2.0. The
  // division relies on q being above zero.
  const double avg_commission = number(trade.attr("commission")) / q;
  const bool buying = is_buy(trade.attr("side"));

  py::object position_effect = trade.attr("position_effect");
  if (position_effect.equal(position_kit::effect("OPEN"))) {
    const SideFields& s = opened_by(buying);
    py::object quantity = trade.attr("last_quantity"), price = trade.attr("last_price");
    const double p = number(price);
    // Must come before the new lot is stored. The quantity read here is the live sum over the
    // lots, and after the write below it would already contain this fill and count it twice in the
    // average.
    self.attr(s.avg_open_price) =
        py::float_(lots::average_open_price(get(self, s.avg_open_price), get(self, s.quantity), p, q));
    self.attr(s.transaction_cost) = self.attr(s.transaction_cost) + trade.attr("transaction_cost");
    // The old lots are left empty on purpose: opening changes today's list alone, and that is the
    // only part written back.
    lots::Side side{{}, lotlist::read(self.attr(s.today_list))};
    lots::open(side, {p, q});
    self.attr(s.today_list) = lotlist::write(side.today);
    // A new list is built with this fill in front, so history runs from newest to oldest. The
    // existing list is not changed in place, so whoever still holds it does not see the fill.
    py::list history;
    // Layout of a history lot: price, quantity, trading time, commission per contract.
    history.append(py::make_tuple(py::float_(p), lotlist::quantity(q), env.attr("trading_dt"),
                                  py::float_(avg_commission)));
    for (py::handle lot : self.attr(s.history_list)) history.append(lot);
    self.attr(s.history_list) = history;
    // Asked through the instance, so an overridden _margin_of takes effect. The sign does not
    // depend on the side: opening a short also ties up the premium and lowers cash.
    return py::float_(-1 * number(self.attr("_margin_of")(quantity, price)));
  }

  // Every other effect closes, the same way.
  const SideFields& s = closed_by(buying);
  // Has to be read before _close_holding removes lots, because margin is computed from the lots at
  // each read and the difference below needs the earlier value.
  py::object old_margin = self.attr("margin");
  self.attr(s.transaction_cost) = self.attr(s.transaction_cost) + trade.attr("transaction_cost");
  // Called as a member so that a subclass can replace how lots are consumed; its return value is
  // the profit added on the next line.
  py::object realized = self.attr("_close_holding")(trade);
  // Adds up the closes of the day. Settlement copies the total aside and then sets this field back
  // to zero.
  self.attr(s.realized_pnl) = py::object(self.attr(s.realized_pnl)) + realized;
  // The cash change is the drop in margin: from 5000 before to 3000 after, the result is 2000. The
  // realized profit is not part of it and stays in its own field.
  return old_margin - self.attr("margin");
}

// The fields book_fill and close_holding assign, for both sides. all_or_nothing is told of these
// alone, so a field newly written during booking must be added here, or a failed fill would leave
// it changed.
constexpr const char* booking_fields[] = {
    "_buy_today_holding_list", "_sell_today_holding_list",  "_buy_old_holding_list",
    "_sell_old_holding_list",  "_history_buy_holding_list", "_history_sell_holding_list",
    "_buy_avg_open_price",     "_sell_avg_open_price",      "_buy_transaction_cost",
    "_sell_transaction_cost",  "_buy_realized_pnl",         "_sell_realized_pnl",
};

// Through the members, all or nothing.
py::object book_by_members(py::handle self_, py::handle trade_) {
  // Takes handles so that its address can be passed to the direct path. The borrowed references
  // keep both objects alive while Python code runs during the booking.
  py::object self = py::reinterpret_borrow<py::object>(self_),
             trade = py::reinterpret_borrow<py::object>(trade_);
  // Done outside the all_or_nothing block: a refused quantity ends the call before a field has
  // been touched.
  const double q = fill_quantity(self, trade);
  return position_kit::all_or_nothing(self, booking_fields, [&] { return book_fill(self, trade, q); });
}

py::object apply_trade(py::object self, py::object trade) {
  // The direct path also receives book_by_members, so booking through the members stays within its
  // reach.
  if (derivs::exact(self)) return derivs::apply_trade(self, trade, &book_by_members);
  return book_by_members(self, trade);
}

// --- settlement ---------------------------------------------------------

constexpr const char* settlement_fields[] = {
    "_buy_realized_pnl_before_settle",
    "_sell_realized_pnl_before_settle",
    "_old_buy_pnl",
    "_old_sell_pnl",
    "_buy_old_holding_list",
    "_sell_old_holding_list",
    "_buy_today_holding_list",
    "_sell_today_holding_list",
    "_buy_realized_pnl",
    "_sell_realized_pnl",
};

// What the day adds to a side's cumulative profit: the day's profit as the
// position reports it or, where that is NaN for want of a price, the day
// measured at the price the lots roll at (never NaN).
double day_pnl(py::handle self, const SideFields& s, double reported, double roll_price) {
  // A reported figure is taken as it is, including zero or a loss; only NaN leads to the
  // computation below.
  if (!std::isnan(reported)) return reported;
  // Uses the realized profit copied aside at the start of settle, and the quantity still held by
  // the lots, so it must be called after that copy and before the lots are rolled.
  return lots::settled_day_pnl(reported, get(self, s.realized_pnl_before_settle), roll_price,
                               get(self, s.avg_holding_price_before_settle), get(self, s.quantity),
                               get(self, "contract_multiplier"), s.long_side);
}

// Closes the day in a fixed order: keep the realized profit, read the day's profit, find the roll
// price, add the day to the cumulative profit, roll the lots, clear the realized profit. Later
// steps destroy what earlier ones read, so the order must stay.
void settle(py::object self) {
  // Comes first because, while the settled flag is up, the daily profit read below takes its
  // realized part from this copy and would otherwise show the previous settlement's figure.
  for (const SideFields* s : {&buy_side, &sell_side})
    self.attr(s->realized_pnl_before_settle) = self.attr(s->realized_pnl);
  // Both sides are read while the lots are still unrolled, and kept in locals so that the changes
  // below cannot alter them.
  const double buy_reported = get(self, buy_side.daily_pnl);
  const double sell_reported = get(self, sell_side.daily_pnl);
  py::object env = environment();
  // The settlement price is asked by order_book_id for the current calendar time; NaN is how a
  // lacking price shows up here.
  double price = number(
      env.attr("data_proxy").attr("get_settle_price")(self.attr("order_book_id"), env.attr("calendar_dt")));
  // Without the day's settlement price the lots roll at the price the day was
  // measured at, so the next day goes on from where this one stopped; where
  // there is none either (NaN), they keep their own price (core/lots roll).
  // A lot is never priced at NaN.
  if (std::isnan(price)) price = get(self, "last_price");
  // Ties each side to its own reported figure, so the loop cannot mix the two.
  const std::pair<const SideFields*, double> days[] = {{&buy_side, buy_reported},
                                                       {&sell_side, sell_reported}};
  // Carries the day into the cumulative profit: an old value of 120 and a reported day of 30
  // become 150. From then on the settled buy_pnl or sell_pnl returns the stored value without
  // adding the day again.
  for (const auto& [s, reported] : days)
    self.attr(s->old_pnl) =
        py::object(self.attr(s->old_pnl)) + py::float_(day_pnl(self, *s, reported, price));
  // Each side is read, rolled at the price found above and written back on its own. This waits
  // until both days are booked, because day_pnl still reads quantities and a basis that may come
  // from the lots.
  for (const SideFields* s : {&buy_side, &sell_side}) {
    lots::Side side = read_side(self, *s);
    lots::roll(side, price);
    lotlist::write_side(self, s->old_list, s->today_list, side);
  }
  // Last, so the next day starts from zero. The copy made at the top still holds the closed day's
  // figure, which the realized profit properties show while the position is settled.
  for (const SideFields* s : {&buy_side, &sell_side}) self.attr(s->realized_pnl) = py::float_(0.0);
}

// --- state --------------------------------------------------------------

// Keys 3 to 23 of the state dictionary, each its field without the leading
// underscore, with the kind of value it holds.
enum class Kind { value, lots, history };
// The kind decides how an entry is carried across: lots go through lotlist::copy, history through
// copy_history, and a plain value is handed over as it is.
struct StateKey {
  const char* name;
  Kind kind;
};
// One table drives both get_state and set_state, so the two cannot drift apart. A name added here
// is written to new states and also demanded from every state being restored, older ones included.
constexpr StateKey state_keys[] = {{"buy_old_holding_list", Kind::lots},
                                   {"sell_old_holding_list", Kind::lots},
                                   {"buy_today_holding_list", Kind::lots},
                                   {"sell_today_holding_list", Kind::lots},
                                   {"buy_avg_open_price", Kind::value},
                                   {"sell_avg_open_price", Kind::value},
                                   {"buy_transaction_cost", Kind::value},
                                   {"sell_transaction_cost", Kind::value},
                                   {"history_buy_holding_list", Kind::history},
                                   {"history_sell_holding_list", Kind::history},
                                   {"is_settled", Kind::value},
                                   {"is_pre_before_trading", Kind::value},
                                   {"is_before_trading", Kind::value},
                                   {"buy_realized_pnl_before_settle", Kind::value},
                                   {"sell_realized_pnl_before_settle", Kind::value},
                                   {"buy_realized_pnl", Kind::value},
                                   {"sell_realized_pnl", Kind::value},
                                   {"buy_avg_holding_price_before_settle", Kind::value},
                                   {"sell_avg_holding_price_before_settle", Kind::value},
                                   {"old_buy_pnl", Kind::value},
                                   {"old_sell_pnl", Kind::value}};

// Turns "buy_realized_pnl" into "_buy_realized_pnl". It returns a temporary string, so a caller
// taking c_str() must use it within the same expression or store the string first.
std::string field_of(const char* key) { return std::string("_") + key; }

// History lots are only kept and handed back: copied, each as a tuple.
py::list copy_history(py::handle list) {
  // A lot that is already a tuple is reused, which does no harm because tuples cannot change; one
  // that came back as a list, as after a trip through JSON, is turned into a tuple.
  py::list out;
  for (py::handle lot : list) out.append(py::tuple(py::reinterpret_borrow<py::object>(lot)));
  return out;
}

// Builds a new dictionary on each call: the code and the last price first, then the entries of
// state_keys in table order.
py::dict get_state(py::object self) {
  py::dict state;
  state["order_book_id"] = self.attr("_order_book_id");
  // This is the property, so the state records the price of the current phase. set_state puts it
  // into the stored field _last_price.
  state["last_price"] = self.attr("last_price");
  for (const StateKey& key : state_keys) {
    py::object value = self.attr(field_of(key.name).c_str());
    // Copies: a persisted state must not move with the position, nor the
    // position with what the caller does to the state.
    if (key.kind == Kind::lots) value = lotlist::copy(value);
    // Needed apart from the lots case because history lots have four parts and are not run through
    // the lot arithmetic.
    if (key.kind == Kind::history) value = copy_history(value);
    state[key.name] = value;
  }
  return state;
}

// Everything is looked up, checked and copied before anything is assigned,
// so a state that is refused leaves the position as it was.
void set_state(py::object self, py::object state) {
  // The code in the state is checked and not taken over: _order_book_id is not among the fields
  // assigned below.
  position_kit::check_state_code(self, state);
  // A staging list: each new value waits here under its field name until the last one has been
  // found and copied.
  std::vector<std::pair<std::string, py::object>> values;
  // Handled by itself because state_keys does not contain the last price.
  values.emplace_back("_last_price", state[py::str("last_price")]);
  for (const StateKey& key : state_keys) {
    // A key absent from the dictionary raises here, while the position is still untouched.
    py::object value = state[py::str(key.name)];
    if (key.kind == Kind::lots) value = lotlist::copy(value);
    if (key.kind == Kind::history) value = copy_history(value);
    values.emplace_back(field_of(key.name), value);
  }
  // The only loop that changes the position. The field names are owned by the vector, so the
  // pointers passed to attr stay valid.
  for (auto& [field, value] : values) self.attr(field.c_str()) = value;
}

// --- display records ----------------------------------------------------

py::list output_json(py::object self) {
  // Read once and shared, so both records show the same ratio and the price services are asked for
  // it a single time.
  py::object markup = self.attr("markup");
  // One record for the long side and one for the short, built from property names, so overridden
  // figures appear in the display too.
  py::dict records[] = {position_kit::display_record(self, "buy_pnl", "buy_avg_open_price", "buy_quantity",
                                                     "buy_margin", "OPTION", "LONG", markup),
                        position_kit::display_record(self, "sell_pnl", "sell_avg_open_price", "sell_quantity",
                                                     "sell_margin", "OPTION", "SHORT", markup)};
  py::list out;
  // A side without holdings is left out, so a flat position yields an empty list and one held both
  // ways yields two records, long first.
  for (py::dict& r : records)
    if (!py::object(r["pos_amount"]).equal(py::int_(0))) out.append(r);
  return out;
}

// --- the class ----------------------------------------------------------

class Builder : public position_kit::figures {
 public:
  // Keeps a reference to the class builder, so it must not outlive it; make_derivs_book holds both
  // in the same scope.
  explicit Builder(pyclass::class_builder& cls) : figures(cls), cls_(cls) {}

  // A field of the instrument record.
  void instrument_field(const char* name) {
    // The name is captured as a bare pointer and used at each read, long after definition. Pass
    // string literals, or other text that lives as long as the class.
    plain(name,
          [name](py::object self) -> py::object { return instrument_of(environment(), self).attr(name); });
  }
  // Settled: a field the settlement kept; otherwise the live figure.
  void by_phase(const char* name, const char* when_settled, const char* otherwise) {
    // The flag is tested at each read, so one property switches source as soon as start_settlement
    // or end_settlement is called.
    plain(name, [when_settled, otherwise](py::object self) -> py::object {
      return self.attr(settled(self) ? when_settled : otherwise);
    });
  }
  // Both sides: one property each, from one getter of the side.
  template <typename G>
  void sides(const char* buy_name, const char* sell_name, G g) {
    // Both properties get their own copy of the getter and differ just in the table they pass, so
    // a correction to the getter reaches both sides.
    plain(buy_name, [g](py::object self) -> py::object { return g(self, buy_side); });
    plain(sell_name, [g](py::object self) -> py::object { return g(self, sell_side); });
  }
  // A figure with a direct path: direct(self) for the class itself,
  // unchanged, member(self) otherwise.
  template <typename M, typename D>
  void either(const char* name, M member, D direct) {
    // The test is made at each read and not once at definition, since the same property is
    // inherited by subclasses, whose instances need the member path.
    plain(name, [member, direct](py::object self) -> py::object {
      if (derivs::exact(self)) return direct(self);
      return member(self);
    });
  }
  // The same for both sides: member(self, side), direct(self, buy).
  template <typename M, typename D>
  void either_sides(const char* buy_name, const char* sell_name, M member, D direct) {
    // Translates between two conventions: the member path takes a SideFields table, the direct
    // path a flag that is true for long.
    either(
        buy_name, [member](py::object self) -> py::object { return member(self, buy_side); },
        [direct](py::object self) -> py::object { return direct(self, true); });
    either(
        sell_name, [member](py::object self) -> py::object { return member(self, sell_side); },
        [direct](py::object self) -> py::object { return direct(self, false); });
  }
  // a + b through the instance, or direct(self).
  template <typename D>
  void sum_or(const char* name, const char* a, const char* b, D direct) {
    // The names are interned once at definition instead of at each read. The lambda holds the
    // references, which keeps the raw pointers it passes on valid.
    py::object ia = py::reinterpret_steal<py::object>(fields::intern(a));
    py::object ib = py::reinterpret_steal<py::object>(fields::intern(b));
    either(
        name, [ia, ib](py::object self) { return position_kit::sum_of(self, ia.ptr(), ib.ptr()); }, direct);
  }
  // A method of self alone (a C-API callable).
  template <typename F>
  void method(const char* name, F&& f) {
    // The callable is moved into the body, which the finished class then owns. The argument array
    // holds borrowed references, so self is wrapped before use.
    fastfn::boxed_body body = [f = std::forward<F>(f)](PyObject* const* a) -> py::object {
      // A callable without a result must still hand Python an object, so that case returns None;
      // other results are converted.
      if constexpr (std::is_void_v<decltype(f(py::reinterpret_borrow<py::object>(a[0])))>) {
        f(py::reinterpret_borrow<py::object>(a[0]));
        return py::none();
      } else {
        return fastfn::detail::to_py(f(py::reinterpret_borrow<py::object>(a[0])));
      }
    };
    cls_.put(name, fastfn::function_boxed(cls_.meta(name), {"self"}, std::move(body)));
  }
  // A method with more parameters: f(a) with a[0] = self.
  void method_args(const char* name, std::initializer_list<fastarg::param> params, fastfn::boxed_body body) {
    // The body indexes its arguments directly, so the parameter list must name at least as many as
    // it reads, in the same order.
    cls_.put(name, fastfn::function_boxed(cls_.meta(name), params, std::move(body)));
  }

 private:
  pyclass::class_builder& cls_;
};

// Registers the properties. They find one another by name when read, so a figure may rest on one
// defined further down, as the holding profit does on last_price.
void define_figures(Builder& p) {
  p.field("symbol", "_order_book_id");
  // Read from the framework's enumeration at access time and the same for each position, which is
  // why self goes unused.
  p.plain("type", [](py::object) -> py::object {
    return modattr::get("DEFAULT_ACCOUNT_TYPE").attr("OPTION").attr("name");
  });
  p.instrument_field("option_type");
  p.plain("datetime", [](py::object) -> py::object { return environment().attr("calendar_dt"); });
  p.instrument_field("contract_multiplier");
  p.instrument_field("strike_price");
  p.sum("transaction_cost", "_buy_transaction_cost", "_sell_transaction_cost");
  p.plain("open_orders", [](py::object self) -> py::object {
    return environment().attr("broker").attr("get_open_orders")(self.attr("order_book_id"));
  });
  p.sides("buy_holding_list", "sell_holding_list", [](py::object self, const SideFields& s) -> py::object {
    return position_kit::holding_list(self, s.old_list, s.today_list);
  });
  // The base of the chain: average price and margin both start from this cost.
  p.either_sides("_buy_holding_cost", "_sell_holding_cost", holding_cost, &derivs::holding_cost);
  // The margin of a side is its holding cost under another name. It rests on the lots' own prices,
  // so a move in the last price alone leaves it unchanged until settlement rolls the lots.
  p.field("buy_margin", "_buy_holding_cost");
  p.field("sell_margin", "_sell_holding_cost");
  // Long and short margins are added without netting: a position held both ways ties up both.
  p.sum_or("margin", "buy_margin", "sell_margin", &derivs::margin);
  p.sides("buy_old_quantity", "sell_old_quantity",
          [](py::object self, const SideFields& s) { return position_kit::sum_quantity(self, s.old_list); });
  p.sides("buy_today_quantity", "sell_today_quantity", [](py::object self, const SideFields& s) {
    return position_kit::sum_quantity(self, s.today_list);
  });
  // Old plus today's lots, computed at each read; no separate count is stored that could fall out
  // of step with the lists.
  p.sum_or("buy_quantity", "buy_old_quantity", "buy_today_quantity",
           [](py::object self) { return derivs::quantity(self, true); });
  p.sum_or("sell_quantity", "sell_old_quantity", "sell_today_quantity",
           [](py::object self) { return derivs::quantity(self, false); });
  p.plain("buy_close_order_quantity",
          [](py::object self) { return position_kit::pending_orders(self, true, true); });
  p.plain("sell_close_order_quantity",
          [](py::object self) { return position_kit::pending_orders(self, false, true); });
  // Long lots are closed by selling, hence the crossed names: 10 held with 3 waiting in selling
  // close orders leaves 7.
  p.plain("closable_buy_quantity", [](py::object self) -> py::object {
    return self.attr("buy_quantity") - self.attr("sell_close_order_quantity");
  });
  // The same for the short side, which is closed by buying, so the pending buying closes are taken
  // off.
  p.plain("closable_sell_quantity", [](py::object self) -> py::object {
    return self.attr("sell_quantity") - self.attr("buy_close_order_quantity");
  });
  p.either_sides("buy_avg_holding_price", "sell_avg_holding_price", avg_holding_price,
                 &derivs::avg_holding_price);

  // Profit and loss.
  p.by_phase("buy_realized_pnl", "_buy_realized_pnl_before_settle", "_buy_realized_pnl");
  p.by_phase("sell_realized_pnl", "_sell_realized_pnl_before_settle", "_sell_realized_pnl");
  p.either(
      "realtime_daily_pnl",
      [](py::object self) -> py::object {
        // Unlike the daily profit of each side, this uses the live averages and the live realized
        // fields in both phases, and does not switch to the values kept at settlement.
        const double last = get(self, "last_price");
        lots::DaySide buy, sell;
        buy.avg_holding_price = get(self, "buy_avg_holding_price");
        buy.quantity = get(self, "buy_quantity");
        const double m = get(self, "contract_multiplier");
        sell.avg_holding_price = get(self, "sell_avg_holding_price");
        sell.quantity = get(self, "sell_quantity");
        buy.realized = get(self, "_buy_realized_pnl");
        sell.realized = get(self, "_sell_realized_pnl");
        return py::float_(lots::realtime_daily_pnl(last, buy, sell, m));
      },
      &derivs::realtime_daily_pnl);
  // Before settlement this equals the live average; afterwards it is the recorded one, which the
  // roll no longer affects.
  p.by_phase("buy_avg_holding_price_before_settle", "_buy_avg_holding_price_before_settle",
             "buy_avg_holding_price");
  p.by_phase("sell_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle",
             "sell_avg_holding_price");
  p.either_sides("buy_holding_pnl", "sell_holding_pnl", holding_pnl, &derivs::holding_pnl);
  // Both parts choose by phase on their own, so the sum stays about the same day before and after
  // the lots roll.
  p.sum_or("buy_daily_pnl", "buy_holding_pnl", "buy_realized_pnl",
           [](py::object self) { return derivs::daily_pnl(self, true); });
  p.sum_or("sell_daily_pnl", "sell_holding_pnl", "sell_realized_pnl",
           [](py::object self) { return derivs::daily_pnl(self, false); });
  p.either_sides(
      "buy_pnl", "sell_pnl",
      [](py::object self, const SideFields& s) -> py::object {
        // Once settled, the stored total already contains the day, so it is returned alone. With
        // 120 carried and 30 made today, the live figure is 150, and after settlement the stored
        // 150 is not raised to 180.
        py::object old = self.attr(s.old_pnl);
        if (settled(self)) return old;
        return old + self.attr(s.daily_pnl);
      },
      &derivs::side_pnl);
  p.sum_or("pnl", "buy_pnl", "sell_pnl", &derivs::pnl);

  // Values and prices.
  p.field("buy_avg_open_price", "_buy_avg_open_price");
  p.field("sell_avg_open_price", "_sell_avg_open_price");
  p.either(
      "market_value",
      [](py::object self) -> py::object {
        // Both quantities are passed on separately because they count with opposite signs in the
        // net value.
        const double buy = get(self, "buy_quantity"), sell = get(self, "sell_quantity");
        const double last = get(self, "last_price");
        return py::float_(lots::net_market_value(buy, sell, last, get(self, "contract_multiplier")));
      },
      &derivs::market_value);
  p.either_sides(
      "buy_market_value", "sell_market_value",
      [](py::object self, const SideFields& s) { return side_market_value(self, s.quantity); },
      &derivs::side_market_value);
  p.plain("last_price", &last_price);
  // Asked for the current calendar time at each read, so the value moves on with the day without
  // being stored.
  p.plain("prev_settle_price", [](py::object self) -> py::object {
    py::object env = environment();
    return env.attr("data_source")
        .attr("get_pre_settle_price")(instrument_of(env, self), env.attr("calendar_dt"));
  });
  // A previous settlement price of 0 gives no ratio: NaN, not an error
  // (display records read it first and must still come).
  p.plain("markup", [](py::object self) -> py::object {
    // A ratio and not a percentage: 0.055 against a previous 0.05 gives 0.1. A NaN in either price
    // passes through the division and comes out as NaN.
    const double last = get(self, "last_price"), prev = get(self, "prev_settle_price");
    if (prev == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return py::float_((last - prev) / prev);
  });
}

// Makes a method that sets one flag to a fixed value. Calling it twice is harmless, and nothing
// checks that a start came before its end.
void define_flag(Builder& p, const char* name, const char* field, bool value) {
  p.method(name, [field, value](py::object self) { self.attr(field) = py::bool_(value); });
}

void define_operations(Builder& p) {
  p.method("is_expired", &is_expired);
  p.method_args("cal_close_today_amount", {"self", "trade_amount", "trade_side"}, [](PyObject* const* a) {
    return position_kit::close_today_amount(a[0], py::reinterpret_borrow<py::object>(a[1]), a[2]);
  });
  // Options tie up their full premium: no margin rate.
  p.method_args("_margin_of", {"self", "quantity", "price"}, [](PyObject* const* a) -> py::object {
    // Called by book_fill for an opening fill. The quantity and price are those of the fill, so
    // the result does not depend on lots already held.
    const double quantity = number(a[1]);
    return py::float_(lots::premium(quantity, get(a[0], "contract_multiplier"), number(a[2])));
  });
  // Raising this flag moves the phase-dependent figures to their kept values at once, whether or
  // not apply_settlement has run yet.
  define_flag(p, "start_settlement", "_is_settled", true);
  define_flag(p, "end_settlement", "_is_settled", false);
  define_flag(p, "start_pre_before_trading", "_is_pre_before_trading", true);
  define_flag(p, "end_pre_before_trading", "_is_pre_before_trading", false);
  define_flag(p, "start_before_trading", "_is_before_trading", true);
  define_flag(p, "end_before_trading", "_is_before_trading", false);
  // Both sides are read before either is kept, so a failing read keeps neither.
  p.method("record_holding_price", [](py::object self) {
    // Must run before apply_settlement, because these are live averages and would afterwards
    // reflect the rolled lots. The stored pair is the basis the day's profit is measured against
    // while settled.
    py::object buy = self.attr("buy_avg_holding_price");
    py::object sell = self.attr("sell_avg_holding_price");
    self.attr("_buy_avg_holding_price_before_settle") = buy;
    self.attr("_sell_avg_holding_price_before_settle") = sell;
  });
  // Stored prices are never overwritten with NaN.
  p.method("update_last_price", [](py::object self) {
    // The price board is asked for the opening price; when that is not valid the earlier
    // _last_price stays in place.
    py::object price = environment().attr("price_board").attr("get_open_price")(self.attr("_order_book_id"));
    if (valid(price)) self.attr("_last_price") = price;
  });
  p.method("update_settle_price", [](py::object self) {
    py::object env = environment();
    // Kept in _settle_price, which __init__ sets to NaN, so that field stays NaN until a valid
    // price has arrived. The settle step asks for its price separately and does not read it.
    py::object price =
        env.attr("data_source").attr("get_settle_price")(instrument_of(env, self), env.attr("calendar_dt"));
    if (valid(price)) self.attr("_settle_price") = price;
  });
  p.method_args("_cal_realized_pnl", {"self", "cost_price", "trade_price", "side", "consumed_quantity"},
                [](PyObject* const* a) { return position_kit::realized_pnl(a[0], a[1], a[2], a[3], a[4]); });
  // Exposed as a method because book_fill calls it through the instance; that is where a subclass
  // can step in.
  p.method_args("_close_holding", {"self", "trade"}, [](PyObject* const* a) {
    return close_holding(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]));
  });
  p.method_args("apply_trade", {"self", "trade"}, [](PyObject* const* a) {
    return apply_trade(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]));
  });
  p.method("apply_settlement", [](py::object self) {
    if (derivs::exact(self)) return derivs::apply_settlement(self);
    // settlement_fields has to name what settle assigns. A failure halfway, such as in the price
    // lookup, must not leave one side's profit booked and the lots unrolled.
    position_kit::all_or_nothing(self, settlement_fields, [&] {
      settle(self);
      return py::object(py::none());
    });
  });
  // Leaves lots, margin and profits as they are, so calling it needs no rollback.
  p.method("apply_exercise", [](py::object) {});
  p.method("output_json", &output_json);
}

// Puts the class together: members first, then build, then the docs and derivs::arm on the
// finished type. The base class must already have been brought in through modattr.
py::object make_derivs_book() {
  py::object base = modattr::get("BasePosition");
  pyclass::class_builder cls("DerivsBook", "zantrix.mod.stock.position_model.derivs_book",
                             py::make_tuple(base));
  Builder p(cls);
  cls.put("__abandon_properties__", py::list());
  cls.put("__repr__", modattr::get("property_repr"));

  // The lambda holds its own reference to the base class, so it is still there whenever an
  // instance is created.
  p.method_args("__init__", {"self", "order_book_id"}, [base](PyObject* const* a) -> py::object {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object order_book_id = py::reinterpret_borrow<py::object>(a[1]);
    // Comes first so that the assignments below win over anything the base stores under the same
    // names.
    base.attr("__init__")(self, order_book_id);
    // A new list is made on each pass; sharing one object would let a change in place to one
    // side's lots show up in the other.
    for (const char* list : {"_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
                             "_sell_today_holding_list"})
      self.attr(list) = py::list();
    for (const char* figure :
         {"_buy_avg_open_price", "_sell_avg_open_price", "_buy_transaction_cost", "_sell_transaction_cost"})
      self.attr(figure) = py::float_(0.0);
    self.attr("_history_buy_holding_list") = py::list();
    self.attr("_history_sell_holding_list") = py::list();
    for (const char* flag : {"_is_settled", "_is_pre_before_trading", "_is_before_trading"})
      self.attr(flag) = py::bool_(false);
    // The NaN is read from the instance and is not defined in this class, so the base has to
    // supply it.
    self.attr("_settle_price") = self.attr("NaN");
    // A zero basis does not distort the first day: until settlement the before-settle average
    // comes from the live lots, not from this field.
    for (const char* figure :
         {"_buy_realized_pnl_before_settle", "_sell_realized_pnl_before_settle", "_buy_realized_pnl",
          "_sell_realized_pnl", "_buy_avg_holding_price_before_settle",
          "_sell_avg_holding_price_before_settle", "_old_buy_pnl", "_old_sell_pnl"})
      self.attr(figure) = py::float_(0.0);
    return py::none();
  });
  p.method("get_state", &get_state);
  p.method_args("set_state", {"self", "state"}, [](PyObject* const* a) -> py::object {
    set_state(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]));
    return py::none();
  });
  // Both calls must come before build, which makes the type out of what has been put into the
  // builder.
  define_figures(p);
  define_operations(p);
  py::object built = cls.build();
  docs::set(built, "期权持仓：多空两方向的持仓明细、权利金保证金、按交易阶段取价、到期判断与状态字典。");
  docs::apply(built, {
      {"__init__", "合约 order_book_id 的空期权持仓。"},
      {"get_state", "持仓的状态字典，供框架持久化。"},
      {"set_state", "由状态字典 state 恢复持仓。"},
      {"symbol", "合约代码。"},
      {"type", "账户类型名 \"OPTION\"。"},
      {"option_type", "期权类型（合约记录的 option_type）。"},
      {"datetime", "运行的当前自然时间。"},
      {"contract_multiplier", "合约乘数。"},
      {"strike_price", "行权价。"},
      {"transaction_cost", "交易费用（手续费与税费）合计。"},
      {"open_orders", "券商处本合约的未完成订单列表。"},
      {"buy_holding_list", "多头持仓明细的新列表：老仓在前，今仓在后。"},
      {"sell_holding_list", "空头持仓明细的新列表：老仓在前，今仓在后。"},
      {"buy_margin", "多头保证金（持仓按明细价格的权利金）。"},
      {"sell_margin", "空头保证金（持仓按明细价格的权利金）。"},
      {"margin", "保证金合计。"},
      {"buy_old_quantity", "多头老仓数量。"},
      {"sell_old_quantity", "空头老仓数量。"},
      {"buy_today_quantity", "多头今仓数量。"},
      {"sell_today_quantity", "空头今仓数量。"},
      {"buy_quantity", "多头持仓数量。"},
      {"sell_quantity", "空头持仓数量。"},
      {"buy_close_order_quantity", "未成交的买入平仓委托数量。"},
      {"sell_close_order_quantity", "未成交的卖出平仓委托数量。"},
      {"closable_buy_quantity", "可平的多头数量：多头持仓减去未成交的卖出平仓委托。"},
      {"closable_sell_quantity", "可平的空头数量：空头持仓减去未成交的买入平仓委托。"},
      {"buy_avg_holding_price", "多头持仓均价。"},
      {"sell_avg_holding_price", "空头持仓均价。"},
      {"buy_realized_pnl", "多头当日平仓盈亏。"},
      {"sell_realized_pnl", "空头当日平仓盈亏。"},
      {"realtime_daily_pnl", "按最新价计算的多空当日持仓盈亏。"},
      {"buy_avg_holding_price_before_settle", "当日多头持仓盈亏所依据的持仓均价（结算后为结算前保存的值）。"},
      {"sell_avg_holding_price_before_settle", "当日空头持仓盈亏所依据的持仓均价（结算后为结算前保存的值）。"},
      {"buy_holding_pnl", "多头当日持仓盈亏。"},
      {"sell_holding_pnl", "空头当日持仓盈亏。"},
      {"buy_daily_pnl", "多头当日盈亏：持仓盈亏 + 平仓盈亏。"},
      {"sell_daily_pnl", "空头当日盈亏：持仓盈亏 + 平仓盈亏。"},
      {"buy_pnl", "多头累计盈亏。"},
      {"sell_pnl", "空头累计盈亏。"},
      {"pnl", "累计盈亏。"},
      {"buy_avg_open_price", "多头累计开仓均价。"},
      {"sell_avg_open_price", "空头累计开仓均价。"},
      {"market_value", "净市值：多头为正，空头为负。"},
      {"buy_market_value", "多头市值。"},
      {"sell_market_value", "空头市值（正数）。"},
      {"last_price", "按当前交易阶段取的最新价。"},
      {"prev_settle_price", "上一交易日的结算价。"},
      {"markup", "当日涨跌幅（相对昨结算价的比例）。"},
      {"is_expired", "今天是否为合约的到期日。"},
      {"cal_close_today_amount", "方向为 trade_side、数量为 trade_amount 的平仓成交中平今的数量（先平老仓）。"},
      {"start_settlement", "标记为已结算。"},
      {"end_settlement", "取消已结算标记。"},
      {"start_pre_before_trading", "标记进入盘前准备阶段。"},
      {"end_pre_before_trading", "取消盘前准备阶段标记。"},
      {"start_before_trading", "标记进入盘前阶段。"},
      {"end_before_trading", "取消盘前阶段标记。"},
      {"record_holding_price", "结算前保存多空持仓均价。"},
      {"update_last_price", "当前 bar 的开盘价有效时保存为最新价。"},
      {"update_settle_price", "当天的结算价有效时保存。"},
      {"apply_trade", "记入一笔成交 trade：开仓或平仓，返回该成交引起的现金变动。"},
      {"apply_settlement", "结算：记下当日盈亏，把多空持仓并为老仓。"},
      {"apply_exercise", "行权：什么也不做。"},
      {"output_json", "网页展示用的持仓记录。"},
  });
  // The last step on the finished class, after the docs have been applied and before it is handed
  // out, so no instance exists yet when this runs.
  derivs::arm(built);
  return built;
}

}  // namespace

ZX_PYMODULE(derivs_book, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  // These imports must come before make_derivs_book, which fetches BasePosition and property_repr
  // while building the class; a missing one would make the import of this module fail.
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "DEFAULT_ACCOUNT_TYPE");
  modattr::bring("qzquant.model.base_position", "BasePosition");
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.utils.repr", "property_repr");
  modattr::bring("zantrix.mod.stock.utils.const", "POSITION_EFFECT");
  m.attr("DerivsBook") = make_derivs_book();
  m.doc() = "期权持仓 DerivsBook：成交记账、权利金保证金、按交易阶段取价、到期判断、结算与状态字典。";
}
