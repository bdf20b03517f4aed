#include "mod/stock/position_model/derivs_direct.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/modglobal.hpp"
#include "common/position_kit.hpp"
#include "common/pynum_fast.hpp"
#include "core/lots/lots.hpp"
#include "core/lots/premium.hpp"
#include "mod/stock/position_model/derivs_lists.hpp"
#include "mod/stock/position_model/derivs_price.hpp"

namespace zx::derivs {

namespace {

using lotlist::number;
using num = pynum::fast;

#define N(text) ZX_NAME(text)

// Holds while an object's class is exactly the armed class with the
// members its classes had when armed.  A change of a class (or of a base)
// gives it a new version tag; the members are then compared once with those
// kept at arm(): the same objects again (a replacement undone, as a test's
// monkeypatch does) and the new tag is taken, else it is remembered as a
// changed class, which goes through its members.
class exact_class {
 public:
  void arm(py::handle cls) {
    type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Kept for the life of the process (never released: a static).
    mro_ = Py_NewRef(type_->tp_mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro_);
    dicts_ = fields::steal(PyTuple_New(n)).release().ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* copy = PyDict_Copy(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro_, i))->tp_dict);
      if (!copy) throw py::error_already_set();
      PyTuple_SET_ITEM(dicts_, i, copy);
    }
    tag_ = current_tag();
  }
  bool holds(py::handle obj) {
    if (Py_TYPE(obj.ptr()) != type_) return false;
    const unsigned int tag = current_tag();
    if (tag == tag_) return tag != 0;
    if (tag == 0 || tag == changed_) return false;
    if (!same_members()) {
      changed_ = tag;
      return false;
    }
    tag_ = tag;
    return true;
  }

 private:
  unsigned int current_tag() const {
    if (!(type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
      _PyType_Lookup(type_, N("__init__"));  // assigns one
    return (type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type_->tp_version_tag : 0;
  }
  bool same_members() const {
    PyObject* mro = type_->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) != PyTuple_GET_SIZE(mro_)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      if (PyTuple_GET_ITEM(mro, i) != PyTuple_GET_ITEM(mro_, i)) return false;
      PyObject* now = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
      PyObject* then = PyTuple_GET_ITEM(dicts_, i);
      if (PyDict_Size(now) != PyDict_Size(then)) return false;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(then, &pos, &key, &value)) {
        PyObject* current = PyDict_GetItemWithError(now, key);
        if (current != value) {
          PyErr_Clear();
          return false;
        }
      }
    }
    return true;
  }

  PyTypeObject* type_ = nullptr;
  PyObject* mro_ = nullptr;    // the classes, in order
  PyObject* dicts_ = nullptr;  // a copy of each one's dict, in the same order
  unsigned int tag_ = 0, changed_ = 0;
};

exact_class g_exact;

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

const side_names& names_of(bool buy) {
  static const side_names b{N("_buy_old_holding_list"),
                            N("_buy_today_holding_list"),
                            N("_history_buy_holding_list"),
                            N("_buy_transaction_cost"),
                            N("_buy_realized_pnl"),
                            N("_buy_realized_pnl_before_settle"),
                            N("_buy_avg_open_price"),
                            N("_old_buy_pnl"),
                            N("_buy_avg_holding_price_before_settle")};
  static const side_names s{N("_sell_old_holding_list"),
                            N("_sell_today_holding_list"),
                            N("_history_sell_holding_list"),
                            N("_sell_transaction_cost"),
                            N("_sell_realized_pnl"),
                            N("_sell_realized_pnl_before_settle"),
                            N("_sell_avg_open_price"),
                            N("_old_sell_pnl"),
                            N("_sell_avg_holding_price_before_settle")};
  return buy ? b : s;
}

// A number of any kind as a double, as float() takes it.
double real(const num& n) { return n.native() ? n.as_double() : number(n.object()); }

// A summed lot quantity in the kind the quantity figures give it: an int
// when whole.
num quantity_of(double q) {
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
    if (!code_) code_ = o_.get(N("_order_book_id"));
    return code_;
  }
  py::handle instrument() {
    if (!instrument_) {
      py::handle e = env();
      instrument_ = fields::steal(PyObject_CallMethodOneArg(e.ptr(), N("get_instrument"), code().ptr()));
    }
    return instrument_;
  }
  double multiplier() {
    if (!has_multiplier_) {
      multiplier_ = number(fields::attr(instrument(), N("contract_multiplier")));
      has_multiplier_ = true;
    }
    return multiplier_;
  }
  bool settled() {
    if (settled_ < 0) settled_ = position_kit::truthy(o_.get(N("_is_settled"))) ? 1 : 0;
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
    return o_.get(settled() ? s.realized_pnl_before_settle : s.realized_pnl);
  }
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
    b.realized = number(o_.get(N("_buy_realized_pnl")));
    s.realized = number(o_.get(N("_sell_realized_pnl")));
    return lots::realtime_daily_pnl(l, b, s, m);
  }

 private:
  fields::instance o_;
  py::object env_, code_, instrument_;
  double multiplier_ = 0, last_ = 0;
  bool has_multiplier_ = false, has_last_ = false;
  int settled_ = -1;
  bool read_[2] = {false, false};
  lots::Side sides_[2];
};

// SIDE.BUY and POSITION_EFFECT.OPEN (borrowed).
py::handle side_buy() {
  static modattr::members<1> m(N("SIDE"), {"BUY"});
  return m.get()[0];
}
py::handle effect_open() {
  static modattr::members<1> m(N("POSITION_EFFECT"), {"OPEN"});
  return m.get()[0];
}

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
  const lots::Lots& before = v.side(buying).today;
  lots::Side opened{{}, before};
  lots::open(opened, {p, q});
  py::object dt = fields::attr(v.env(), N("trading_dt"));
  history_front history(o, s.history_list,
                        py::make_tuple(py::float_(p), lotlist::quantity(q), dt, py::float_(avg_commission)));
  // _margin_of(quantity, price): no margin rate for an option.
  const double cash = -1 * lots::premium(number(quantity), v.multiplier(), p);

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

py::object book_close(view& v, py::handle trade, double q, bool buying) {
  const side_names& s = names_of(!buying);  // a buying fill closes the short side
  const fields::instance& o = v.fields();
  const num old_margin = v.margin();
  py::object cost = add(o.get(s.transaction_cost), fields::attr(trade, N("transaction_cost")));
  // The old lot first, then today's lots oldest first; what the lots cannot
  // cover is dropped.
  const lots::ClosePlan plan = lots::plan_close(v.side(!buying), lots::Route::old_first, q);
  double realized = 0.0;
  if (!plan.taken.empty())
    realized = plan.realized(number(fields::attr(trade, N("last_price"))), buying, v.multiplier());
  py::object realized_total = add(o.get(s.realized_pnl), py::float_(realized));
  const num kept = v.holding_cost(buying), left = v.cost_of(plan.after);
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

py::object apply_trade(py::handle self, py::handle trade, py::object (*fallback)(py::handle, py::handle)) {
  view v(self);
  if (replaces_members(v.fields())) return fallback(self, trade);
  py::object quantity = fields::attr(trade, N("last_quantity"));
  const double q = number(quantity);
  if (!(q > 0)) refuse_quantity(v.code(), quantity);
  v.env();
  const double avg_commission = number(fields::attr(trade, N("commission"))) / q;
  const bool buying = fields::attr(trade, N("side")).equal(side_buy());
  if (fields::attr(trade, N("position_effect")).equal(effect_open()))
    return book_open(v, trade, q, buying, avg_commission);
  return book_close(v, trade, q, buying);
}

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
  const num b(v.side_pnl(true));
  return (b + num(v.side_pnl(false))).object();
}

py::object market_value(py::handle self) {
  view v(self);
  const double b = real(v.quantity(true)), s = real(v.quantity(false));
  return py::float_(lots::net_market_value(b, s, v.last(), v.multiplier()));
}

py::object side_market_value(py::handle self, bool buy) {
  view v(self);
  const double q = real(v.quantity(buy));
  return py::float_(lots::market_value(q, v.last(), v.multiplier()));
}

}  // namespace zx::derivs
