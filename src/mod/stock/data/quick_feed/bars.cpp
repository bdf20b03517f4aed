// Bars and history windows: the routed store and loader calls, and the two
// record converters.
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

namespace {

using namespace pybind11::literals;

// Turns a routed look-up that found nothing into NotImplementedError. bar_store and loader answer
// none for a missing key, so their results pass through here before a method is called on them.
py::object need(py::object found) {
  if (found.is_none()) bare_not_implemented();
  return found;
}

// Picks the time converter of one frequency letter from the table on self; a letter missing from
// the table raises whatever its indexing raises.
py::object normaliser(py::handle self, py::handle letter) {
  return QF_AT(self, "_frequncy_dt_normal")[letter];
}

// Python's int() and float(), a ValueError (only) giving the fallback.
template <typename Convert, typename Fallback>
py::object convert_each(py::handle target, py::handle mapping, Convert convert, Fallback fallback) {
  // The keys come from the mapping, not the target: target entries outside the mapping stay as
  // they are, and a mapped key the target lacks raises. The target is changed in place, so an
  // error halfway leaves the earlier keys converted.
  for (py::handle key : py::iter(mapping)) {
    py::object value = target[key];
    PyObject* done = convert(value.ptr(), mapping[key]);
    if (!done) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      // The pending error must be cleared before the fallback runs, since it calls into Python
      // again.
      PyErr_Clear();
      target[key] = fallback(mapping[key]);
      continue;
    }
    target[key] = py::reinterpret_steal<py::object>(done);
  }
  return py::reinterpret_borrow<py::object>(target);
}

}  // namespace

// The mapping gives key to fallback: with {"n": 0}, "12" becomes 12 and "abc" becomes 0. A None
// value raises TypeError, which is passed on.
py::object convert_int(args a) {
  return convert_each(
      a[1], a[2], [](PyObject* v, py::object) { return PyNumber_Long(v); }, [](py::object fb) { return fb; });
}

// The mapping gives key to (fallback, divisor): with (0, 100), "12.5" becomes 0.125, while "abc"
// becomes 0 without being divided.
py::object convert_percentage(args a) {
  return convert_each(
      a[1], a[2],
      [](PyObject* v, py::object pair) -> PyObject* {
        PyObject* f = PyNumber_Float(v);
        if (!f) return nullptr;
        py::object number = py::reinterpret_steal<py::object>(f);
        py::object divisor = pair[py::int_(1)];
        PyObject* r = PyNumber_TrueDivide(number.ptr(), divisor.ptr());
        if (!r) throw py::error_already_set();  // a zero divisor is no fallback case
        return r;
      },
      [](py::object pair) { return py::object(pair[py::int_(0)]); });
}

py::object get_bar(args a) {
  py::object self = arg(a[0]);
  py::object code = QF_AT(arg(a[1]), "order_book_id");
  // Only the last character of the frequency chooses the store, so "1d" and "5d" share one.
  py::object store = need(bar_store(self, code, letter_of(a[3])));
  return store.attr("get_bar")(code, py::int_(stamp_ns(a[2])));
}

py::object get_offset_bars(args a) {
  py::object self = arg(a[0]), code = arg(a[1]), index_dt = arg(a[2]), offset = arg(a[4]);
  py::object store = need(bar_store(self, code, letter_of(a[3])));
  py::object rows = store.attr("get_bars")(code, index_dt);
  py::object names = QF_AT(store, "fields");
  py::object row;
  try {
    // The same offset is passed twice, and the position that comes back is used directly as a row
    // number.
    py::object pos = QF_G("ensure_divider_fdx")(rows, index_dt, offset, offset);
    const int negative = PyObject_RichCompareBool(pos.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    // A negative position would count from the end of the rows, so it is clamped to the first row:
    // -2 reads row 0.
    if (negative) pos = py::int_(0);
    row = rows[pos];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    // An IndexError from the search or from the row read falls back to the last row. With no rows
    // at all this read fails too, and that error reaches the caller.
    row = rows[py::int_(-1)];
  }
  py::dict out;
  py::iterator n = py::iter(names), v = py::iter(row);
  // Names and values are paired in order and the shorter of the two ends the walk; a repeated name
  // keeps its last value.
  for (; n != py::iterator::sentinel() && v != py::iterator::sentinel(); ++n, ++v) out[*n] = *v;
  return std::move(out);
}

py::object history_window(args a) {
  py::object self = arg(a[0]), symbol = arg(a[1]), frequency = arg(a[4]);
  py::object l = need(loader(self, symbol, letter_of(frequency)));
  py::object count = count_of(frequency);
  py::object answer = l.attr("history")(symbol, arg(a[2]), arg(a[3]), count, arg(a[5]), arg(a[6]), arg(a[7]),
                                        arg(a[8]), arg(a[9]));
  // The truth test gives 1, 0 or -1 for an error. The last two both enter here, so the pending
  // error has to be checked before the bare data is returned.
  if (PyObject_IsTrue(a[10]) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return answer["data"];
  }
  py::object index = QF_G("np").attr("asarray")(answer["index"]).attr("astype")("datetime64[ns]");
  return QF_G("pd").attr("DataFrame")("index"_a = index, "data"_a = answer["data"]);
}

namespace {

// The framework's two history queries: code, loader (or the bare failure),
// normaliser and count, in that order.
struct framework_query {
  py::object code, loader, normal, count;

  // The loader is resolved before the normaliser and the count, so an unrouted code raises
  // NotImplementedError even when its frequency has no valid count. The `loader` member hides the
  // function of that name, hence the qualified call.
  framework_query(py::handle self, py::handle instrument, py::handle frequency)
      : code(QF_AT(instrument, "order_book_id")) {
    py::object letter = letter_of(frequency);
    loader = need(quick_feed::loader(self, code, letter));
    normal = normaliser(self, letter);
    count = count_of(frequency);
  }
};

}  // namespace

py::object history_bars(args a) {
  framework_query q(a[0], a[1], a[3]);
  // The window end and the adjustment reference go through the same normaliser, so the loader gets
  // both in the form its frequency uses.
  py::object end = q.normal(arg(a[5])), reference = q.normal(arg(a[9]));
  return q.loader.attr("history")(q.code, end, arg(a[2]), q.count, arg(a[4]), arg(a[6]), arg(a[8]),
                                  "fq_date"_a = reference, "include_now"_a = arg(a[7]));
}

py::object date_range_bars(args a) {
  framework_query q(a[0], a[1], a[4]);
  py::object start = q.normal(arg(a[2])), end = q.normal(arg(a[3]));
  // None fills the place where history_bars passes a[2], as the range is bounded by dates here.
  // The end still comes second, and the start follows as an extra positional argument.
  return q.loader.attr("history")(q.code, end, py::none(), q.count, arg(a[5]), arg(a[6]), arg(a[8]), start,
                                  "fq_date"_a = arg(a[9]));
}

}  // namespace zx::quick_feed
