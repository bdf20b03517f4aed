// Cached-value descriptors written against the C API: lazy_property,
// activedictval (and its live view ActiveDescriptor), lazyval, classlazyval,
// ttllazyval and classttllazyval.
//
// They sit on hot paths (instrument tables, calendars), so each read is one
// tp_descr_get call with no Python frame.  lazy_property has no write slot:
// its value lands in the instance __dict__ and later reads never reach C++.
// The types are immutable, so the interpreter specialises attribute reads
// around them.  The memo tables are the standard library's
// WeakKeyDictionary; reads go straight to its inner dict, stores through its
// own __setitem__ (which registers the weak reference's callback).
//
// The types are built once, by the module that owns them; other modules
// import that module and use its classes.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::memo_descr {

namespace py = pybind11;

// Builds the family and puts the classes on `m` (their __module__ is m's
// name).  `m` must be the module bound with modattr::bind; its globals
// `time` (the clock, time.time) and `WeakKeyDictionary` are looked up at each
// use, as a Python module's globals are.
void add_to(py::module_& m);

}  // namespace zx::memo_descr
