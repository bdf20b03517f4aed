// What the derivatives positions (futures and options) share on the Python
// side: the framework's services looked up at each use, lot-list figures,
// pending orders, the all-or-nothing guard of a booking, the state check and
// the display record.  Names taken from other modules (Environment, SIDE,
// POSITION_EFFECT) are read from the calling module (modattr).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"

namespace zx::position_kit {

namespace py = pybind11;

using modattr::environment;  // Environment.get_instance(), afresh
bool truthy(py::handle h);
bool is_buy(py::handle side);
bool is_sell(py::handle side);
py::object effect(const char* name);  // a POSITION_EFFECT member

// A figure of the position as a float.
double get(py::handle self, const char* name);

// self.<a> + self.<b> in Python's arithmetic (a figure of two others).
py::object sum_of(py::handle self, PyObject* a, PyObject* b);

// The summed quantity of one lot-list field (int when whole).
py::object sum_quantity(py::handle self, const char* field);
// A new list: the old lots, then today's.
py::list holding_list(py::handle self, const char* old_field, const char* today_field);

// Contracts waiting in the broker's open orders of the position
// (self.open_orders) of one order side: closing orders (CLOSE, CLOSE_TODAY)
// or opening ones (OPEN).  The sum starts at the integer 0.
py::object pending_orders(py::handle self, bool buy_orders, bool closing);

// Contracts of a closing fill that come from today's lots, old lots taken
// first; never below 0.
py::object close_today_amount(py::handle self, py::object trade_amount, py::handle trade_side);
// Profit of closing one lot part (the _cal_realized_pnl operation).
py::object realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price, py::handle side,
                        py::handle consumed_quantity);

// A state of another code is refused with a bare AssertionError, always (not
// an assert that can be switched off).
void check_state_code(py::handle self, py::handle state);

// The display record of one side, eleven keys in order.
py::dict display_record(py::handle self, const char* pnl, const char* avg_price, const char* amount,
                        const char* margin, const char* pos_type, const char* direction, py::handle markup);

// Instance fields saved before an operation and put back when it fails part
// way, so the operation books whole or not at all.
class saved_fields {
 public:
  template <std::size_t N>
  saved_fields(py::handle self, const char* const (&names)[N]) : dict_(self.attr("__dict__")) {
    for (const char* name : names) save(name);
  }
  void restore();

 private:
  void save(const char* name);
  py::dict dict_;
  std::vector<std::pair<py::str, py::object>> saved_;  // null: the field was absent
};

template <std::size_t N, typename F>
auto all_or_nothing(py::handle self, const char* const (&fields)[N], F&& step) {
  saved_fields saved(self, fields);
  try {
    return step();
  } catch (...) {
    saved.restore();
    throw;
  }
}

// Read-only properties of a position class, in definition order.
class figures {
 public:
  explicit figures(pyclass::class_builder& cls) : cls_(cls) {}

  // A figure computed by g(self) (any callable; a C-API property).
  template <typename G>
  void plain(const char* name, G&& g, const char* doc = nullptr) {
    fastfn::boxed_getter get = [g = std::forward<G>(g)](py::handle self) -> py::object {
      return g(py::reinterpret_borrow<py::object>(self));
    };
    cls_.put(name, fastfn::getter_boxed(cls_.meta(name, doc), std::move(get)));
  }
  // A field as it stands.
  void field(const char* name, const char* field, const char* doc = nullptr);
  // The sum of two figures, in Python's arithmetic (whole numbers stay int).
  void sum(const char* name, const char* a, const char* b, const char* doc = nullptr);

 protected:
  // The getter g(self) as a named C-API function (for a wrapper such as
  // update_invalid_nan to build its property on).
  template <typename G>
  py::object getter(const char* name, G&& g) {
    fastfn::boxed_body body = [g = std::forward<G>(g)](PyObject* const* a) -> py::object {
      return g(py::reinterpret_borrow<py::object>(a[0]));
    };
    return fastfn::function_boxed(cls_.meta(name), {"self"}, std::move(body));
  }
  void put(const char* name, py::object fget, const char* doc);

 private:
  pyclass::class_builder& cls_;
};

}  // namespace zx::position_kit
