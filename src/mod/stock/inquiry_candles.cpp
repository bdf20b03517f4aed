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

// A code's bars as one block of float64 or int64 columns (frame.values of a
// frame whose columns share that one type), so each column of the plan is
// read at a fixed offset without a Series per column.
struct bar_block {
  py::array values;
  bool is_double = true;
  std::ptrdiff_t stride = 1;           // elements from one bar to the next
  std::vector<std::ptrdiff_t> offset;  // per plan column: its first element
};

// One code's bars as the windows see them.
struct code_bars {
  py::object key;
  py::object frame;
  py::array_t<std::int64_t> times;
  const std::int64_t* t = nullptr;
  std::size_t n = 0;
  bool sorted = true;    // ascending: windows are searched near the last one
  std::size_t hint = 0;  // first bar of the last window cut
  std::vector<column_plan> plan;
  bool checked = false;              // known fields looked up once bars are cut
  py::object labels;                 // the column labels, a list
  std::vector<Py_ssize_t> position;  // per plan column: its label's place, -1 none, -2 twice
  bool found = true;                 // every plan name among the labels (no look-up can fail)
  bool block = false;                // columns read from `cols`
  bar_block cols;
  // The candles so far, newest first: an empty candle adds no row, so only
  // the non-empty ones are kept, and their count is the frame's length.
  std::vector<bar_range> stacked;
  std::size_t rows = 0;

  void push(const bar_range& r) {
    if (r.empty()) return;
    stacked.push_back(r);
    ++rows;
  }
  void restart(const bar_range& r) {
    stacked.clear();
    rows = 0;
    push(r);
  }
  // The candles oldest first (the stack reversed in place, once at the end).
  const std::vector<bar_range>& oldest_first() {
    std::reverse(stacked.begin(), stacked.end());
    return stacked;
  }
};

// len(frame) >= bar_count, compared as Python compares them: in C++ for an
// int (no side effect, no error either way), else by Python itself.
struct count_goal {
  py::handle bar_count;
  bool exact = false;
  long long value = 0;
  int overflow = 0;  // the int lies above (1) or below (-1) the C++ range

  explicit count_goal(py::handle n) : bar_count(n) {
    if (!PyLong_CheckExact(n.ptr())) return;
    value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    exact = true;
  }
  // Whether no count up to `rows` reaches it (so comparing would not stop).
  bool beyond(std::size_t rows) const {
    if (!exact) return false;
    if (overflow != 0) return overflow > 0;
    return value > 0 && static_cast<unsigned long long>(value) > rows;
  }
  bool reached(std::size_t rows) const {
    if (exact) {
      if (overflow != 0) return overflow < 0;
      return value <= 0 || static_cast<unsigned long long>(value) <= rows;
    }
    py::int_ count(rows);
    const int r = PyObject_RichCompareBool(count.ptr(), bar_count.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
};

std::int64_t timestamp_ns(py::handle text) {
  if (PyUnicode_CheckExact(text.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    if (auto ns = research::window_bound_ns(std::string_view(utf8, static_cast<std::size_t>(size))))
      return *ns;
  }
  return global("pd").attr("Timestamp")(text).attr("value").cast<std::int64_t>();
}

// The plan of the bars' columns for `fields` (none: the candle fields they
// hold); `shared` is the plan of a field list, made once for all codes.
code_bars bars_of(py::handle key, py::handle frame, py::handle fields, py::handle datetime_index,
                  const std::vector<column_plan>* shared) {
  code_bars c;
  c.key = py::reinterpret_borrow<py::object>(key);
  c.frame = py::reinterpret_borrow<py::object>(frame);
  py::object index = frame.attr("index");
  if (!py::isinstance(index, datetime_index) || !index.attr("tz").is_none())
    index = datetime_index(index).attr("tz_localize")(py::none());
  c.times = py::array_t<std::int64_t>::ensure(index.attr("asi8"));
  if (!c.times) throw py::error_already_set();
  c.t = c.times.data();
  c.n = static_cast<std::size_t>(c.times.size());
  c.sorted = research::ascending(c.t, c.n);
  c.hint = c.n;
  if (shared) {
    c.plan = *shared;
  } else if (fields.is_none()) {
    // Without a field list the candle carries the candle fields the bars hold.
    py::list names;
    py::object columns = frame.attr("columns");
    for (const char* f : kCandleFields)
      if (columns.attr("__contains__")(f).cast<bool>()) names.append(f);
    c.plan = plan_of(names);
  } else {
    c.plan = plan_of(fields);
  }
  // Where each plan name stands among the column labels (as texts).
  c.labels = py::reinterpret_steal<py::object>(PySequence_List(frame.attr("columns").ptr()));
  if (!c.labels) throw py::error_already_set();
  const Py_ssize_t width = PyList_GET_SIZE(c.labels.ptr());
  c.found = true;
  for (const column_plan& p : c.plan) {
    Py_ssize_t at = -1;
    for (Py_ssize_t j = 0; j < width; ++j) {
      PyObject* label = PyList_GET_ITEM(c.labels.ptr(), j);
      if (!PyUnicode_CheckExact(label) || PyUnicode_Compare(label, p.name.ptr()) != 0) continue;
      at = at < 0 ? j : -2;  // -2: a label twice (pandas answers a frame)
      if (at == -2) break;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (at == -1) c.found = false;  // the look-up may fail: left to pandas
    c.position.push_back(at);
  }
  return c;
}

// Whether the plan's columns can be read from one block: every column of the
// frame of one type, float64 or int64, and each plan name the text of
// exactly one column label.  Anything else goes through pandas.
bool block_of(code_bars& c) {
  for (Py_ssize_t at : c.position)
    if (at < 0) return false;
  py::object homogeneous = py::getattr(c.frame, "_is_homogeneous_type", py::none());
  if (homogeneous.ptr() != Py_True) return false;
  py::object values = c.frame.attr("values");
  if (!py::isinstance<py::array>(values)) return false;
  py::array arr = py::reinterpret_borrow<py::array>(values);
  const bool is_double = arr.dtype().equal(py::dtype::of<double>());
  if ((!is_double && !arr.dtype().equal(py::dtype::of<std::int64_t>())) || arr.ndim() != 2 ||
      static_cast<std::size_t>(arr.shape(0)) != c.n || arr.shape(1) != PyList_GET_SIZE(c.labels.ptr()) ||
      arr.strides(0) % 8 != 0 || arr.strides(1) % 8 != 0)
    return false;
  c.cols.values = arr;
  c.cols.is_double = is_double;
  c.cols.stride = arr.strides(0) / 8;
  for (Py_ssize_t j : c.position) c.cols.offset.push_back(j * (arr.strides(1) / 8));
  return true;
}

bar_range cut_window(code_bars& c, std::int64_t from, std::int64_t to) {
  const bar_range r =
      c.sorted ? research::cut_near(c.t, c.n, from, to, c.hint) : research::cut(c.t, c.n, from, to);
  c.hint = r.first;
  if (!r.empty() && !c.checked) {
    c.block = block_of(c);
    // A known name the bars lack fails as the frame's own look-up does, here
    // at the window (an accessor left unread would look nothing up).
    if (!c.block)
      for (const column_plan& p : c.plan) py::object(c.frame[p.name]);
    c.checked = true;
  }
  return r;
}

// The candle frames of codes whose bars are blocks: every column reduced in
// C++, all codes' candles in one buffer per type (one allocation, not one per
// code), each frame a (candles x columns) view of its own part of it; all
// labels in one DatetimeIndex that each frame takes a slice of.
void block_results(const std::vector<code_bars*>& codes, std::vector<py::object>& out) {
  if (codes.empty()) return;
  py::object pd = global("pd");
  std::vector<const std::vector<bar_range>*> ranges;
  std::size_t total = 0, doubles = 0, ints = 0;
  for (code_bars* c : codes) {
    ranges.push_back(&c->oldest_first());
    const std::size_t m = ranges.back()->size();
    total += m;
    (c->cols.is_double ? doubles : ints) += m * c->plan.size();
  }
  py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(total));
  std::int64_t* l = labels.mutable_data();
  for (std::size_t k = 0; k < codes.size(); ++k)
    for (const bar_range& r : *ranges[k]) *l++ = codes[k]->t[r.last - 1];
  py::object index = pd.attr("DatetimeIndex")(labels.attr("view")("M8[ns]"));
  py::array_t<double> double_buf(static_cast<py::ssize_t>(doubles));
  py::array_t<std::int64_t> int_buf(static_cast<py::ssize_t>(ints));
  double* next_double = double_buf.mutable_data();
  std::int64_t* next_int = int_buf.mutable_data();
  py::object make_index = pd.attr("Index");
  py::object frame_of = pd.attr("DataFrame");
  const std::vector<column_plan>* last_plan = nullptr;
  py::object columns;
  std::size_t at = 0;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const code_bars& c = *codes[k];
    const std::vector<bar_range>& rs = *ranges[k];
    const std::size_t m = rs.size();
    const std::size_t width = c.plan.size();
    py::object rows = index[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + m), 1)];
    at += m;
    if (!last_plan || last_plan->size() != width ||
        !std::equal(c.plan.begin(), c.plan.end(), last_plan->begin(),
                    [](const column_plan& a, const column_plan& b) { return a.name.is(b.name); })) {
      py::list names;
      for (const column_plan& p : c.plan) names.append(p.name);
      columns = make_index(names);
      last_plan = &c.plan;
    }
    // Column j of the code's candles at part + j * m: as a (m, width) array
    // its strides are one element down a column and m elements across.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(width)};
    const std::vector<py::ssize_t> strides{8, static_cast<py::ssize_t>(8 * m)};
    py::array values;
    if (c.cols.is_double) {
      double* part = next_double;
      next_double += m * width;
      const double* base = static_cast<const double*>(c.cols.values.data());
      for (std::size_t j = 0; j < width; ++j)
        research::reduce_double(c.plan[j].how, base + c.cols.offset[j], c.cols.stride, rs, part + j * m);
      values = py::array_t<double>(shape, strides, part, double_buf);
    } else {
      std::int64_t* part = next_int;
      next_int += m * width;
      const std::int64_t* base = static_cast<const std::int64_t*>(c.cols.values.data());
      for (std::size_t j = 0; j < width; ++j)
        research::reduce_int64(c.plan[j].how, base + c.cols.offset[j], c.cols.stride, rs, part + j * m);
      values = py::array_t<std::int64_t>(shape, strides, part, int_buf);
    }
    // Each frame its own column index (a view: same labels, its own name).
    out.push_back(frame_of(values, "index"_a = rows, "columns"_a = columns.attr("view")(), "copy"_a = false));
  }
}

// The result frame of every code, in order.
std::vector<py::object> results_of(std::vector<code_bars>& codes) {
  std::vector<py::object> out(codes.size());
  std::vector<code_bars*> blocks;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    code_bars& c = codes[k];
    if (c.rows == 0) {
      out[k] = global("pd").attr("DataFrame")();
    } else if (c.block && !c.plan.empty()) {
      blocks.push_back(&c);
      where.push_back(k);
    } else {
      out[k] = candle_frame(c.frame, c.plan, c.oldest_first(), c.t);
    }
  }
  std::vector<py::object> made;
  block_results(blocks, made);
  for (std::size_t i = 0; i < made.size(); ++i) out[where[i]] = std::move(made[i]);
  return out;
}

}  // namespace

py::object generate_pd_data(py::handle orgin_data, py::handle show_fields) {
  py::object pd = global("pd");
  if (py::len(orgin_data) == 0) return pd.attr("DataFrame")();
  code_bars c = bars_of(py::none(), orgin_data, show_fields, pd.attr("DatetimeIndex"), nullptr);
  for (const column_plan& p : c.plan) py::object(c.frame[p.name]);
  return candle_frame(orgin_data, c.plan, {bar_range{0, c.n}}, c.t);
}

py::object day_step_process(py::handle, py::handle date_list, py::handle securities, py::handle fields,
                            py::handle skip_paused, py::handle fq, py::handle bar_count,
                            py::handle is_panel) {
  py::object newest = date_list[py::int_(0)];
  py::object oldest = date_list[py::int_(-1)];
  py::object all = global("get_price")(securities, oldest[py::int_(0)], newest[py::int_(1)], "1d", fields,
                                       skip_paused, fq, "bar_count"_a = 0);
  const bool is_list = PyList_Check(securities.ptr());
  py::object datetime_index = global("pd").attr("DatetimeIndex");
  std::vector<column_plan> shared;
  if (!fields.is_none()) shared = plan_of(fields);
  const std::vector<column_plan>* plan = fields.is_none() ? nullptr : &shared;
  std::vector<code_bars> codes;
  if (is_list) {
    for (py::handle key : all) codes.push_back(bars_of(key, all[key], fields, datetime_index, plan));
  } else {
    codes.push_back(bars_of(py::none(), all, fields, datetime_index, plan));
  }
  const count_goal goal(bar_count);
  py::object get_trade_days = global("get_trade_days");

  // The windows of one code, the candles stacked as the Part does window by
  // window: in front of the older ones, a leading empty candle replaced in
  // the single-frame form.
  auto add = [&](code_bars& c, const bar_range& r) {
    if (!is_list && (c.rows == 0 || c.plan.empty())) {
      c.restart(r);
    } else {
      c.push(r);
    }
  };
  // Until the stacking can stop, the cuts wait and are then made code by
  // code, each code's bars walked once (window by window across all codes,
  // each window touches every code's bars: far more cache misses).  They
  // can wait while the windows taken so far are fewer than bar_count (no
  // code has that many candles yet, and the count is compared in C++ with
  // no effect), and while no cut can raise (every field of every code is
  // among its columns).
  bool waiting = true;
  for (const code_bars& c : codes) waiting = waiting && c.found;
  std::vector<std::pair<std::int64_t, std::int64_t>> pending;
  std::size_t taken = 0;  // windows with trading days so far
  bool started = false;   // the mapping holds its codes / the frame has rows
  auto flush = [&]() {
    for (code_bars& c : codes) {
      c.stacked.reserve(pending.size() + 8);
      for (const auto& w : pending) add(c, cut_window(c, w.first, w.second));
    }
    if (!pending.empty() && !codes.empty()) started = true;
    pending.clear();
    waiting = false;
  };
  std::vector<bar_range> next(codes.size());
  for (py::handle w : date_list) {
    py::object from_text = w[py::int_(0)];
    py::object to_text = w[py::int_(1)];
    py::object days = get_trade_days(from_text, to_text);
    if (py::len(days) == 0) continue;
    const std::int64_t from = timestamp_ns(from_text);
    const std::int64_t to = timestamp_ns(to_text);
    ++taken;
    if (waiting) {
      if (taken == 1 || goal.beyond(taken)) {
        pending.emplace_back(from, to);
        continue;
      }
      flush();
    }
    bool enough = false;
    if (is_list) {
      for (std::size_t k = 0; k < codes.size(); ++k) next[k] = cut_window(codes[k], from, to);
      for (std::size_t k = 0; k < codes.size(); ++k) {
        codes[k].push(next[k]);
        if (started && goal.reached(codes[k].rows)) enough = true;
      }
      if (!codes.empty()) started = true;
    } else {
      code_bars& c = codes.front();
      const bar_range r = cut_window(c, from, to);
      if (c.rows == 0 || c.plan.empty()) {
        c.restart(r);
      } else {
        c.push(r);
        if (goal.reached(c.rows)) enough = true;
      }
    }
    if (enough) break;
  }
  if (waiting) flush();
  std::vector<py::object> frames = results_of(codes);
  if (!is_list) return frames.front();
  py::dict out;
  for (std::size_t k = 0; k < codes.size(); ++k) out[codes[k].key] = frames[k];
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
