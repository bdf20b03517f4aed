/*
 * Books fills, settles the day and computes the figures of one option position by working on its
 * instance fields. Each entry point builds a view, which reads fields, lot lists and services on
 * demand and keeps them for that one call. A fill goes through apply_trade to book_open or
 * book_close, which work out lots, costs and cash first and store them at the end. Settlement
 * follows the same read, compute, write order for both sides. The view keeps the lots as first
 * read, and write_lots needs them to recognise the list it is about to change.
 */
#include "mod/stock/position_model/derivs_direct.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/modglobal.hpp"
#include "common/position_kit.hpp"
#include "common/pynum_fast.hpp"
#include "core/lots/day_pnl.hpp"
#include "core/lots/lots.hpp"
#include "core/lots/premium.hpp"
#include "mod/stock/position_model/derivs_guard.hpp"
#include "mod/stock/position_model/derivs_lists.hpp"
#include "mod/stock/position_model/derivs_price.hpp"
#include "mod/stock/position_model/derivs_view.hpp"

namespace zx::derivs {

namespace {

#define N(text) ZX_NAME(text)

exact_class g_exact;

// SIDE.BUY and POSITION_EFFECT.OPEN (borrowed).
py::handle side_buy() {
  static modattr::members<1> m(N("SIDE"), {"BUY"});
  return m.get()[0];
}
py::handle effect_open() {
  static modattr::members<1> m(N("POSITION_EFFECT"), {"OPEN"});
  return m.get()[0];
}

// Python's own addition, so the kind of the stored total follows from the operands.
py::object add(py::handle a, py::handle b) { return fields::steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object book_open(view& v, py::handle trade, double q, bool buying, double avg_commission) {
  const side_names& s = names_of(buying);
  const fields::instance& o = v.fields();
  py::object quantity = fields::attr(trade, N("last_quantity"));
  py::object price = fields::attr(trade, N("last_price"));
  const double p = number(price);
  const double average = number(o.get(s.avg_open_price));
  const double held = real(v.quantity(buying));
  const double avg = lots::average_open_price(average, held, p, q);
  py::object cost = add(o.get(s.transaction_cost), fields::attr(trade, N("transaction_cost")));
  // Stays the state before the fill: booking changes the copy below, not the view's lots.
  const lots::Lots& before = v.side(buying).today;
  lots::Side opened{{}, before};
  lots::open(opened, {p, q});
  py::object dt = fields::attr(v.env(), N("trading_dt"));
  // Built ahead of all writes, because the constructor already reads the history and may have to
  // copy it.
  history_front history(o, s.history_list,
                        py::make_tuple(py::float_(p), lotlist::quantity(q), dt, py::float_(avg_commission)));
  // _margin_of(quantity, price): no margin rate for an option.
  const double cash = -1 * lots::premium(number(quantity), v.multiplier(), p);

  // Both objects are created before the first write, so running out of memory here leaves the
  // position untouched.
  py::object average_after = py::float_(avg), cash_back = py::float_(cash);
  history.write();
  try {
    write_lots(o, s.today_list, before, opened.today);
  } catch (...) {
    history.undo();  // no memory for the lot: nothing booked
    throw;
  }
  o.set(s.avg_open_price, average_after);
  o.set(s.transaction_cost, cost);
  return cash_back;
}

// The cash returned is the drop in margin across both sides. With lots worth 500 long and 300
// short, a buying fill that closes the whole short side takes the margin from 800 to 500 and
// returns 300.
py::object book_close(view& v, py::handle trade, double q, bool buying) {
  const side_names& s = names_of(!buying);  // a buying fill closes the short side
  const fields::instance& o = v.fields();
  const num old_margin = v.margin();
  py::object cost = add(o.get(s.transaction_cost), fields::attr(trade, N("transaction_cost")));
  // The old lot first, then today's lots oldest first; what the lots cannot
  // cover is dropped.
  const lots::ClosePlan plan = lots::plan_close(v.side(!buying), lots::Route::old_first, q);
  // Stays zero when no lot was taken; the fill's price is then not read.
  double realized = 0.0;
  if (!plan.taken.empty())
    realized = plan.realized(number(fields::attr(trade, N("last_price"))), buying, v.multiplier());
  py::object realized_total = add(o.get(s.realized_pnl), py::float_(realized));
  const num kept = v.holding_cost(buying), left = v.cost_of(plan.after);
  // Buy side first in both cases, the order margin() adds them in.
  const num new_margin = buying ? kept + left : left + kept;
  py::object cash = (old_margin - new_margin).object();

  const lots::Side& before = v.side(!buying);
  write_lots(o, s.old_list, before.old, plan.after.old);
  write_lots(o, s.today_list, before.today, plan.after.today);
  o.set(s.transaction_cost, cost);
  o.set(s.realized_pnl, realized_total);
  return cash;
}

// Members that booking calls and an instance may replace for itself.
bool replaces_members(const fields::instance& o) {
  // An instance without a dict has nowhere to keep a replacement.
  PyObject* d = fields::dict_of(o.self().ptr());
  if (!d) return false;
  for (PyObject* name : {N("_margin_of"), N("_close_holding")}) {
    const int has = PyDict_Contains(d, name);
    if (has < 0) throw py::error_already_set();
    if (has) return true;
  }
  return false;
}

}  // namespace

void arm(py::handle cls) { g_exact.arm(cls); }
bool exact(py::handle self) { return g_exact.holds(self); }

// The choice of fallback comes before the fill is read, so a fill is booked by one path or the
// other. Any position effect other than OPEN is booked as a close.
py::object apply_trade(py::handle self, py::handle trade, py::object (*fallback)(py::handle, py::handle)) {
  view v(self);
  if (replaces_members(v.fields())) return fallback(self, trade);
  py::object quantity = fields::attr(trade, N("last_quantity"));
  const double q = number(quantity);
  // Written as a negation so that a NaN quantity is refused too.
  if (!(q > 0)) refuse_quantity(v.code(), quantity);
  // Called for its effect: the environment is fetched at this point and kept in the view for later
  // steps.
  v.env();
  // Commission per contract: 6 on a fill of 3 gives 2. The check above rules out division by zero.
  const double avg_commission = number(fields::attr(trade, N("commission"))) / q;
  const bool buying = fields::attr(trade, N("side")).equal(side_buy());
  if (fields::attr(trade, N("position_effect")).equal(effect_open()))
    return book_open(v, trade, q, buying, avg_commission);
  return book_close(v, trade, q, buying);
}

void apply_settlement(py::handle self) {
  view v(self);
  const fields::instance& o = v.fields();
  // Index 0 is the buy side and 1 the sell side in all the arrays below.
  const side_names* sides[2] = {&names_of(true), &names_of(false)};
  // The day's realized profit is kept as the settled day's; the day's
  // profit is read with it.
  const py::object realized[2] = {o.get(sides[0]->realized_pnl), o.get(sides[1]->realized_pnl)};
  // Must precede daily_pnl: on a position already flagged settled, the view would otherwise read
  // the before-settlement field, which is not updated until the final loop.
  v.keep_realized();
  const double reported[2] = {real(v.daily_pnl(true)), real(v.daily_pnl(false))};
  py::handle env = v.env();
  py::object day_price = fields::attr(env, N("data_proxy")).attr("get_settle_price");
  double price = number(day_price(v.code(), fields::attr(env, N("calendar_dt"))));
  // Without the day's settlement price the lots roll at the price the day
  // was measured at, so the next day goes on from where this one stopped.
  if (std::isnan(price)) price = v.last();
  py::object old_pnl[2];
  for (int i = 0; i < 2; ++i) {
    const bool buy = i == 0;
    const num old(o.get(sides[i]->old_pnl));
    double day = reported[i];
    // A NaN day must not reach the running profit, since every later sum would then be NaN as
    // well. The day is worked out again from the price chosen above.
    if (std::isnan(day)) {
      const double basis = real(v.basis(buy)), held = real(v.quantity(buy));
      day = lots::settled_day_pnl(day, number(realized[i]), price, basis, held, v.multiplier(), buy);
    }
    old_pnl[i] = (old + num::real(day)).object();
  }
  // Copies, so the view still holds the lots as they were read when the lists are written.
  lots::Side rolled[2] = {v.side(true), v.side(false)};
  for (lots::Side& side : rolled) lots::roll(side, price);

  // Writing starts here, once both sides are fully computed.
  for (int i = 0; i < 2; ++i) {
    const lots::Side& before = v.side(i == 0);
    write_lots(o, sides[i]->old_list, before.old, rolled[i].old);
    write_lots(o, sides[i]->today_list, before.today, rolled[i].today);
    o.set(sides[i]->realized_pnl_before_settle, realized[i]);
    o.set(sides[i]->old_pnl, old_pnl[i]);
    // The day's profit is now part of the old profit, so the live figure restarts at zero and is
    // not counted twice.
    o.set(sides[i]->realized_pnl, py::float_(0.0));
  }
}

// Each figure uses a fresh view, so nothing read here outlives the call. Those returned through
// object() keep the int or float kind they were computed in; the ones wrapped in py::float_ are
// always floats.
py::object quantity(py::handle self, bool buy) { return view(self).quantity(buy).object(); }
py::object holding_cost(py::handle self, bool buy) { return view(self).holding_cost(buy).object(); }
py::object margin(py::handle self) { return view(self).margin().object(); }
py::object avg_holding_price(py::handle self, bool buy) { return view(self).avg_holding_price(buy).object(); }
py::object realtime_daily_pnl(py::handle self) { return py::float_(view(self).realtime()); }
py::object holding_pnl(py::handle self, bool buy) { return py::float_(view(self).holding_pnl(buy)); }
py::object daily_pnl(py::handle self, bool buy) { return view(self).daily_pnl(buy).object(); }
py::object side_pnl(py::handle self, bool buy) { return view(self).side_pnl(buy); }

py::object pnl(py::handle self) {
  view v(self);
  // Computed in its own statement because C++ does not fix the order in which operands of + are
  // evaluated. The shared view lets the sell side reuse what was read here.
  const num b(v.side_pnl(true));
  return (b + num(v.side_pnl(false))).object();
}

py::object market_value(py::handle self) {
  view v(self);
  // Both quantities are read before the price, and the sell quantity is passed separately for the
  // core to net.
  const double b = real(v.quantity(true)), s = real(v.quantity(false));
  return py::float_(lots::net_market_value(b, s, v.last(), v.multiplier()));
}

py::object side_market_value(py::handle self, bool buy) {
  view v(self);
  const double q = real(v.quantity(buy));
  return py::float_(lots::market_value(q, v.last(), v.multiplier()));
}

}  // namespace zx::derivs
