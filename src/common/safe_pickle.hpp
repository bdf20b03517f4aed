// Unpickling outside data against an allow-list.
//
// pickle runs any callable a stream names; data from a peer or a file we did
// not write must name only what the allow-list of core/wire admits.  The
// unpickler is a subclass of pickle.Unpickler whose find_class refuses
// anything else with pickle.UnpicklingError, before it is imported.
#pragma once

#include <pybind11/pybind11.h>

#include "core/wire/pickle_allow.hpp"

namespace zx::safe_pickle {

namespace py = pybind11;

// The Unpickler subclass for one scope, made once per module that asks
// (qualname given for its repr); keep it as a module attribute.
py::object make_unpickler(const char* name, const char* module, wire::pickle_scope scope);

// unpickler(io.BytesIO(data)).load(); in the frame scope the stream is
// walked first (core/wire/pickle_scan) and every data type it would build is
// checked before anything is made.
py::object loads(py::handle unpickler, py::handle data, wire::pickle_scope scope);

}  // namespace zx::safe_pickle
