/*
 * Wraps columns x rows arrays as pandas blocks, then joins the blocks and both axes in a
 * BlockManager that becomes the DataFrame.
 */
#include "common/frame_blocks.hpp"

#include <pybind11/numpy.h>

#include <cstring>

namespace zx::frame_blocks {

py::object make_block(py::handle values, const std::vector<std::int64_t>& placement) {
  // Released on purpose: a static owning object would drop its reference at process exit, possibly
  // after the interpreter has gone.
  static py::handle mk =
      py::object(py::module_::import("pandas.core.internals.api").attr("make_block")).release();
  py::array_t<std::int64_t> place(static_cast<py::ssize_t>(placement.size()));
  // An empty vector's data() may be null, which memcpy must not get.
  if (!placement.empty()) std::memcpy(place.mutable_data(), placement.data(), placement.size() * 8);
  return mk(values, py::arg("placement") = place, py::arg("ndim") = 2);
}

py::object frame(py::list blocks, py::object columns, py::object index) {
  static py::handle manager =
      py::object(py::module_::import("pandas.core.internals").attr("BlockManager")).release();
  static py::handle frame_type = py::object(py::module_::import("pandas").attr("DataFrame")).release();
  // Columns come first, matching the blocks' columns x rows shape.
  py::object mgr = manager(blocks, py::list(py::make_tuple(columns, index)));
  if (py::hasattr(frame_type, "_from_mgr")) return frame_type.attr("_from_mgr")(mgr, mgr.attr("axes"));
  return frame_type(mgr);
}

}  // namespace zx::frame_blocks
