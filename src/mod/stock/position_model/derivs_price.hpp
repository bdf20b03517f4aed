// What both ways of computing the option position's figures share: the
// phase-dependent price and the refusal of a fill without a positive
// quantity.  The member path reads the position's fields through the
// instance (self.<name>); the direct path through its dict.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/lotlist.hpp"
#include "common/position_kit.hpp"

namespace zx::derivs {

namespace py = pybind11;

// A price is valid when it is not NaN.
inline bool valid(py::handle price) { return !std::isnan(lotlist::number(price)); }

// A fill of nothing has no commission per contract and books nothing, and a
// negative one would grow the lots it closes.
[[noreturn]] inline void refuse_quantity(py::handle code, py::handle quantity) {
  errors::raise(PyExc_ValueError, py::str("{}: 成交数量无效: {!r}").format(code, quantity));
}

// The current price: the phase decides where it comes from, the first flag
// set wins.  field(name) reads one of the position's fields.
template <class Field>
py::object last_price_of(py::handle env, py::handle instrument, Field&& field) {
  py::object source = fields::attr(env, ZX_NAME("data_source"));
  if (position_kit::truthy(field(ZX_NAME("_is_settled")))) {
    py::object stored = field(ZX_NAME("_settle_price"));
    if (valid(stored)) return stored;
    return source.attr("get_settle_price")(instrument, fields::attr(env, ZX_NAME("calendar_dt")));
  }
  PyObject* before_trading = nullptr;
  if (position_kit::truthy(field(ZX_NAME("_is_pre_before_trading"))))
    before_trading = ZX_NAME("_last_price");
  else if (position_kit::truthy(field(ZX_NAME("_is_before_trading"))))
    before_trading = ZX_NAME("_settle_price");
  if (before_trading) {
    py::object previous = source.attr("get_pre_trade_date")(fields::attr(env, ZX_NAME("calendar_dt")));
    py::object stored = field(before_trading);
    if (valid(stored)) return stored;
    // The first day of the calendar has no day before it, so no price.
    if (previous.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return source.attr("get_settle_price")(instrument, previous);
  }
  py::object stored = field(ZX_NAME("_last_price"));
  if (valid(stored)) return stored;
  return fields::attr(env, ZX_NAME("price_board")).attr("get_open_price")(field(ZX_NAME("_order_book_id")));
}

}  // namespace zx::derivs
