// minute_step_process: candles of `step` minutes, the complete buckets at
// the full step and the newest, partial bucket at the length it has so far,
// joined and relabelled by operate_index.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/fastfn.hpp"
#include "common/pytime.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

py::object concat(py::handle a, py::handle b) {
  return global("pd").attr("concat")(py::make_tuple(a, b), "axis"_a = 0);
}

py::object slice_of(py::ssize_t lo, py::ssize_t hi) {
  return py::reinterpret_steal<py::object>(PySlice_New(py::int_(lo).ptr(), py::int_(hi).ptr(), Py_None));
}

// The bar times of a frame indexed by naive times in ascending order, or
// nothing for any other index (left to pandas).
std::optional<py::array_t<std::int64_t>> sorted_times(py::handle frame) {
  py::object pd = global("pd");
  if (!py::type::of(frame).is(pd.attr("DataFrame"))) return std::nullopt;
  py::object index = frame.attr("index");
  if (!py::type::of(index).is(pd.attr("DatetimeIndex")) || !index.attr("tz").is_none()) return std::nullopt;
  py::array_t<std::int64_t> t = py::array_t<std::int64_t>::ensure(index.attr("asi8"));
  if (!t) throw py::error_already_set();
  const std::int64_t* p = t.data();
  for (py::ssize_t i = 1; i < t.size(); ++i)
    if (p[i] < p[i - 1]) return std::nullopt;
  return t;
}

// Nanoseconds of a naive Timestamp or datetime, nothing for anything else.
std::optional<std::int64_t> naive_ns(py::handle when) {
  py::object datetime = global("datetime").attr("datetime");
  if (!PyObject_IsInstance(when.ptr(), datetime.ptr())) return std::nullopt;  // a Timestamp is one too
  if (!when.attr("tzinfo").is_none()) return std::nullopt;
  return pytime::to_ns(when);
}

// One frame's values as one array when all its columns are float64 or all
// int64, nothing otherwise.
std::optional<py::array> block_values(py::handle frame) {
  if (py::getattr(frame, "_is_homogeneous_type", py::none()).ptr() != Py_True) return std::nullopt;
  py::object values = frame.attr("values");
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  py::array arr = py::reinterpret_borrow<py::array>(values);
  if (arr.ndim() != 2 || arr.shape(1) == 0) return std::nullopt;
  if (!arr.dtype().equal(py::dtype::of<double>()) && !arr.dtype().equal(py::dtype::of<std::int64_t>()))
    return std::nullopt;
  return arr;
}

// The column labels as texts, nothing unless every one is a str and the
// columns carry no name.
std::optional<std::vector<std::string>> text_labels(py::handle frame) {
  py::object columns = frame.attr("columns");
  if (!py::type::of(columns).is(global("pd").attr("Index")) || !columns.attr("name").is_none())
    return std::nullopt;
  std::vector<std::string> out;
  for (py::handle label : columns) {
    if (!PyUnicode_CheckExact(label.ptr())) return std::nullopt;
    out.push_back(label.cast<std::string>());
  }
  return out;
}

// operate_index(pd.concat((a, b.iloc[lo:hi])), end_date): the complete
// buckets, then the partial bucket's rows, relabelled.  Two frames of one
// column type, the same text labels and naive ascending times are joined in
// numpy, and relabelled without the joined frame when operate_index is the
// module's own (pd.concat of two small frames costs more than all the rest
// of the candles); anything else by pd.concat and operate_index.
py::object join_rows(py::handle a, py::handle b, py::ssize_t lo, py::ssize_t hi, py::handle end_date) {
  auto general = [&](py::object joined) { return global("operate_index")(joined, end_date); };
  auto fallback = [&]() { return general(concat(a, b.attr("iloc")[slice_of(lo, hi)])); };
  const auto ta = sorted_times(a), tb = sorted_times(b);
  if (!ta || !tb) return fallback();
  const auto la = text_labels(a), lb = text_labels(b);
  if (!la || !lb || *la != *lb) return fallback();
  const auto va = block_values(a), vb = block_values(b);
  if (!va || !vb || !va->dtype().equal(vb->dtype())) return fallback();
  py::object pd = global("pd"), np = global("np");
  py::object name_a = a.attr("index").attr("name"), name_b = b.attr("index").attr("name");
  // pd.concat keeps a name the two indexes share.
  if (!name_a.is(name_b) && !(name_a.is_none() && name_b.is_none())) return fallback();
  py::array values = np.attr("concatenate")(py::make_tuple(*va, (*vb)[slice_of(lo, hi)]));
  py::array_t<std::int64_t> times = np.attr("concatenate")(py::make_tuple(*ta, (*tb)[slice_of(lo, hi)]));
  py::object columns = a.attr("columns");
  const std::int64_t* t = times.data();
  bool strictly = times.size() > 0;
  for (py::ssize_t i = 1; strictly && i < times.size(); ++i) strictly = t[i] > t[i - 1];
  if (strictly && is_own_operate_index(global("operate_index")))
    return operate_index_rows(values, times, columns, name_a, end_date);
  py::object index =
      pd.attr("DatetimeIndex")(times.attr("view")("M8[ns]"), "name"_a = name_a, "copy"_a = false);
  return general(pd.attr("DataFrame")(values, "index"_a = index, "columns"_a = columns.attr("view")(),
                                      "copy"_a = false));
}

// The rows of `frame` labelled `when` (frame.loc[[when]]), as a range, for
// a naive ascending index: the range is empty where no row has that label.
std::optional<std::pair<py::ssize_t, py::ssize_t>> rows_at(py::handle frame, py::handle when) {
  const auto t = sorted_times(frame);
  const auto ns = naive_ns(when);
  if (!t || !ns || !py::isinstance(when, global("pd").attr("Timestamp"))) return std::nullopt;
  const std::int64_t* p = t->data();
  const std::int64_t* lo = std::lower_bound(p, p + t->size(), *ns);
  const std::int64_t* hi = std::upper_bound(lo, p + t->size(), *ns);
  return std::make_pair(static_cast<py::ssize_t>(lo - p), static_cast<py::ssize_t>(hi - p));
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
            const auto t = sorted_times(part);
            const auto cut = naive_ns(sdate);
            if (t && cut) {
              const std::int64_t* p = t->data();
              const auto from = static_cast<py::ssize_t>(std::upper_bound(p, p + t->size(), *cut) - p);
              if (from < t->size()) {
                data_all[code] = join_rows(joined, part, from, t->size(), end_date);
                continue;
              }
            } else {
              part = part[part.attr("index").attr("__gt__")(sdate)];
              if (py::len(part) >= 1) joined = concat(joined, part);
            }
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
      // The row of the newest minute, or the bucket's last row when the
      // partial bars carry no such label.
      if (const auto at = rows_at(data_last, newest)) {
        const py::ssize_t n = static_cast<py::ssize_t>(py::len(data_last));
        return at->first < at->second ? join_rows(data_all, data_last, at->first, at->second, end_date)
                                      : join_rows(data_all, data_last, n - 1, n, end_date);
      } else {
        py::object index = data_last.attr("index");
        py::object row = index.attr("__contains__")(newest).cast<bool>()
                             ? data_last.attr("loc")[py::list(py::make_tuple(newest))]
                             : data_last.attr("iloc")[py::reinterpret_steal<py::object>(
                                   PySlice_New(py::int_(-1).ptr(), Py_None, Py_None))];
        frame = concat(data_all, row);
      }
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
