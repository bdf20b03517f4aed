// DataFrames assembled from ready two-dimensional blocks, without pandas'
// per-column inference and copies: for readers that fill columns in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace zx::frame_blocks {

namespace py = pybind11;

// A block over `values` (shape: columns x rows) for the given column
// positions.
py::object make_block(py::handle values, const std::vector<std::int64_t>& placement);

// The frame of the blocks, with column labels `columns` and row labels
// `index` (pandas Index objects).
py::object frame(py::list blocks, py::object columns, py::object index);

}  // namespace zx::frame_blocks
