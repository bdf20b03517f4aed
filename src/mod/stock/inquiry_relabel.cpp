// operate_index: the labels of a minute-step frame worked out in src/core in
// one pass over the index's nanoseconds, then the frame re-taken on them as
// reindex(method="pad") does.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "common/fastfn.hpp"
#include "core/research/relabel.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

// An hour or minute of the end time; NaT's NaN equals nothing.
int clock_part(py::handle ts, const char* name) {
  py::object v = ts.attr(name);
  if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) return -1;
  return v.cast<int>();
}

py::array_t<std::int64_t> int_array(const std::vector<std::int64_t>& v, std::size_t from = 0) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size() - from));
  std::copy(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), out.mutable_data());
  return out;
}

py::object datetime_index(const std::vector<std::int64_t>& labels, std::size_t from, py::handle name) {
  py::object values = int_array(labels, from).attr("view")("M8[ns]");
  return global("pd").attr("DatetimeIndex")(values, "name"_a = name, "copy"_a = false);
}

// Naive datetime64[ns] labels can be read as int64 directly; anything else
// (an object or zoned index) is converted as the timestamp parser does.
py::array_t<std::int64_t> index_ns(py::handle index, bool& plain) {
  py::object pd = global("pd");
  plain = py::isinstance(index, pd.attr("DatetimeIndex")) && index.attr("tz").is_none();
  if (plain) return py::array_t<std::int64_t>::ensure(index.attr("asi8"));
  py::object converted = pd.attr("DatetimeIndex")(index);
  if (!converted.attr("tz").is_none()) converted = converted.attr("tz_localize")(py::none());
  return py::array_t<std::int64_t>::ensure(converted.attr("asi8"));
}

}  // namespace

py::object operate_index(py::handle frame, py::handle end_dt, bool oneminute) {
  py::object index = frame.attr("index");
  const auto n = static_cast<std::size_t>(py::len(index));
  if (n == 0) return py::reinterpret_borrow<py::object>(frame);
  bool plain = false;
  py::array_t<std::int64_t> ns = index_ns(index, plain);
  const std::int64_t* t = ns.data();
  research::end_clock end{-1, -1};
  if (research::last_at_1459(t, n)) {
    py::object e = global("pd").attr("Timestamp")(end_dt);
    end = {clock_part(e, "hour"), clock_part(e, "minute")};
  }
  std::vector<std::int64_t> labels = research::relabel(t, n, end, oneminute);
  const bool drop_first = oneminute && labels.size() > n;
  const std::size_t from = drop_first ? 1 : 0;
  if (!plain || !research::strictly_ascending(t, n)) {
    // pandas decides (and raises its own error where forward fill cannot
    // use the index).
    py::object target = datetime_index(labels, 0, index.attr("name"));
    py::object out = frame.attr("reindex")(target, "method"_a = "pad");
    if (drop_first)
      out = out.attr(
          "iloc")[py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None))];
    return out;
  }
  const std::vector<std::int64_t> pos = research::pad_positions(t, n, labels);
  // Every bar keeps its row (labels only move forward, never past the next
  // bar): the rows taken are the frame's own, which a copy gives for far
  // less than take.
  bool same_rows = pos.size() - from == n;
  for (std::size_t k = 0; same_rows && k < n; ++k) same_rows = pos[from + k] == static_cast<std::int64_t>(k);
  py::object out = same_rows ? frame.attr("copy")() : frame.attr("take")(int_array(pos, from));
  out.attr("index") = datetime_index(labels, from, index.attr("name"));
  return out;
}

py::object operate_index_rows(py::array values, const py::array_t<std::int64_t>& times, py::handle columns,
                              py::handle name, py::handle end_dt) {
  const auto n = static_cast<std::size_t>(times.size());
  const std::int64_t* t = times.data();
  research::end_clock end{-1, -1};
  if (research::last_at_1459(t, n)) {
    py::object e = global("pd").attr("Timestamp")(end_dt);
    end = {clock_part(e, "hour"), clock_part(e, "minute")};
  }
  const std::vector<std::int64_t> labels = research::relabel(t, n, end, false);
  const std::vector<std::int64_t> pos = research::pad_positions(t, n, labels);
  bool same_rows = pos.size() == n;
  for (std::size_t k = 0; same_rows && k < n; ++k) same_rows = pos[k] == static_cast<std::int64_t>(k);
  py::object rows = same_rows ? py::object(values) : values.attr("take")(int_array(pos), "axis"_a = 0);
  return global("pd").attr("DataFrame")(rows, "index"_a = datetime_index(labels, 0, name),
                                        "columns"_a = columns.attr("view")(), "copy"_a = false);
}

namespace {
PyObject* own_operate_index = nullptr;  // the module's operate_index, kept for good
}  // namespace

bool is_own_operate_index(py::handle fn) { return own_operate_index && fn.ptr() == own_operate_index; }

py::object make_operate_index() {
  py::object fn = fastfn::function({"operate_index", "", kModule},
                                   {"result_frame", "end_dt", fastarg::opt("oneminute", py::bool_(false))},
                                   [](PyObject* const* a) { return operate_index(a[0], a[1], truth(a[2])); });
  if (!own_operate_index) own_operate_index = py::object(fn).release().ptr();
  return fn;
}

}  // namespace zx::inquiry_desk
