// Holding-lot lists of the derivatives positions as Python sees them: lists
// of (price, quantity) tuples kept in the instance __dict__, read into the
// core lot arithmetic (core/lots) and written back as new lists.
#pragma once

#include <pybind11/pybind11.h>

#include "core/lots/lots.hpp"

namespace zx::lotlist {

namespace py = pybind11;

// A sequence of lots, each any two-element sequence (price, quantity); a lot
// of another length raises ValueError, a non-number TypeError.
lots::Lots read(py::handle list);
// A new list of (float price, quantity) tuples.
py::list write(const lots::Lots& lots);
// A normalised copy of a lot list taken from outside (a state dictionary):
// validated, and sharing nothing with the original.
py::list copy(py::handle list);

// A quantity in its Python kind: int when it is a whole number.
py::object quantity(double q);

// One side of a position, from and to its two list fields.
lots::Side read_side(py::handle self, const char* old_field, const char* today_field);
void write_side(py::handle self, const char* old_field, const char* today_field, const lots::Side& side);

// float(x) as Python would take it (int, float, numpy scalars, __float__).
double number(py::handle x);

}  // namespace zx::lotlist
