#include "mod/stock/position_model/derivs_lists.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "common/lotlist.hpp"

namespace zx::derivs {

namespace {

// [lot] + history, a new list (the history is only kept and handed back).
py::list prepended(py::handle lot, py::handle history) {
  py::list out;
  out.append(lot);
  for (py::handle h : history) out.append(h);
  return out;
}

// The list kept under `name` when nothing but the instance holds it (the
// dict's reference is the only one).  Else null.
PyObject* sole_list(const fields::instance& o, PyObject* name) {
  PyObject* d = fields::dict_of(o.self().ptr());
  if (!d) return nullptr;
  PyObject* v = PyDict_GetItemWithError(d, name);  // borrowed
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v && PyList_CheckExact(v) && Py_REFCNT(v) == 1 ? v : nullptr;
}

// `item` is `lot` as lotlist::write gives it: an exact (float, quantity)
// pair, the quantity an int where whole, else a float.  A NaN price never
// counts (a new NaN would not compare equal to the old one).
bool written(PyObject* item, const lots::Lot& lot) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
  PyObject* p = PyTuple_GET_ITEM(item, 0);
  PyObject* q = PyTuple_GET_ITEM(item, 1);
  if (!PyFloat_CheckExact(p) || PyFloat_AS_DOUBLE(p) != lot.price) return false;
  if (PyLong_CheckExact(q)) {
    constexpr long long limit = 1LL << 53;  // exact as a double, so read and written alike
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
    return !overflow && v >= -limit && v <= limit && static_cast<double>(v) == lot.quantity;
  }
  if (!PyFloat_CheckExact(q)) return false;
  const double d = PyFloat_AS_DOUBLE(q);
  const bool whole = std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18;
  return !whole && !std::isnan(d) && d == lot.quantity;
}

// The first n lots of `list` are `lots[0..n)` as written.
bool holds(PyObject* list, const lots::Lots& lots, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!written(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), lots[i])) return false;
  return true;
}

py::object lot_object(const lots::Lot& lot) {
  return py::make_tuple(py::float_(lot.price), lotlist::quantity(lot.quantity));
}

// Changes `list` (holding `before`) into `after` where the shape allows;
// false where it does not (nothing changed).
bool change_in_place(PyObject* list, const lots::Lots& before, const lots::Lots& after) {
  const std::size_t n = before.size(), m = after.size();
  if (static_cast<std::size_t>(PyList_GET_SIZE(list)) != n || !holds(list, before, n)) return false;
  if (m == n + 1) {  // an open: one lot at the front
    for (std::size_t i = 0; i < n; ++i)
      if (!(after[i + 1] == before[i])) return false;
    py::object lot = lot_object(after.front());
    if (PyList_Insert(list, 0, lot.ptr()) < 0) throw py::error_already_set();
    return true;
  }
  if (m > n) return false;
  // A close: lots off the end, the last kept one possibly smaller.
  for (std::size_t i = 0; i + 1 < m; ++i)
    if (!(after[i] == before[i])) return false;
  py::object rest;
  if (m > 0 && !(after[m - 1] == before[m - 1])) {
    if (after[m - 1].price != before[m - 1].price) return false;
    rest = lot_object(after[m - 1]);
  }
  if (m < n && PyList_SetSlice(list, static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(n), nullptr) < 0)
    throw py::error_already_set();
  // Replaces (and releases) the lot that was there; an index in range cannot fail.
  if (rest) PyList_SetItem(list, static_cast<Py_ssize_t>(m - 1), rest.release().ptr());
  return true;
}

}  // namespace

history_front::history_front(const fields::instance& o, PyObject* name, py::object lot)
    : o_(o), name_(name), lot_(std::move(lot)) {
  py::object now = o.get(name);
  if (!PyList_CheckExact(now.ptr())) fresh_ = prepended(lot_, now);
}

void history_front::write() {
  if (!fresh_) {
    if (PyObject* sole = sole_list(o_, name_)) {
      if (PyList_Insert(sole, 0, lot_.ptr()) < 0) throw py::error_already_set();
      changed_ = sole;
      return;
    }
    fresh_ = prepended(lot_, o_.get(name_));
  }
  o_.set(name_, fresh_);
}

void history_front::undo() noexcept {
  if (changed_) PySequence_DelItem(changed_, 0);
}

void write_lots(const fields::instance& o, PyObject* name, const lots::Lots& before,
                const lots::Lots& after) {
  if (PyObject* sole = sole_list(o, name))
    if (change_in_place(sole, before, after)) return;
  o.set(name, lotlist::write(after));
}

}  // namespace zx::derivs
