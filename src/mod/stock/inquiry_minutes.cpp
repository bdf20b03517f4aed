// minute_step_process: candles of `step` minutes, the complete buckets at
// the full step and the newest, partial bucket at the length it has so far,
// joined and relabelled by operate_index.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fastfn.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

py::object concat(py::handle a, py::handle b) {
  return global("pd").attr("concat")(py::make_tuple(a, b), "axis"_a = 0);
}

py::object minute_step_process(PyObject* const* a) {
  py::handle securities = a[0], fre_step = a[1], fields = a[2], skip_paused = a[3], fq = a[4],
             end_date = a[5], step = a[6], bar_count = a[7], frequency = a[8], is_panel = a[9];
  py::object trade_minutes = global("get_trade_minutes");
  py::object thirty_temp_list =
      trade_minutes(securities, py::none(), "end_date"_a = end_date, "count"_a = step);
  // Without any minute bar there is no partial bucket to look for.
  std::vector<py::object> minutes;
  if (!thirty_temp_list.is_none())
    for (py::handle t : thirty_temp_list) minutes.push_back(t.attr("to_pydatetime")());
  std::stable_sort(minutes.begin(), minutes.end(), [](const py::object& x, const py::object& y) {
    const int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  });
  py::object sdate = py::reinterpret_borrow<py::object>(end_date);
  py::object data_last = py::none();
  py::object data_list = py::list();
  bool partial = false;
  long temp_step = 0;
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    ++temp_step;
    py::object remainder = minutes[i].attr("minute").attr("__mod__")(step);
    if (i == 0 || truth(remainder)) continue;
    sdate = minutes[i];
    data_list =
        trade_minutes(securities, "start_date"_a = py::none(), "end_date"_a = end_date, "count"_a = step);
    if (data_list.is_none() || py::len(data_list) == 0) {
      data_list = py::list();
      continue;
    }
    py::object first = data_list[py::int_(0)].attr("to_pydatetime")();
    py::object last = data_list[py::int_(-1)];
    py::str unit = py::str(py::int_(temp_step)) + py::str(frequency);
    data_last =
        global("get_price")(securities, first, last, unit, fields, skip_paused, fq, "bar_count"_a = 0);
    if (py::len(data_last) >= 1) {
      sdate = minutes[i] - global("datetime").attr("timedelta")("seconds"_a = 60);
      partial = true;
      break;
    }
  }
  // Without a partial bucket every candle asked for is a complete one.
  py::object count =
      partial ? py::object(bar_count.attr("__sub__")(1)) : py::reinterpret_borrow<py::object>(bar_count);
  py::object data_all = global("get_price")(securities, py::none(), sdate, fre_step, fields, skip_paused, fq,
                                            "bar_count"_a = count);
  if (PyList_Check(securities.ptr())) {
    if (partial && truth(data_last)) {
      py::object first_code = py::iter(data_last).attr("__next__")();
      if (py::len(data_last[first_code]) >= 1) {
        py::list keys(py::reinterpret_steal<py::object>(PySequence_List(data_all.ptr())));
        for (py::handle code : keys) {
          // Partial rows join only where the code has some.
          py::object joined = data_all[code];
          if (data_last.attr("__contains__")(code).cast<bool>()) {
            // Only the partial rows after the complete buckets: a bar of the
            // partial step at or before `sdate` would stand twice.
            py::object part = data_last[code];
            part = part[part.attr("index").attr("__gt__")(sdate)];
            if (py::len(part) >= 1) joined = concat(joined, part);
          }
          data_all[code] = global("operate_index")(joined, end_date);
        }
      }
    }
    if (truth(is_panel)) return global("pd_Panel").attr("from_dict")(data_all, "orient"_a = "minor");
    return data_all;
  }
  if (PyUnicode_Check(securities.ptr())) {
    py::object frame = data_all;
    if (partial && py::len(data_list) >= 1 && py::len(data_last) >= 1) {
      py::object newest = data_list[py::int_(-1)];
      py::object index = data_last.attr("index");
      // The row of the newest minute, or the bucket's last row when the
      // partial bars carry no such label.
      py::object row = index.attr("__contains__")(newest).cast<bool>()
                           ? data_last.attr("loc")[py::list(py::make_tuple(newest))]
                           : data_last.attr("iloc")[py::reinterpret_steal<py::object>(
                                 PySlice_New(py::int_(-1).ptr(), Py_None, Py_None))];
      frame = concat(data_all, row);
    }
    return global("operate_index")(frame, end_date);
  }
  return py::none();
}

}  // namespace

py::object make_minute_step_process() {
  return fastfn::function({"minute_step_process", "", kModule},
                          {"securities", "fre_step", "fields", "skip_paused", "fq", "end_date", "step",
                           "bar_count", "frequency", "is_panel"},
                          [](PyObject* const* a) { return minute_step_process(a); });
}

}  // namespace zx::inquiry_desk
