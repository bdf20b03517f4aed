// A fill's figures as the market model's other modules read them (orders,
// tax deciders, positions).  While the fill is exactly a Trade whose class
// still has the trade module's own properties, each returns one field
// (transaction_cost: tax + commission), so the field is read directly, at
// its place where the trade holds it inline; any other fill (a subclass, a
// class with a replaced property, a stand-in) is read through its properties.
#pragma once

#include <pybind11/pybind11.h>

#include "common/fields.hpp"
#include "common/inline_attrs.hpp"
#include "common/records.hpp"

namespace zx::stock {

namespace py = pybind11;

// The figures read, each a property over one field.
enum trade_figure : int { book_id, trading_dt, price, quantity, commission, tax, side, figure_count };

class trade_fields {
 public:
  trade_fields() : places_(names(field_names), figure_count) {}

  // At the module's load: the Trade class of the trade module.
  void arm() {
    guard_.arm(py::module_::import("zantrix.mod.stock.trade").attr("Trade"),
               {"order_book_id", "trading_datetime", "last_price", "last_quantity", "commission", "tax",
                "transaction_cost", "side"});
  }

  // True while `trade` may be read through its fields.
  bool direct(py::handle trade) { return guard_.holds(trade); }

  // trade.<figure>, the field behind it read directly where direct() holds.
  py::object read(bool direct, py::handle trade, trade_figure f) {
    if (!direct) return fields::attr(trade, names(property_names)[f]);
    if (PyObject* v = places_.peek(trade.ptr(), f)) return py::reinterpret_borrow<py::object>(v);
    return fields::read(trade, places_.name(f));
  }

  // trade.transaction_cost.
  py::object transaction_cost(bool direct, py::handle trade) {
    if (!direct) return fields::attr(trade, ZX_NAME("transaction_cost"));
    return fields::steal(PyNumber_Add(read(true, trade, tax).ptr(), read(true, trade, commission).ptr()));
  }

 private:
  enum which { property_names, field_names };
  static PyObject* const* names(which w) {
    static PyObject* const properties[] = {
        fields::intern("order_book_id"), fields::intern("trading_datetime"), fields::intern("last_price"),
        fields::intern("last_quantity"), fields::intern("commission"),       fields::intern("tax"),
        fields::intern("side")};
    static PyObject* const own_fields[] = {fields::intern("_order_book_id"), fields::intern("_trading_dt"),
                                           fields::intern("_price"),         fields::intern("_amount"),
                                           fields::intern("_commission"),    fields::intern("_tax"),
                                           fields::intern("_side")};
    return w == property_names ? properties : own_fields;
  }

  records::member_guard guard_;
  inline_attrs::layout places_;
};

// One per module, armed at its load.
inline trade_fields& trades() {
  static trade_fields t;
  return t;
}

}  // namespace zx::stock
