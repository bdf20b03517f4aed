/*
 * Gives position classes their shared figures, order checks, booking guard and property helpers.
 * Most functions read attributes of the Python position at each call and keep nothing between
 * calls, so results follow the position's current state. Side and effect tests go through the
 * module's own SIDE and POSITION_EFFECT globals. Arithmetic on attributes stays in Python's number
 * protocol where a Python object is returned, and goes through native doubles for the realized
 * profit.
 */
#include "common/position_kit.hpp"

#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/modattr.hpp"
#include "core/lots/lots.hpp"

namespace zx::position_kit {

using lotlist::number;

// A __bool__ or __len__ that raises gives -1 here, which must become an exception rather than
// count as true.
bool truthy(py::handle h) {
  const int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_buy(py::handle side) { return side.equal(modattr::get("SIDE").attr("BUY")); }
bool is_sell(py::handle side) { return side.equal(modattr::get("SIDE").attr("SELL")); }
py::object effect(const char* name) { return modattr::get("POSITION_EFFECT").attr(name); }

double get(py::handle self, const char* name) { return number(self.attr(name)); }

py::object sum_of(py::handle self, PyObject* a, PyObject* b) {
  py::object x = fields::attr(self, a);
  return fields::steal(PyNumber_Add(x.ptr(), fields::attr(self, b).ptr()));
}

py::object sum_quantity(py::handle self, const char* field) {
  return lotlist::quantity(lots::quantity(lotlist::read(self.attr(field))));
}

// Only the list is new: it holds the same lot objects as the two fields, so changing a lot through
// it changes the position's lot.
py::list holding_list(py::handle self, const char* old_field, const char* today_field) {
  py::list out;
  for (const char* f : {old_field, today_field})
    for (py::handle lot : self.attr(f)) out.append(lot);
  return out;
}

// With buy_orders false and closing true, a sell CLOSE of 3 unfilled and a sell CLOSE_TODAY of 2
// give 5, while a sell OPEN or any buy order adds nothing.
py::object pending_orders(py::handle self, bool buy_orders, bool closing) {
  py::object total = py::int_(0);
  for (py::handle order : self.attr("open_orders")) {
    py::object side = order.attr("side");
    if (!(buy_orders ? is_buy(side) : is_sell(side))) continue;
    py::object flag = order.attr("offset_flag");
    const bool match = closing ? (flag.equal(effect("CLOSE")) || flag.equal(effect("CLOSE_TODAY")))
                               : flag.equal(effect("OPEN"));
    if (match) total = total + order.attr("unfilled_quantity");
  }
  return total;
}

// Reads the old quantity as it stands, so it has to run before the fill is taken off the old lots.
// Selling 5 against a buy_old_quantity of 3 gives 2 from today; against 8 the difference is -3 and
// the result is 0.
py::object close_today_amount(py::handle self, py::object trade_amount, py::handle trade_side) {
  // A selling fill closes long lots.
  py::object old = self.attr(is_sell(trade_side) ? "buy_old_quantity" : "sell_old_quantity");
  py::object today = trade_amount - old;
  if (today < py::int_(0)) return py::int_(0);
  return today;
}

py::object realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price, py::handle side,
                        py::handle consumed_quantity) {
  return py::float_(lots::realized_pnl(number(cost_price), number(trade_price), is_buy(side),
                                       number(consumed_quantity), get(self, "contract_multiplier")));
}

void check_state_code(py::handle self, py::handle state) {
  py::object code = state[py::str("order_book_id")];
  if (!code.equal(self.attr("_order_book_id"))) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

py::dict display_record(py::handle self, const char* pnl, const char* avg_price, const char* amount,
                        const char* margin, const char* pos_type, const char* direction, py::handle markup) {
  py::dict r;
  r["symbol_ty"] = "CUSTOM";
  r["asset_code"] = self.attr("order_book_id");
  r["profit_and_loss"] = self.attr(pnl);
  r["avg_price"] = self.attr(avg_price);
  r["close_price"] = self.attr("last_price");
  r["pos_amount"] = self.attr(amount);
  // Multiplied in Python, left to right: 2 contracts at 3500 with a multiplier of 10 give 70000.
  r["pos_value"] = self.attr(amount) * self.attr("last_price") * self.attr("contract_multiplier");
  r["pos_type"] = pos_type;
  r["pos_direction"] = direction;
  r["margin"] = self.attr(margin);
  r["markup"] = markup;
  return r;
}

// Keeps a reference to the value, not a copy. A guarded step must therefore bind new objects to
// its fields, since a list changed in place would stay changed after restore.
void saved_fields::save(const char* name) {
  py::str key(name);
  saved_.emplace_back(key, dict_.contains(key) ? py::object(dict_[key]) : py::object());
}

void saved_fields::restore() {
  for (auto& [key, value] : saved_) {
    // Null means the field was absent, so one the step added is deleted again. A field that held
    // None is a non-null object and is put back as None.
    if (value)
      dict_[key] = value;
    else if (dict_.contains(key))
      PyDict_DelItem(dict_.ptr(), key.ptr());
  }
}

void figures::field(const char* name, const char* field, const char* doc) { cls_.field(name, field, doc); }

void figures::sum(const char* name, const char* a, const char* b, const char* doc) {
  // The getter owns both interned names through its captures, so the raw pointers passed to sum_of
  // stay valid as long as the property lives.
  py::object ia = py::reinterpret_steal<py::object>(fields::intern(a));
  py::object ib = py::reinterpret_steal<py::object>(fields::intern(b));
  plain(
      name, [ia, ib](py::object self) -> py::object { return sum_of(self, ia.ptr(), ib.ptr()); }, doc);
}

void figures::put(const char* name, py::object fget, const char* doc) {
  cls_.put(name, pyclass::class_builder::make_property(fget, py::none(), doc));
}

}  // namespace zx::position_kit
