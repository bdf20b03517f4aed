// One option position as its direct paths read it (derivs_direct.hpp):
// each field, lot list and framework service read at its first use, where
// the members would first read it, and kept for the rest of the call; the
// figures computed from them as the members compute them, kinds included
// (an int where the members give an int).
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/modglobal.hpp"
#include "common/position_kit.hpp"
#include "common/pynum_fast.hpp"
#include "core/lots/lots.hpp"
#include "core/lots/premium.hpp"
#include "mod/stock/position_model/derivs_price.hpp"

namespace zx::derivs {

namespace py = pybind11;
using lotlist::number;
using num = pynum::fast;

struct side_names {
  PyObject* old_list;
  PyObject* today_list;
  PyObject* history_list;
  PyObject* transaction_cost;
  PyObject* realized_pnl;
  PyObject* realized_pnl_before_settle;
  PyObject* avg_open_price;
  PyObject* old_pnl;
  PyObject* avg_holding_price_before_settle;
};

inline const side_names& names_of(bool buy) {
  static const side_names b{ZX_NAME("_buy_old_holding_list"),
                            ZX_NAME("_buy_today_holding_list"),
                            ZX_NAME("_history_buy_holding_list"),
                            ZX_NAME("_buy_transaction_cost"),
                            ZX_NAME("_buy_realized_pnl"),
                            ZX_NAME("_buy_realized_pnl_before_settle"),
                            ZX_NAME("_buy_avg_open_price"),
                            ZX_NAME("_old_buy_pnl"),
                            ZX_NAME("_buy_avg_holding_price_before_settle")};
  static const side_names s{ZX_NAME("_sell_old_holding_list"),
                            ZX_NAME("_sell_today_holding_list"),
                            ZX_NAME("_history_sell_holding_list"),
                            ZX_NAME("_sell_transaction_cost"),
                            ZX_NAME("_sell_realized_pnl"),
                            ZX_NAME("_sell_realized_pnl_before_settle"),
                            ZX_NAME("_sell_avg_open_price"),
                            ZX_NAME("_old_sell_pnl"),
                            ZX_NAME("_sell_avg_holding_price_before_settle")};
  return buy ? b : s;
}

// A number of any kind as a double, as float() takes it.
inline double real(const num& n) { return n.native() ? n.as_double() : number(n.object()); }

// A summed lot quantity in the kind the quantity figures give it: an int
// when whole.
inline num quantity_of(double q) {
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) <= static_cast<double>(num::kLimit))
    return num(static_cast<long>(q));
  return num(lotlist::quantity(q));
}

// One position for the length of one call: each field, list and service is
// read at its first use (where the members would first read it) and kept.
class view {
 public:
  explicit view(py::handle self) : o_(self) {}
  const fields::instance& fields() const noexcept { return o_; }

  py::handle env() {
    if (!env_) env_ = modattr::current_environment();
    return env_;
  }
  py::handle code() {
    if (!code_) code_ = o_.get(ZX_NAME("_order_book_id"));
    return code_;
  }
  py::handle instrument() {
    if (!instrument_) {
      py::handle e = env();
      instrument_ =
          fields::steal(PyObject_CallMethodOneArg(e.ptr(), ZX_NAME("get_instrument"), code().ptr()));
    }
    return instrument_;
  }
  double multiplier() {
    if (!has_multiplier_) {
      multiplier_ = number(fields::attr(instrument(), ZX_NAME("contract_multiplier")));
      has_multiplier_ = true;
    }
    return multiplier_;
  }
  bool settled() {
    if (settled_ < 0) settled_ = position_kit::truthy(o_.get(ZX_NAME("_is_settled"))) ? 1 : 0;
    return settled_ == 1;
  }
  const lots::Side& side(bool buy) {
    int i = buy ? 0 : 1;
    if (!read_[i]) {
      const side_names& s = names_of(buy);
      sides_[i] = {lotlist::read(o_.get(s.old_list)), lotlist::read(o_.get(s.today_list))};
      read_[i] = true;
    }
    return sides_[i];
  }
  double last() {
    if (!has_last_) {
      // The environment and the instrument record are asked first, as the
      // price asks them on every read.
      py::handle e = env(), i = instrument();
      const fields::instance& o = o_;
      last_ = number(last_price_of(e, i, [&o](PyObject* name) { return o.get(name); }));
      has_last_ = true;
    }
    return last_;
  }

  // --- figures, each as its member computes it ---
  num cost_of(const lots::Side& s) {
    if (s.old.empty() && s.today.empty()) return num(0L);  // a sum over no lots is the int 0
    return num::real(lots::value(s, multiplier()));
  }
  num holding_cost(bool buy) { return cost_of(side(buy)); }
  num margin() {
    const num b = holding_cost(true);
    return b + holding_cost(false);
  }
  num quantity(bool buy) {
    const lots::Side& s = side(buy);
    return quantity_of(lots::quantity(s.old)) + quantity_of(lots::quantity(s.today));
  }
  num avg_holding_price(bool buy) {
    const num held = quantity(buy);
    if (held == num(0L)) return num(0L);
    const double cost = real(holding_cost(buy));
    return num::real(lots::avg_holding_price(cost, multiplier(), real(held)));
  }
  // The basis the day's holding profit is measured against.
  num basis(bool buy) {
    if (settled()) return num(o_.get(names_of(buy).avg_holding_price_before_settle));
    return avg_holding_price(buy);
  }
  double holding_pnl(bool buy) {
    const double l = last(), b = real(basis(buy));
    const double q = real(quantity(buy));
    return lots::holding_pnl(buy, l, b, q, multiplier());
  }
  py::object realized(bool buy) {
    const side_names& s = names_of(buy);
    return o_.get(settled() && !realized_kept_ ? s.realized_pnl_before_settle : s.realized_pnl);
  }
  // From here on the figures read the before-settlement realized profit as
  // the live one: the settlement copies it first, then reads the day.
  void keep_realized() noexcept { realized_kept_ = true; }
  num daily_pnl(bool buy) {
    const num holding = num::real(holding_pnl(buy));
    return holding + num(realized(buy));
  }
  // The cumulative profit of a side: settled, the field itself.
  py::object side_pnl(bool buy) {
    py::object old = o_.get(names_of(buy).old_pnl);
    if (settled()) return old;
    return (num(old) + daily_pnl(buy)).object();
  }
  double realtime() {
    const double l = last();
    lots::DaySide b{real(avg_holding_price(true)), real(quantity(true)), 0};
    lots::DaySide s{real(avg_holding_price(false)), real(quantity(false)), 0};
    const double m = multiplier();
    b.realized = number(o_.get(ZX_NAME("_buy_realized_pnl")));
    s.realized = number(o_.get(ZX_NAME("_sell_realized_pnl")));
    return lots::realtime_daily_pnl(l, b, s, m);
  }

 private:
  fields::instance o_;
  py::object env_, code_, instrument_;
  double multiplier_ = 0, last_ = 0;
  bool has_multiplier_ = false, has_last_ = false;
  int settled_ = -1;
  bool realized_kept_ = false;
  bool read_[2] = {false, false};
  lots::Side sides_[2];
};

}  // namespace zx::derivs
