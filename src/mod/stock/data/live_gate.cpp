// zantrix.mod.stock.data.live_gate: a bar store's stored rows with today's
// live rows appended, each live bar completed with the fields the quote
// services do not send.
//
// quotation_get_remote picks a getter by instrument kind and frequency; each
// getter binds its kind's completion routine to the last stored row, runs
// the kind's quote request through LiveFeed, and appends the live rows that
// are later than the last stored bar, in the store's columns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/docs.hpp"
#include "common/fastarg.hpp"
#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/name_table.hpp"
#include "common/namedfn.hpp"
#include "mod/stock/data/live_gate_shared.hpp"

namespace zx::live_gate {

// Joins today's live bars to stored rows. dispatch turns the instrument's enum_type and the
// frequency into a getter name; the getter hands a completion function seeded with the last stored
// row to a request, cuts the returned frame down to later bars and stacks them under the stored
// array. Getters, completion routines, request classes and libraries are looked up by name in the
// module dict at call time, so the module init has to place them there before the first call.
// Ordinary errors inside dispatch end as a log record plus the unchanged stored rows, while a
// getter called directly lets them out.
py::object global(PyObject* n) {
  PyObject* v = modattr::global(n);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

PyObject* name(const char* text) { return fields::named(text); }

namespace {

using namespace pybind11::literals;

py::object g(const char* n) { return global(name(n)); }

enum class kind { stock, futures, option };

// ---- one getter -------------------------------------------------------------------------

// Step 1: the final stored row under the field names, shorter of the two.
py::dict last_row(py::handle field, py::handle last_data) {
  // last_data needs at least one row: index -1 on an empty array raises, and then no request is
  // made.
  py::object row = last_data[py::int_(-1)];
  py::dict out;
  py::iterator names = py::iter(field), values = py::iter(row);
  // Stops at the shorter side, so a name without a value is absent from the dict rather than None.
  // Fields (a, b, c) over a row (1, 2) give {a: 1, b: 2}, which is why later reads of the dict
  // test for a key or use get.
  while (names != py::iterator::sentinel() && values != py::iterator::sentinel()) {
    out[*names] = *values;
    ++names;
    ++values;
  }
  return out;
}

bool contains(py::handle seq, py::handle item) {
  const int r = PySequence_Contains(seq.ptr(), item.ptr());
  // -1 means the comparison itself raised; it must not be read as "not contained", or a Python
  // error would stay pending.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool contains(py::handle seq, const char* text) { return contains(seq, py::str(text)); }

// Step 6: a time column as int64 nanoseconds, at midnight for daily bars.
py::object nanoseconds(const py::object& column, bool daily) {
  py::object index = g("pd").attr("DatetimeIndex")(column);
  // Cuts the time of day off, so a daily bar stamped 15:00 gets the same number as midnight of
  // that day and does not count as later than a stored bar of the same date.
  if (daily) index = index.attr("normalize")();
  return index.attr("asi8");
}

bool plain_number(PyObject* v, PyObject* numpy_number) {
  // Python's bool is a subclass of int, so it is excluded by hand; otherwise a column of True and
  // False would be turned into 1.0 and 0.0.
  if (PyFloat_Check(v) || (PyLong_Check(v) && !PyBool_Check(v))) return true;
  const int r = PyObject_IsInstance(v, numpy_number);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A selected column as an array; an object column's None become NaN, and a
// column that then holds numbers only becomes float64, so the result keeps
// the stored rows' numeric element type.
py::array live_column(const py::object& column) {
  py::array values = column.attr("to_numpy")();
  if (values.dtype().kind() != 'O') return values;
  // to_numpy may hand out the frame's own buffer, so the None replacement below works on a copy.
  // The copy is also contiguous, which the plain pointer walk over items relies on.
  values = values.attr("copy")();
  auto* items = static_cast<PyObject**>(values.mutable_data());
  const py::object numpy_number = g("np").attr("number");
  bool numbers = true;
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    if (items[i] == Py_None) {
      // Each slot of an object array owns one reference: the one to None is given up, and the new
      // float's reference passes to the slot.
      Py_DECREF(items[i]);
      items[i] = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
    }
    // Once a non-number is met the type test is skipped, but the loop runs on to replace the
    // remaining None. [1, None, 2.5] becomes float64 [1.0, nan, 2.5]; [1, None, "x"] stays an
    // object array holding 1, nan and "x".
    numbers = numbers && plain_number(items[i], numpy_number.ptr());
  }
  return numbers ? py::array(values.attr("astype")("float64")) : values;
}

// The result is last_data itself, not a copy, when the feed gives nothing or nothing later;
// otherwise it is a new array and last_data is left as it was. field has to name the columns of
// last_data in their order.
py::object getter(kind k, bool daily, py::handle instrument, py::handle start_dt, py::handle end_dt,
                  py::handle field, py::handle last_data) {
  py::dict stored = last_row(field, last_data);
  const char* routine = k == kind::stock     ? "_data_fix"
                        : k == kind::futures ? "_data_future_fix"
                                             : "_data_option_fix";

  if (k == kind::stock) {
    py::object code = instrument.attr("order_book_id");
    stored["order_book_id"] = code;
    if (contains(field, "factor")) {
      py::object today = g("_real_factor")(code);
      // Today's factor wins if it is truthy; None or 0 falls back to the stored row's factor, and
      // to None when the row has no such value.
      stored["factor"] = truthy(today) ? today : py::object(stored.attr("get")("factor"));
    }
    // Travels inside the stored row, so the completion routine gets it through last_data. The
    // lookup is skipped when prev_close is not among the fields.
    if (daily && contains(field, "prev_close")) stored["pre_field_fn"] = g("_real_pre_field")(code);
  }
  py::dict bound;
  bound["last_data"] = stored;
  if (k == kind::stock && !daily) {
    // Daily stock bars go to the same _data_fix without this keyword, so that routine has to work
    // with and without rm_mins.
    py::list minutes;
    minutes.append("0930");
    bound["rm_mins"] = minutes;
  }
  // The partial keeps a reference to the stored dict, so all calls made for this frame share one
  // last_data, including any change a call makes to it.
  py::object fix = g("partial")(g(routine), **bound);
  const char* date_type = daily ? "daily" : "minute";

  py::object frame;
  if (k == kind::stock) {
    // The minute call leaves date_type out and relies on stock_base's default, "minute".
    frame = daily ? g("stock_base")(instrument, start_dt, end_dt, date_type, "data_fix_fn"_a = fix)
                  : g("stock_base")(instrument, start_dt, end_dt, "data_fix_fn"_a = fix);
  } else {
    py::object request = g(k == kind::futures ? "FutureBaseDataRequest" : "OptionBaseDataRequest")(
        instrument, "data_fix_fn"_a = fix);
    py::object feed = g("LiveFeed")(g("system_log"), request);
    py::object pd = g("pd");
    frame =
        feed.attr("get_live_feed")(pd.attr("Timestamp")(start_dt), pd.attr("Timestamp")(end_dt), date_type);
  }
  if (frame.is_none() || py::len(frame) == 0) return py::reinterpret_borrow<py::object>(last_data);

  // Bar times as nanoseconds; the daily option getter's bar time is `date`,
  // and the option getters convert both of their time columns.
  const char* time_column = (k == kind::option && daily) ? "date" : "trade_date";
  // Option minutes filter on trade_date and also convert date; option days do the reverse. The
  // second column is optional in the frame, whereas the time column must be there even if field
  // does not ask for it.
  const char* other_column = k == kind::option ? (daily ? "trade_date" : "date") : nullptr;
  py::dict converted;
  converted[time_column] = nanoseconds(frame[time_column], daily);
  if (other_column && contains(frame.attr("columns"), other_column))
    converted[other_column] = nanoseconds(frame[other_column], daily);

  // Live bars not later than the last stored bar are dropped.
  py::object keep = py::none();
  // Without the time column in both field and the stored row there is nothing to compare with, so
  // keep stays None and all live rows are appended.
  if (contains(field, time_column) && stored.contains(time_column)) {
    // The stored time has to be int64 nanoseconds as well for this to mean anything. The test is
    // strict: with a stored bar at 09:31 and live bars at 09:31 and 09:32, the mask is [False,
    // True] and the stored bar is not doubled.
    keep = converted[time_column].attr("__gt__")(stored[time_column]);
    if (!truthy(keep.attr("any")())) return py::reinterpret_borrow<py::object>(last_data);
  }

  py::list arrays;
  for (py::handle f : py::iter(field)) {
    // Time columns come from converted, so the appended rows carry the same integers the filter
    // used and not the frame's timestamps.
    py::object values = converted.contains(f) ? py::object(converted[f]) : py::object(live_column(frame[f]));
    arrays.append(keep.is_none() ? values : py::object(values[keep]));
  }
  py::object np = g("np");
  // Each array is one column: 5 fields with 2 kept bars stack to shape (2, 5), and concatenate
  // then needs last_data to be 5 wide too.
  py::object live = np.attr("stack")(arrays, "axis"_a = 1);
  return np.attr("concatenate")(py::make_tuple(last_data, live));
}

// stock_base(instrument, start_dt=None, end_dt=None, date_type='minute',
// **extra_params): the keywords go to the request.
const fastarg::params& stock_base_params() {
  // Never deleted, so the Python default values it holds are not released by a static destructor
  // after the interpreter has shut down.
  static const fastarg::params* p = new fastarg::params(
      "stock_base", {"instrument", fastarg::opt("start_dt", py::none()), fastarg::opt("end_dt", py::none()),
                     fastarg::opt("date_type", py::str("minute"))});
  return *p;
}

PyObject* f_stock_base(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  PyObject* extra = nullptr;
  if (!stock_base_params().parse(args, static_cast<std::size_t>(nargs), kwnames, a, &extra)) return nullptr;
  // Keywords that match no parameter arrive in extra as a reference this function owns; null means
  // there were none.
  py::dict params = extra ? py::reinterpret_steal<py::dict>(extra) : py::dict();
  return entry([&] {
    py::object request = g("StockBaseDataRequest")(py::handle(a[0]), **params);
    py::object feed = g("LiveFeed")(g("system_log"), request);
    py::object pd = g("pd");
    // A start_dt or end_dt left at None becomes NaT here.
    return feed.attr("get_live_feed")(pd.attr("Timestamp")(py::handle(a[1])),
                                      pd.attr("Timestamp")(py::handle(a[2])), py::handle(a[3]));
  });
}

// Must stay static: the function object made from it keeps a pointer to this struct.
PyMethodDef stock_base_def = {"stock_base", ZX_FASTCALL(f_stock_base), METH_FASTCALL | METH_KEYWORDS,
                              nullptr};

// ---- the entry ---------------------------------------------------------------------------

py::object dispatch(py::handle instrument, py::handle start_date, py::handle end_date, py::handle last_data,
                    py::handle fre, py::handle fields) {
  py::object type = instrument.attr("enum_type");
  // Any fre other than "1d" selects a minute getter, so "5m" is handled like "1m".
  const bool daily = equals(fre, py::str("1d").ptr());
  const char* getter_name = nullptr;
  // The sets are tried in this order, so a type listed in more than one takes the first match.
  if (contains(g("INST_TYPE_IN_FUTURE_ACCOUNT"), type))
    getter_name = daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get";
  else if (contains(g("INST_TYPE_IN_STOCK_ACCOUNT"), type))
    getter_name = daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get";
  else if (contains(g("INST_TYPE_IN_OPTION_ACCOUNT"), type))
    getter_name = daily ? "option_daily_quotation_get" : "option_minute_quotation_get";
  // A type in none of the three sets is no error: the stored rows go back without a request.
  if (!getter_name) return py::reinterpret_borrow<py::object>(last_data);
  // Mind the order: dispatch receives last_data before fields, the getters take field before
  // last_data.
  return g(getter_name)(instrument, start_date, end_date, fields, last_data);
}

py::object quotation_get_remote(PyObject* const* a) {
  {
    try {
      return dispatch(a[0], a[1], a[2], a[3], a[4], a[5]);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      py::dict extra;
      extra["symbol"] = py::getattr(a[0], "order_book_id", py::none());
      extra["start_date"] = py::str(py::handle(a[1]));
      extra["end_date"] = py::str(py::handle(a[2]));
      extra["reason"] = py::str(e.value());
      // extra has to be complete before this. restore makes the exception pending again and the
      // next line fetches it back out, so the logging call starts with no error set; pending is
      // then dropped with the block and the error ends here.
      e.restore();
      py::error_already_set pending;  // put aside while the record is written
      g("system_log").attr("error")("quotation_get_remote_fail", "extra"_a = extra);
    }
    return py::reinterpret_borrow<py::object>(a[3]);
  }
}

// Kind and frequency are template arguments, so the lambda captures nothing. The indexes a[0] to
// a[4] follow the order of the parameter names.
template <kind K, bool Daily>
py::object getter_function(const char* name) {
  return fastfn::function({name, "", kModule}, {"instrument", "start_dt", "end_dt", "field", "last_data"},
                          [](PyObject* const* a) { return getter(K, Daily, a[0], a[1], a[2], a[3], a[4]); });
}

// The getter names registered here must match the strings in dispatch, which finds them by name.
void add_entry_and_getters(py::module_& m) {
  m.attr("quotation_get_remote") =
      fastfn::function({"quotation_get_remote", "", kModule},
                       {"instrument", "start_date", "end_date", "last_data", "fre", "fields"},
                       [](PyObject* const* a) { return quotation_get_remote(a); });
  m.attr("option_daily_quotation_get") = getter_function<kind::option, true>("option_daily_quotation_get");
  m.attr("option_minute_quotation_get") = getter_function<kind::option, false>("option_minute_quotation_get");
  m.attr("futures_minute_quotation_get") =
      getter_function<kind::futures, false>("futures_minute_quotation_get");
  m.attr("futures_daily_quotation_get") = getter_function<kind::futures, true>("futures_daily_quotation_get");
  using namedfn::param;
  // This signature describes the function to callers, while the parsing follows stock_base_params;
  // a changed parameter or default has to be changed in both.
  m.attr("stock_base") = namedfn::make(
      steal(PyCFunction_NewEx(&stock_base_def, nullptr, nullptr)), "stock_base", kModule, py::none(),
      namedfn::signature({param{"instrument"}, param{"start_dt", namedfn::positional_or_keyword, py::none()},
                          param{"end_dt", namedfn::positional_or_keyword, py::none()},
                          param{"date_type", namedfn::positional_or_keyword, py::str("minute")},
                          param{"extra_params", namedfn::var_keyword}}));
  m.attr("stock_daily_quotation_get") = getter_function<kind::stock, true>("stock_daily_quotation_get");
  m.attr("stock_minute_quotation_get") = getter_function<kind::stock, false>("stock_minute_quotation_get");
}

}  // namespace

}  // namespace zx::live_gate

using namespace zx;
using namespace zx::live_gate;

ZX_MODULE(live_gate, m) {
  py::options options;
  options.disable_function_signatures();
  // Comes first because the bring calls below are given no module and work on the one bound here.
  modattr::bind(m);
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  for (const char* mod : {"os", "base64", "hashlib", "decimal"}) m.attr(mod) = py::module_::import(mod);
  modattr::bring("datetime", "datetime");
  modattr::bring("functools", "partial");
  modattr::bring("cachetools", "TTLCache");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring("zantrix.mod.kelpo.data.side_hdf_vault", "SideHDFVault");
  for (const char* set :
       {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    modattr::bring("zantrix.mod.stock.model", set);
  for (const char* cls :
       {"FutureBaseDataRequest", "LiveFeed", "StockBaseDataRequest", "OptionBaseDataRequest"})
    modattr::bring("zantrix.mod.stock.data.live_feed", cls);

  add_entry_and_getters(m);
  add_factors(m);
  add_fixes(m);
  // Runs after the functions are added, since the texts are matched to them by name.
  docs::apply(m, {
      {"quotation_get_remote",
       "给已存的 bar 行 last_data 补上当天的实时 bar：按合约类型和频率 fre（\"1d\"/\"1m\"）选取器取\n"
       "start_date 至 end_date 的实时行，按列 fields 接在后面；取数失败时记日志并返回原来的行。"},
      {"option_daily_quotation_get", "期权当天的实时日 bar，按列 field 接在 last_data 之后。"},
      {"option_minute_quotation_get", "期权 start_dt 至 end_dt 的实时分钟 bar，按列 field 接在 last_data 之后。"},
      {"futures_minute_quotation_get", "期货 start_dt 至 end_dt 的实时分钟 bar，按列 field 接在 last_data 之后。"},
      {"futures_daily_quotation_get", "期货当天的实时日 bar，按列 field 接在 last_data 之后。"},
      {"stock_base", "股票 start_dt 至 end_dt 的实时行情 DataFrame（date_type 为 \"minute\" 或 \"daily\"）；\n"
                     "extra_params 原样交给 StockBaseDataRequest 的构造。"},
      {"stock_daily_quotation_get", "股票当天的实时日 bar（补齐涨跌停价、昨收与复权因子），按列 field 接在 last_data 之后。"},
      {"stock_minute_quotation_get", "股票 start_dt 至 end_dt 的实时分钟 bar，按列 field 接在 last_data 之后。"},
  });
  m.doc() =
      "实时 bar 的补全：把当天的实时行接在已存的 bar 行之后，并补齐涨跌停价、昨收价和复权因子。\n\n"
      "入口 quotation_get_remote 按合约类型与频率选用 stock_/futures_/option_ 的 daily/minute_quotation_get。";
}
