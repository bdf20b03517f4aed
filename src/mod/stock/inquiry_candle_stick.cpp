// get_candle_stick_future: candlesticks at minute steps (the completed
// candles plus the one still forming), day steps (get_price as it is) and
// week, month and year windows (day_step_process).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/fastfn.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

using fastarg::opt;

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A label that is not text simply compares unequal, so odd column names fall through to the last
// rule of forming_candle.
bool equals(py::handle a, const char* text) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The one candle of the bars after the boundary: open of the oldest; close,
// settle, open_interest and any other column of the newest; volume and
// turnover summed; high the maximum, low the minimum.  Labelled with the
// newest bar's time.
py::object forming_candle(py::handle bars) {
  // Empty bars go back as they are, since the first and last rows read below would not exist.
  if (py::len(bars) == 0) return py::reinterpret_borrow<py::object>(bars);
  py::object iloc = bars.attr("iloc");
  py::dict row;
  for (py::handle column : bars.attr("columns")) {
    py::object series = bars[column];
    py::object value;
    // Two bars with open 10 and 11, high 12 and 13, low 9 and 8, close 11 and 12, volume 100 and
    // 50 give open 10, high 13, low 8, close 12, volume 150.
    if (equals(column, "open"))
      value = series.attr("iloc")[py::int_(0)];
    else if (equals(column, "volume") || equals(column, "turnover"))
      value = series.attr("sum")();
    else if (equals(column, "high"))
      value = series.attr("max")();
    else if (equals(column, "low"))
      value = series.attr("min")();
    else
      value = series.attr("iloc")[py::int_(-1)];
    // A list of one value makes the column one row long, to match the one label.
    row[column] = py::list(py::make_tuple(value));
  }
  py::list label;
  label.append(bars.attr("index")[py::int_(-1)]);
  py::object index = global("pd").attr("Index")(label, "name"_a = bars.attr("index").attr("name"));
  return global("pd").attr("DataFrame")(row, "index"_a = index, "columns"_a = bars.attr("columns"));
}

// Takes the shapes get_price may answer with: a dict gives one candle per code in a new dict, a
// frame gives one candle, and anything else passes through unchanged.
py::object forming(py::handle bars) {
  if (PyDict_Check(bars.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(bars)) out[item.first] = forming_candle(item.second);
    return out;
  }
  if (py::hasattr(bars, "columns")) return forming_candle(bars);
  return py::reinterpret_borrow<py::object>(bars);
}

// The forming candle after the completed ones, in the completed candles'
// column order.
py::object joined(py::handle done, py::handle candle) {
  py::object part = py::reinterpret_borrow<py::object>(candle);
  // Reindexing to a frame without columns would drop all of the candle's values, so it is done
  // only when both sides have something to line up.
  if (py::len(done.attr("columns")) && py::len(part))
    part = part.attr("reindex")("columns"_a = done.attr("columns"));
  return global("pd").attr("concat")(py::make_tuple(done, part), "axis"_a = 0);
}

// Finds the last step boundary at or before end_date, builds the forming candle from the 1m bars
// after it and asks get_price for the completed candles up to it. With step 5 and an end of 10:03
// the boundary is 10:00: the bars of 10:01 to 10:03 form one candle, and bar_count - 1 completed
// ones go before it.
py::object minute_candles(py::handle securities, py::object end_date, py::handle fre_step, long step,
                          py::handle fields, py::handle skip_paused, py::handle fq, py::handle bar_count,
                          py::handle is_panel) {
  py::object pd = global("pd");
  py::object ts = pd.attr("Timestamp");
  // An end in the future is cut back to the current minute, so that the boundary is sought from
  // the present.
  if (less(ts.attr("now")(), ts(end_date))) end_date = ts.attr("now")().attr("strftime")("%Y%m%d %H:%M:00");
  // One step's worth of minutes is enough to meet a boundary when they follow on without a gap.
  // For a list of securities get_trade_minutes looks at the first code only.
  py::object found =
      global("get_trade_minutes")(securities, py::none(), "end_date"_a = end_date, "count"_a = step);
  std::vector<py::object> index;
  for (py::handle t : found) index.push_back(t.attr("to_pydatetime")());
  // Newest first, so the place of the boundary is also the number of bars after it.
  std::stable_sort(index.begin(), index.end(),
                   [](const py::object& x, const py::object& y) { return less(y, x); });
  std::size_t i = 0;
  for (; i < index.size(); ++i) {
    const long minute = ts(index[i]).attr("minute").cast<long>();
    if (step == 60 ? minute == 0 : minute % step == 0) break;
  }
  // With no boundary found, the oldest minute serves as one. The test of i keeps an empty index
  // from wrapping the unsigned count below zero.
  if (i == index.size() && i) --i;
  if (step == 60 && i == 59) i = 0;
  py::object get_price = global("get_price");
  // At i 0 no candle is forming, and get_price answers alone with the full bar_count. Step 1
  // always ends here, as every minute divides by 1.
  if (i == 0)
    return get_price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                     "bar_count"_a = bar_count, "is_panel"_a = is_panel);
  // The bars after the boundary make the forming candle; the boundary minute
  // closes the last completed one.
  py::object e_data = forming(get_price(securities, py::none(), end_date, "1m", fields, skip_paused, fq,
                                        "bar_count"_a = i, "is_panel"_a = false));
  const bool is_list = PyList_Check(securities.ptr());
  // For a bar_count of 0 or 1 the forming candle is the whole answer, and no completed candles are
  // fetched.
  if (!less(py::int_(1), bar_count)) {
    if (is_list && truth(is_panel)) return global("pd_Panel").attr("from_dict")(e_data, "orient"_a = "minor");
    return e_data;
  }
  py::object boundary = ts(index[i]).attr("strftime")("%Y%m%d %H:%M:00");
  // The forming candle takes one of the places: a bar_count of 5 asks for 4 here. is_panel stays
  // false because the joining below needs a frame per code.
  py::object data = get_price(securities, py::none(), boundary, fre_step, fields, skip_paused, fq,
                              "bar_count"_a = bar_count.attr("__sub__")(1), "is_panel"_a = false);
  if (is_list) {
    // A code with only a forming candle gets that alone; a code with only completed candles keeps
    // them as they are.
    for (py::handle code : securities) {
      const bool in_e = e_data.attr("__contains__")(code).cast<bool>();
      const bool in_data = data.attr("__contains__")(code).cast<bool>();
      if (in_e && in_data)
        data[code] = joined(data[code], e_data[code]);
      else if (in_e)
        data[code] = e_data[code];
    }
    if (truth(is_panel)) return global("pd_Panel").attr("from_dict")(data, "orient"_a = "minor");
    return data;
  }
  if (PyUnicode_Check(securities.ptr())) return joined(data, e_data);
  return data;
}

// Splits fre_step into a count and a unit, then picks the minute, day or window path; a unit or
// minute step outside the known ones gives None.
py::object get_candle_stick_future(PyObject* const* a) {
  py::handle securities = a[0], fields = a[3], skip_paused = a[4], fq = a[5], bar_count = a[6],
             is_panel = a[7];
  py::object end_date = py::reinterpret_borrow<py::object>(a[1]);
  py::object fre_step = py::reinterpret_borrow<py::object>(a[2]);
  if (securities.is_none() || less(bar_count, py::int_(0))) return py::none();
  // Checked before the minute path compares end_date with a current time that has no zone, a
  // comparison pandas refuses for zoned times.
  refuse_zoned(end_date, "end_date");
  std::string frequency;
  long step = 0;
  // The whole words must be caught first: cut as count and unit, "week" would try to read "wee" as
  // a number.
  if (equals(fre_step, "week") || equals(fre_step, "month") || equals(fre_step, "year")) {
    frequency = fre_step.cast<std::string>();
  } else {
    py::object stripped = fre_step.attr("strip")();
    // A bare unit means one of it: "m" becomes step 1 and "1m", the form passed on to get_price.
    if (py::len(stripped) == 1) {
      step = 1;
      frequency = stripped.cast<std::string>();
      fre_step = py::str("1") + stripped;
    } else {
      // Everything before the last character is the count, so "15m" gives 15 and "m"; text that is
      // no number raises Python's ValueError.
      py::object count = py::reinterpret_steal<py::object>(PyNumber_Long(
          fre_step[py::reinterpret_steal<py::object>(PySlice_New(Py_None, py::int_(-1).ptr(), Py_None))]
              .ptr()));
      if (!count) throw py::error_already_set();
      step = count.cast<long>();
      frequency = py::str(fre_step[py::int_(-1)]).cast<std::string>();
    }
  }
  if (frequency == "m") {
    // Each of these steps divides the hour, so the boundaries fall on the same minutes in every
    // hour.
    if (step != 1 && step != 5 && step != 15 && step != 30 && step != 60) return py::none();
    return minute_candles(securities, end_date, fre_step, step, fields, skip_paused, fq, bar_count, is_panel);
  }
  if (frequency == "d")
    return global("get_price")(securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                               "bar_count"_a = bar_count, "is_panel"_a = is_panel);
  const char* windows = frequency == "week"    ? "get_wek_interval"
                        : frequency == "month" ? "get_mon_interval"
                        : frequency == "year"  ? "get_yea_interval"
                                               : nullptr;
  if (!windows) return py::none();
  py::object date_list = global(windows)(end_date, bar_count);
  // day_step_process reads the first window as the newest and the last as the oldest, so the order
  // is turned round in place before the call.
  date_list.attr("reverse")();
  return global("day_step_process")("d", date_list, securities, fields, skip_paused, fq, bar_count, is_panel);
}

}  // namespace

py::object make_get_candle_stick_future() {
  // The order of the parameters fixes the places a[0] to a[7] that get_candle_stick_future reads;
  // move both together.
  return fastfn::function(
      {"get_candle_stick_future", "", kModule},
      {"securities", opt("end_date", py::str("20180101")), opt("fre_step", py::str("1d")),
       opt("fields", py::none()), opt("skip_paused", py::bool_(false)), opt("fq", py::str("pre")),
       opt("bar_count", py::int_(0)), opt("is_panel", py::bool_(false))},
      [](PyObject* const* a) { return get_candle_stick_future(a); });
}

}  // namespace zx::inquiry_desk
