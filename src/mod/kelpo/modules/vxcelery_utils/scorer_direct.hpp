// The batch's direct way: all 38 measures of one benchmark pass computed in
// C++ from one reading of the value list and the benchmark tables
// (core/measures/batch.hpp), with no calculator called.  It is taken only
// where it cannot be told from calling them: every member the calculators
// reach is still the class's own (no override on a subclass, nothing put
// on the instance), the measure table holds the object's own calculators,
// all 38 keys are asked in their order with no black list and no memo, and
// the data are of the plain kinds (a list of (str, float) tuples in date
// order, dict tables holding floats).  Every case where a measure would fail
// or warn goes the general way, found before anything is changed; the day
// counts are asked as the calculators ask them, and the object is left as
// they leave it.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::scorer::direct {

namespace py = pybind11;

// Notes the class's own members (once, when the class is built).
void remember(py::handle cls);

// True when `chosen` (the batch's key list) and `black` allow the direct way.
bool all_keys(py::handle chosen, py::handle black);

// True when getWhiteMeasureList, asked with `white` and `black`, would run
// only the class's own code and give the 38 keys in their order: it and
// getAllMeaureList are still the class's own, both lists are empty lists or
// tuples, and the object's measure_list holds those keys.  Then the batch
// need not ask it.  Where the list holds other str objects of those texts
// (an object restored from a pickle), `chosen` is set to what the call
// would give, a new list of them; where it holds the very objects of
// key_list(), `chosen` is left null, to be made by key_list() if needed.
bool default_keys(py::handle self, py::handle white, py::handle black, py::object& chosen);
// A new list of the 38 keys in their order.
py::list key_list();

// True when checkAndPreIndexOk is still the class's own: the batch may run
// its body without the call.
bool prepare_is_own(py::handle self);
// True when the own checkAndPreIndexOk, asked for `code` now, would answer
// true and change nothing: it was asked for this code last, left the
// code's tables current, and nothing it reads has changed since (the
// instance's dict, the class and the code's tables keep their version tags).
bool prepare_known(py::handle self, py::handle code);
// Notes, after the own checkAndPreIndexOk answered true for `code`, what
// prepare_known() needs; where its next call could not be told from its
// state so (a hook, a data descriptor or a table it could not read as
// plainly), nothing is kept.
void prepare_seen(py::handle self, py::handle code);

// The pass's result dict, or a null object when the pass must take the
// general way (nothing has been changed then, but for day counts that the
// general way asks first too).  With `unaligned`, the list is the one given,
// before modValueList: it is measured only where modValueList would hand it
// back as it is (the class's own, the list's days the benchmark's), else
// `unaligned` is set and the caller aligns it first.
py::object measure(py::handle self, py::handle value_list, bool* unaligned = nullptr);

}  // namespace zx::scorer::direct
