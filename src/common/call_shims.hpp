// Function wrappers on the hot paths of the data layer: retries, a
// process-wide memo and copy-on-return.  Each is a callwrap wrapper (the
// target's name, doc and __wrapped__ copied, binds as a method) whose call is
// a vectorcall straight into the target: no argument tuple or dict is built
// unless the behaviour needs one.
//
// The module that offers them must be bound with modattr::bind; the globals
// `time` (its sleep is looked up at each wait), `GLOBAL_CACHE` and `copy` are
// looked up at each call, as a Python module's globals are.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::call_shims {

namespace py = pybind11;

// Retry on a matching error: settings (except_check, tries, delay, backoff,
// logger).
py::object retry(py::object f, py::tuple settings);
// Retry on a failure result: settings (except_result, except_return, tries,
// delay, backoff, logger).
py::object retry_on_result(py::object f, py::tuple settings);
// Memo in GLOBAL_CACHE, keyed by the wrapped function and the text of its
// arguments.
py::object global_cache(py::object f);
// copy(result) of every call.
py::object copy_val(py::object f);

}  // namespace zx::call_shims
