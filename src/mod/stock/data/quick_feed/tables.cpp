// Extra tables (by table name) and ticks (the stock tick store).
#include <algorithm>

#include "common/ndspan.hpp"
#include "core/ticks/merge.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

namespace {

using namespace pybind11::literals;

// Finds the reader of a table in _extra_reader, for the extra_* functions below. Just a KeyError
// is turned into bare_not_implemented; any other look-up error, such as a TypeError for an
// unhashable name, goes on to the caller.
py::object reader(py::handle self, py::handle table) {
  py::object readers = QF_AT(self, "_extra_reader");
  PyObject* hit = PyObject_GetItem(readers.ptr(), table.ptr());
  if (hit) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return bare_not_implemented();
}

// Puts "date" in front, since extra_frame pops that column for its index: ["open"] becomes
// ["date", "open"]. The sum is a new list, so the caller's own list stays as it was.
py::object with_date(py::handle fields) {
  py::list head;
  head.append("date");
  PyObject* r = PyNumber_Add(head.ptr(), fields.ptr());  // a non-list is Python's own TypeError
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::int_ store_time(py::handle dt) { return py::int_(QF_G("pd").attr("Timestamp")(dt).attr("value")); }

// Popping "date" changes the answer itself and keeps the dates out of the frame's columns; what is
// left becomes the columns.
py::object extra_frame(py::object answer) {
  py::object np = QF_G("np");
  py::array dates = np.attr("asarray")(answer.attr("pop")("date"));
  py::object index;
  // Text dates are nanosecond counts: "1514764800000000000" becomes 2018-01-01. The step through
  // float64 also takes text with an exponent, which a direct parse to int64 refuses.
  if (py::str(dates.attr("dtype").attr("str")).cast<std::string>().rfind("<U", 0) == 0)
    index = dates.attr("astype")("float64").attr("astype")("int64").attr("view")("datetime64[ns]");
  else
    index = dates.attr("astype")("datetime64[ns]");
  return QF_G("pd").attr("DataFrame")(answer, "index"_a = QF_G("pd").attr("DatetimeIndex")(index));
}

py::object tick_store(py::handle self, py::handle code) {
  py::object store = bar_store(self, code, py::str("k"));
  // The callers call get_ticks on the result at once, so None must not reach them.
  if (store.is_none()) bare_not_implemented();
  return store;
}

}  // namespace

py::object extra_bar(args a) {
  py::object r = reader(a[0], a[1]);
  return r.attr("get_bar")(arg(a[2]), store_time(a[3]));
}

py::object extra_bars(args a) {
  py::object r = reader(a[0], a[1]);
  // Only a list chooses fields. Anything else takes the reader's own "fields" unchanged, which
  // must then hold "date" for extra_frame.
  py::object names = PyList_Check(a[3]) ? with_date(a[3]) : py::object(QF_AT(r, "fields"));
  return extra_frame(r.attr("get_bars")(arg(a[2]), names));
}

py::object extra_history_bars(args a) {
  py::object r = reader(a[0], a[1]);
  py::object names = with_date(a[3]);
  return extra_frame(r.attr("history_bars")(arg(a[2]), names, arg(a[4]), store_time(a[5])));
}

py::object extra_date_range_bars(args a) {
  py::object r = reader(a[0], a[1]);
  // Locals fix the order of the conversions, which C++ leaves open among call arguments: bad
  // fields fail first, then the start, then the end.
  py::object names = with_date(a[3]);
  py::int_ start = store_time(a[4]);
  py::int_ end = store_time(a[5]);
  return extra_frame(r.attr("date_range_bars")(arg(a[2]), names, start, end));
}

py::object get_ticks(args a) {
  py::object code = QF_AT(arg(a[1]), "order_book_id");
  return tick_store(a[0], code).attr("get_ticks")(code, arg(a[2]), arg(a[3]), arg(a[4]));
}

py::object history_ticks(args a) {
  py::object code = QF_AT(arg(a[1]), "order_book_id");
  py::object frame =
      tick_store(a[0], code)
          .attr("get_ticks")(code, py::none(), arg(a[4]), arg(a[3]), "bar_count"_a = arg(a[2]));
  // A count of 5 slices from -5 and keeps the last 5 rows; a shorter frame comes back whole.
  py::object negative = arg(a[2]).attr("__neg__")();
  return frame.attr("iloc")[py::slice(negative, py::none(), py::none())];
}

py::object get_merge_ticks(args a) {
  py::object self = arg(a[0]), trading_date = arg(a[2]), last_dt = arg(a[3]);
  py::object pd = QF_G("pd"), np = QF_G("np");
  // Without a last_dt the ticks start at trading_date.
  py::object start = PyObject_IsTrue(last_dt.ptr()) == 1 ? last_dt : trading_date;
  py::object end = pd.attr("Timestamp")(trading_date).attr("replace")("hour"_a = 23, "minute"_a = 59);

  py::list frames, codes;
  py::ssize_t total = 0;
  // Frames and codes grow together, empty frames included, so index r means the same code in both
  // lists below.
  for (py::handle code : py::iter(a[1])) {
    py::object frame = tick_store(self, code).attr("get_ticks")(code, start, end);
    total += static_cast<py::ssize_t>(py::len(frame));
    frames.append(frame);
    codes.append(code);
  }
  // This also covers an empty code list, for which frames[0] below would fail.
  if (total == 0) return pd.attr("DataFrame")();

  py::list columns = py::list(frames[0].attr("columns"));
  bool same = true;
  // List equality minds the order too, so the same names in another order take the pandas path.
  for (py::handle f : frames) same = same && py::list(f.attr("columns")).equal(columns);
  if (!same) {
    // Frames of differing columns: pandas aligns them.
    for (std::size_t r = 0; r < frames.size(); ++r) frames[r]["order_book_id"] = codes[r];
    py::object stacked = pd.attr("concat")(frames, "ignore_index"_a = true);
    py::list keys;
    keys.append("trade_date");
    keys.append("order_book_id");
    return stacked.attr("sort_values")(keys, "kind"_a = "stable").attr("reset_index")("drop"_a = true);
  }

  // Every frame has the tick store's columns: stack column by column, with
  // the code column made from the run lengths, and take the merged order
  // computed in src/core.
  py::list sorted_codes = py::module_::import("builtins").attr("sorted")(py::set(codes));
  // Ranks stand in for the codes in the merge: for B and A, A gets 0 and B gets 1. A code asked
  // for twice has two runs of one rank.
  py::dict rank;
  for (std::size_t i = 0; i < sorted_codes.size(); ++i) rank[sorted_codes[i]] = py::int_(i);
  // Holds the arrays whose buffers the runs view, so they outlive the loop and the merge.
  std::vector<py::array> keep;
  std::vector<ticks::run> runs;
  py::list lengths;
  for (std::size_t r = 0; r < frames.size(); ++r) {
    py::array t = np.attr("ascontiguousarray")(frames[r]["trade_date"].attr("to_numpy")(), "datetime64[ns]");
    keep.push_back(t);
    runs.push_back({ndspan::view<std::int64_t>(t), rank[codes[r]].cast<std::int32_t>()});
    lengths.append(py::int_(t.size()));
  }
  std::vector<std::int64_t> order;
  {
    // No Python object may be touched until this block ends; the merge works on plain buffers
    // only.
    py::gil_scoped_release nogil;
    order = ticks::merge_order(runs);
  }
  py::array_t<std::int64_t> take(static_cast<py::ssize_t>(order.size()), order.data());
  py::dict out;
  for (py::handle c : columns) {
    py::list parts;
    // The parts follow the order of the runs, because take numbers the rows across all frames laid
    // end to end.
    for (py::handle f : frames) parts.append(f[c].attr("to_numpy")());
    out[c] = np.attr("concatenate")(parts).attr("take")(take);
  }
  py::object code_array = np.attr("empty")(py::len(codes), "object");
  for (std::size_t r = 0; r < codes.size(); ++r) code_array[py::int_(r)] = codes[r];
  // Codes A and B with lengths 2 and 1 give A, A, B, which the same take then puts in merged
  // order.
  out["order_book_id"] = np.attr("repeat")(code_array, lengths).attr("take")(take);
  return pd.attr("DataFrame")(out);
}

}  // namespace zx::quick_feed
