// A module function of one argument that returns <table>[argument], the
// table being a global of the module (looked up at each call, so replacing
// it takes effect).  A missing entry fails with the mapping's own KeyError.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::table_lookup {

namespace py = pybind11;

// The module must be bound with modattr::bind.
py::object make(const char* fname, const char* arg, const char* table, const char* module);

}  // namespace zx::table_lookup
