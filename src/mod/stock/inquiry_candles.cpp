// Week, month and year candles from daily bars (generate_pd_data,
// day_step_process) and minute-step candles (get_trade_minutes,
// minute_step_process).
//
// day_step_process cuts each window's bars by two binary searches on the
// sorted bar times (src/core) and reduces every column of every code in one
// pass over its numpy buffer; the frame of a code is built once at the end,
// equal to stacking the per-window rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fastfn.hpp"
#include "core/research/candles.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

using research::bar_range;
using research::reduce;

// The candle rule of a field name; false for a name outside the table.
bool rule_of(const std::string& name, reduce& how) {
  if (name == "open") {
    how = reduce::first;
  } else if (name == "close" || name == "settle" || name == "open_interest") {
    how = reduce::last;
  } else if (name == "volume" || name == "turnover") {
    how = reduce::sum;
  } else if (name == "high") {
    how = reduce::max;
  } else if (name == "low") {
    how = reduce::min;
  } else {
    return false;
  }
  return true;
}

// Candle fields when the caller names none: those the bars hold, in this order.
constexpr const char* kCandleFields[] = {"open",   "high",     "low",    "close",
                                         "volume", "turnover", "settle", "open_interest"};

struct column_plan {
  py::object name;
  reduce how;
};

// The candle columns of `fields` in order, a name set twice once (at its
// first place, as setting a frame's column again keeps it there).
std::vector<column_plan> plan_of(py::handle fields) {
  std::vector<column_plan> plan;
  std::vector<std::string> seen;
  for (py::handle f : fields) {
    if (!PyUnicode_Check(f.ptr())) continue;
    const std::string name = py::str(f).cast<std::string>();
    reduce how;
    if (!rule_of(name, how) || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    plan.push_back({py::reinterpret_borrow<py::object>(f), how});
  }
  return plan;
}

// One value per range of one column, by pandas for what the kernel does not
// take (text, narrow or nullable columns).
py::object reduce_column(py::handle series, reduce how, const std::vector<bar_range>& ranges) {
  py::object values = series.attr("values");
  py::object dtype = values.attr("dtype");
  const std::string kind = py::str(dtype.attr("str")).cast<std::string>();
  if (kind == "<f8" || kind == "<i8") {
    py::array arr = py::array::ensure(values);
    const auto stride = arr.strides(0) / static_cast<py::ssize_t>(arr.itemsize());
    if (kind == "<f8") {
      py::array_t<double> out(static_cast<py::ssize_t>(ranges.size()));
      research::reduce_double(how, static_cast<const double*>(arr.data()), stride, ranges,
                              out.mutable_data());
      return out;
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(ranges.size()));
    research::reduce_int64(how, static_cast<const std::int64_t*>(arr.data()), stride, ranges,
                           out.mutable_data());
    return out;
  }
  py::list out;
  py::object iloc = series.attr("iloc");
  for (const bar_range& r : ranges) {
    py::object part = iloc[py::slice(static_cast<py::ssize_t>(r.first), static_cast<py::ssize_t>(r.last), 1)];
    switch (how) {
      case reduce::first:
        out.append(part.attr("iloc")[py::int_(0)]);
        break;
      case reduce::last:
        out.append(part.attr("iloc")[py::int_(-1)]);
        break;
      case reduce::sum:
        out.append(part.attr("sum")());
        break;
      case reduce::max:
        out.append(part.attr("max")());
        break;
      case reduce::min:
        out.append(part.attr("min")());
        break;
    }
  }
  return out;
}

// The candles of one code's bars over its non-empty ranges (oldest first):
// one row per range, labelled with the time of its last bar.
py::object candle_frame(py::handle bars, const std::vector<column_plan>& plan,
                        const std::vector<bar_range>& ranges, const std::int64_t* times) {
  py::object pd = global("pd");
  py::array_t<std::int64_t> last(static_cast<py::ssize_t>(ranges.size()));
  for (std::size_t k = 0; k < ranges.size(); ++k) last.mutable_data()[k] = times[ranges[k].last - 1];
  py::object index = pd.attr("DatetimeIndex")(last.attr("view")("M8[ns]"));
  py::dict data;
  for (const column_plan& c : plan) data[c.name] = reduce_column(bars[c.name], c.how, ranges);
  if (plan.empty()) return pd.attr("DataFrame")("index"_a = index);
  return pd.attr("DataFrame")(data, "index"_a = index);
}

// One code's bars as the windows see them.
struct code_bars {
  py::object key;
  py::object frame;
  py::array_t<std::int64_t> times;
  std::vector<column_plan> plan;
  bool checked = false;            // known fields looked up once bars are cut
  std::vector<bar_range> stacked;  // newest first, empty candles included
  std::size_t rows() const {
    return static_cast<std::size_t>(
        std::count_if(stacked.begin(), stacked.end(), [](const bar_range& r) { return !r.empty(); }));
  }
};

// len(frame) >= bar_count, compared as Python compares them.
bool reached(std::size_t rows, py::handle bar_count) {
  py::int_ n(rows);
  const int r = PyObject_RichCompareBool(n.ptr(), bar_count.ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::int64_t timestamp_ns(py::handle text) {
  return global("pd").attr("Timestamp")(text).attr("value").cast<std::int64_t>();
}

code_bars bars_of(py::handle key, py::handle frame, py::handle fields) {
  code_bars c;
  c.key = py::reinterpret_borrow<py::object>(key);
  c.frame = py::reinterpret_borrow<py::object>(frame);
  py::object index = frame.attr("index");
  if (!py::isinstance(index, global("pd").attr("DatetimeIndex")) || !index.attr("tz").is_none())
    index = global("pd").attr("DatetimeIndex")(index).attr("tz_localize")(py::none());
  c.times = py::array_t<std::int64_t>::ensure(index.attr("asi8"));
  if (!c.times) throw py::error_already_set();
  if (fields.is_none()) {
    // Without a field list the candle carries the candle fields the bars hold.
    py::list names;
    py::object columns = frame.attr("columns");
    for (const char* f : kCandleFields)
      if (columns.attr("__contains__")(f).cast<bool>()) names.append(f);
    c.plan = plan_of(names);
  } else {
    c.plan = plan_of(fields);
  }
  return c;
}

bar_range cut_window(code_bars& c, std::int64_t from, std::int64_t to) {
  const bar_range r = research::cut(c.times.data(), static_cast<std::size_t>(c.times.size()), from, to);
  if (!r.empty() && !c.checked) {
    // A known name the bars lack fails as the frame's own look-up does.
    for (const column_plan& p : c.plan) c.frame[p.name];
    c.checked = true;
  }
  return r;
}

py::object result_of(const code_bars& c) {
  std::vector<bar_range> oldest_first;
  for (auto it = c.stacked.rbegin(); it != c.stacked.rend(); ++it)
    if (!it->empty()) oldest_first.push_back(*it);
  if (oldest_first.empty()) return global("pd").attr("DataFrame")();
  return candle_frame(c.frame, c.plan, oldest_first, c.times.data());
}

}  // namespace

py::object generate_pd_data(py::handle orgin_data, py::handle show_fields) {
  py::object pd = global("pd");
  if (py::len(orgin_data) == 0) return pd.attr("DataFrame")();
  code_bars c = bars_of(py::none(), orgin_data, show_fields);
  for (const column_plan& p : c.plan) c.frame[p.name];
  return candle_frame(orgin_data, c.plan, {bar_range{0, static_cast<std::size_t>(c.times.size())}},
                      c.times.data());
}

py::object day_step_process(py::handle, py::handle date_list, py::handle securities, py::handle fields,
                            py::handle skip_paused, py::handle fq, py::handle bar_count,
                            py::handle is_panel) {
  py::object newest = date_list[py::int_(0)];
  py::object oldest = date_list[py::int_(-1)];
  py::object all = global("get_price")(securities, oldest[py::int_(0)], newest[py::int_(1)], "1d", fields,
                                       skip_paused, fq, "bar_count"_a = 0);
  const bool is_list = PyList_Check(securities.ptr());
  std::vector<code_bars> codes;
  if (is_list) {
    for (py::handle key : all) codes.push_back(bars_of(key, all[key], fields));
  } else {
    codes.push_back(bars_of(py::none(), all, fields));
  }
  py::object get_trade_days = global("get_trade_days");
  bool started = false;  // the mapping holds its codes / the frame has rows
  for (py::handle w : date_list) {
    py::object from_text = w[py::int_(0)];
    py::object to_text = w[py::int_(1)];
    py::object days = get_trade_days(from_text, to_text);
    if (py::len(days) == 0) continue;
    const std::int64_t from = timestamp_ns(from_text);
    const std::int64_t to = timestamp_ns(to_text);
    bool enough = false;
    if (is_list) {
      std::vector<bar_range> next;
      for (code_bars& c : codes) next.push_back(cut_window(c, from, to));
      for (std::size_t k = 0; k < codes.size(); ++k) {
        codes[k].stacked.push_back(next[k]);
        if (started && reached(codes[k].rows(), bar_count)) enough = true;
      }
      if (!codes.empty()) started = true;
    } else {
      code_bars& c = codes.front();
      const bar_range r = cut_window(c, from, to);
      // An empty result (no rows, or no columns) is replaced by the candle.
      if (c.rows() == 0 || c.plan.empty()) {
        c.stacked.assign(1, r);
      } else {
        c.stacked.push_back(r);
        if (reached(c.rows(), bar_count)) enough = true;
      }
    }
    if (enough) break;
  }
  if (!is_list) return result_of(codes.front());
  py::dict out;
  for (const code_bars& c : codes) out[c.key] = result_of(c);
  if (truth(is_panel)) return global("pd_Panel").attr("from_dict")(out, "orient"_a = "minor");
  return out;
}

py::object get_trade_minutes(py::handle symbol, py::handle start_date, py::handle end_date,
                             py::handle count) {
  refuse_zoned(start_date, "start_date");
  refuse_zoned(end_date, "end_date");
  py::object code = py::reinterpret_borrow<py::object>(symbol);
  if (PyList_Check(symbol.ptr())) code = code[py::int_(0)];
  py::list open;
  open.append("open");
  py::object ans;
  if (truth(start_date)) {
    ans =
        global("get_price")(code, start_date, end_date, "1m", open, "skip_paused"_a = false, "fq"_a = "pre");
  } else {
    ans = global("get_price")(code, py::none(), end_date, "1m", open, "skip_paused"_a = false, "fq"_a = "pre",
                              "bar_count"_a = count);
  }
  if (py::len(ans) == 0) return py::none();
  return py::reinterpret_steal<py::object>(PySequence_List(ans.attr("index").ptr()));
}

py::object make_generate_pd_data() {
  return fastfn::function({"generate_pd_data", "", kModule}, {"orgin_data", "show_fields"},
                          [](PyObject* const* a) { return generate_pd_data(a[0], a[1]); });
}

py::object make_day_step_process() {
  return fastfn::function(
      {"day_step_process", "", kModule},
      {"frequency", "date_list", "securities", "fields", "skip_paused", "fq", "bar_count", "is_panel"},
      [](PyObject* const* a) { return day_step_process(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); });
}

py::object make_get_trade_minutes() {
  return fastfn::function({"get_trade_minutes", "", kModule}, {"symbol", "start_date", "end_date", "count"},
                          [](PyObject* const* a) { return get_trade_minutes(a[0], a[1], a[2], a[3]); });
}

}  // namespace zx::inquiry_desk
