// The option position's lists written back by its direct booking.  A list
// that nothing but the instance holds is changed in place: no one can see
// the change, and the position ends as if a new list with the same lots had
// been put there (what the members do).  Any other list is replaced by a new
// one, so an outside holder keeps what it had.
#pragma once

#include <pybind11/pybind11.h>

#include "common/fields.hpp"
#include "core/lots/lots.hpp"

namespace zx::derivs {

namespace py = pybind11;

// A new history lot at the front of a side's history.  The history grows by
// one lot per opening fill for the life of the position; a new list on each
// open would copy all of it.
class history_front {
 public:
  // A history that is not a list is copied into a new one here, before
  // anything is written, as the members copy it.
  history_front(const fields::instance& o, PyObject* name, py::object lot);
  void write();
  // Takes back a write made in place (when a later write fails).
  void undo() noexcept;

 private:
  const fields::instance& o_;
  PyObject* name_;
  py::object lot_, fresh_;
  PyObject* changed_ = nullptr;
};

// Puts `after` under `name`, where the list there was read as `before` and
// `after` is `before` with one lot put at its front (an open) or with lots
// taken off its end, the last one left possibly smaller (a close).  In place
// when the list is held by the instance alone and still holds `before` in
// the form a write gives it ((float, int where whole) pairs); else a new list.
void write_lots(const fields::instance& o, PyObject* name, const lots::Lots& before, const lots::Lots& after);

}  // namespace zx::derivs
