// The option position's direct paths.  While a position's class is
// DerivsBook itself, unchanged (no subclass, no member replaced or added),
// what its members do is known: a figure, a booking or the settlement reads
// the fields once (each lot list read once), asks each framework service
// once, computes with core/lots and, for a booking or the settlement, writes
// once at the end, so a failure part way changes nothing.  Any other class reads and books through its
// own members (derivs_book.cpp).  Results, kinds (int where the members
// give an int), state and errors are the members'.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::derivs {

namespace py = pybind11;

// Once, with the class as built.
void arm(py::handle cls);
// True when self's class is exactly the armed class, with its own members.
bool exact(py::handle self);

// apply_trade(trade), for an exact position.  `fallback` books through the
// members; it is taken where the instance itself replaces a member that
// booking calls.
py::object apply_trade(py::handle self, py::handle trade, py::object (*fallback)(py::handle, py::handle));

// apply_settlement(), for an exact position.
void apply_settlement(py::handle self);

// The figures, for an exact position; `buy` picks the side.
py::object quantity(py::handle self, bool buy);
py::object holding_cost(py::handle self, bool buy);
py::object margin(py::handle self);
py::object avg_holding_price(py::handle self, bool buy);
py::object realtime_daily_pnl(py::handle self);
py::object holding_pnl(py::handle self, bool buy);
py::object daily_pnl(py::handle self, bool buy);
py::object side_pnl(py::handle self, bool buy);
py::object pnl(py::handle self);
py::object market_value(py::handle self);
py::object side_market_value(py::handle self, bool buy);

}  // namespace zx::derivs
