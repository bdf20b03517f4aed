// pandas.DataFrame(rows) for a list of row mappings, column by column in C++.
//
// The result equals what pandas makes of the same list, dtypes included:
// columns in order of first appearance, a key a row lacks is a missing value.
// Columns of floats (with None), naive timestamps (with None and NaT), ints,
// bools and texts (with None) are filled here; any other row or value kind
// hands the whole list to pandas itself.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::records_frame {

namespace py = pybind11;

// rows: a list.  No rows: an empty frame without columns.
py::object frame_from_rows(py::handle rows);

}  // namespace zx::records_frame
