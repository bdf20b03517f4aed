/*
 * Turns Python sequences of lots into C++ values and back, checking them on the way in. Reads pass
 * both elements of a lot through number, so a bad one raises before a list is returned. Writes
 * build new lists and tuples.
 */
#include "common/lotlist.hpp"

#include <cmath>

#include "common/errors.hpp"

namespace zx::lotlist {

double number(py::handle x) {
  const double v = PyFloat_AsDouble(x.ptr());
  // -1.0 is also a valid result, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

namespace {

lots::Lot read_lot(py::handle item) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(item.ptr(), ""));
  if (!seq || PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
    PyErr_Clear();
    // Non-ASCII text goes through %s (the format itself must be ASCII).
    PyErr_Format(PyExc_ValueError, "%s%R", "持仓批次应为 (price, quantity) 二元组: ", item.ptr());
    throw py::error_already_set();
  }
  PyObject** parts = PySequence_Fast_ITEMS(seq.ptr());
  return {number(parts[0]), number(parts[1])};
}

}  // namespace

lots::Lots read(py::handle list) {
  lots::Lots out;
  for (py::handle item : list) out.push_back(read_lot(item));
  return out;
}

py::object quantity(double q) {
  // Below 9.0e18 the cast fits a long long: 300.0 becomes 300, while 0.5, NaN and infinity stay
  // float.
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) < 9.0e18)
    return py::int_(static_cast<long long>(q));
  return py::float_(q);
}

py::list write(const lots::Lots& lots) {
  py::list out(lots.size());
  for (std::size_t i = 0; i < lots.size(); ++i)
    out[i] = py::make_tuple(py::float_(lots[i].price), quantity(lots[i].quantity));
  return out;
}

py::list copy(py::handle list) { return write(read(list)); }

lots::Side read_side(py::handle self, const char* old_field, const char* today_field) {
  return {read(self.attr(old_field)), read(self.attr(today_field))};
}

void write_side(py::handle self, const char* old_field, const char* today_field, const lots::Side& side) {
  // Both lists are built before either attribute is set, so a failed conversion leaves both fields
  // as they were.
  py::list old = write(side.old), today = write(side.today);
  self.attr(old_field) = old;
  self.attr(today_field) = today;
}

}  // namespace zx::lotlist
