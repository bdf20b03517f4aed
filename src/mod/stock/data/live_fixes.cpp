// The completion routines of live stock, futures and option rows: the rules
// run in src/core/completion over values read from the three mappings; the
// results are written into the live row only once all are worked out.
#include <datetime.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/pyvalue.hpp"
#include "core/completion/rules.hpp"
#include "mod/stock/data/live_gate_shared.hpp"

namespace zx::live_gate {

namespace cp = completion;

namespace {

// Set by add_fixes before it exports the three routines. The references are held for the life of
// the process and never released, so no destructor touches Python objects at exit.
PyObject* g_number_type = nullptr;     // numpy.number
PyObject* g_timestamp_type = nullptr;  // pandas.Timestamp
PyObject* g_no_minutes = nullptr;      // the default rm_mins, made once

// bool counts as a number because it is a subclass of int. Decimal and numpy.bool_ do not: neither
// is a float, an int or a numpy.number.
bool is_number(PyObject* v) {
  if (PyFloat_Check(v) || PyLong_Check(v)) return true;
  const int r = PyObject_IsInstance(v, g_number_type);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A dict's items straight from the dict; any other mapping through `in` and
// indexing, as the host's code reads it.
PyObject* lookup(PyObject* mapping, PyObject* key, py::object& hold) {
  // Subclasses of dict take this path too, and a missing key does not call __missing__, so reading
  // a defaultdict adds nothing to it. The result is borrowed from the dict and hold stays empty.
  if (PyDict_Check(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  // Asking first makes an absent key a plain null instead of an exception. The item fetched
  // afterwards may be a new object, so hold owns it and must live as long as the returned pointer
  // is used.
  const int has = PySequence_Contains(mapping, key);
  if (has < 0) throw py::error_already_set();
  if (!has) return nullptr;
  hold = steal(PyObject_GetItem(mapping, key));
  return hold.ptr();
}

// The three vectors share one slot number: the value the rules see, the original object, and a
// reference where one is needed. A null object means the key was absent. Pointers taken from a
// dict are borrowed, so the mappings must not change between take and the point where write has
// collected its objects.
struct reader {
  std::vector<cp::value> values;
  std::vector<PyObject*> objects;  // borrowed (or held below)
  std::vector<py::object> held;

  explicit reader(std::size_t n) : values(n), objects(n, nullptr), held(n) {}

  void take(int slot, PyObject* mapping, const char* key) {
    const auto i = static_cast<std::size_t>(slot);
    values[i] = read(mapping, name(key), &objects[i], held[i]);
  }
  // For an object that was computed rather than found in a mapping. Nothing else keeps it alive,
  // so held takes a reference, and the value is classified in the same way as in read.
  void put(int slot, PyObject* object) {
    const auto i = static_cast<std::size_t>(slot);
    held[i] = py::reinterpret_borrow<py::object>(object);
    objects[i] = object;
    cp::value v;
    v.k = object == Py_None ? cp::kind::none : is_number(object) ? cp::kind::number : cp::kind::other;
    if (v.k == cp::kind::number) {
      v.num = PyFloat_AsDouble(object);
      // -1.0 may be a real value, so the error state decides. An int such as 10**400 does not fit
      // a double; its error is cleared and it counts as a non-number with a truth value.
      if (v.num == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        v.k = cp::kind::other;
      }
    }
    if (v.k == cp::kind::other) v.truth = truthy(object);
    values[i] = v;
  }
};

// The results as objects first, then written in table order: a failure
// leaves the row as it came.
template <std::size_t N>
PyObject* write(PyObject* row, const std::array<cp::field, N>& fields, const char* const (&names)[N],
                const reader& r) {
  // Owns a reference to each result before the first write. A copied field may point to an object
  // held only by the row, and overwriting that entry would otherwise free it before its turn.
  std::array<py::object, N> objects;
  for (std::size_t i = 0; i < N; ++i) {
    const cp::field& f = fields[i];
    switch (f.source) {
      case cp::field::computed:
        objects[i] = steal(PyFloat_FromDouble(f.num));
        break;
      case cp::field::whole:
        // The cast drops any fraction, so 1234.0 is stored as the Python int 1234.
        objects[i] = py::int_(static_cast<long long>(f.num));
        break;
      case cp::field::none:
        objects[i] = py::none();
        break;
      case cp::field::copied:
        // Passes the original object on, so a numpy scalar or a text keeps its type; float_of
        // below converts to a Python float instead and can raise.
        objects[i] = py::reinterpret_borrow<py::object>(r.objects[static_cast<std::size_t>(f.slot)]);
        break;
      case cp::field::float_of:
        objects[i] = steal(PyNumber_Float(r.objects[static_cast<std::size_t>(f.slot)]));
        break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (PyObject_SetItem(row, name(names[i]), objects[i].ptr()) < 0) throw py::error_already_set();
  // The caller receives a new reference, which complete_row takes over with reinterpret_steal.
  Py_INCREF(row);
  return row;
}

// Works out the fields and writes them; a rule that meets None or a
// non-number fails the row as the host's arithmetic would (TypeError).
template <typename Rules, std::size_t N>
py::object complete_row(PyObject* live, Rules&& rules, const char* const (&names)[N], const reader& r) {
  // rules() is called inside the try block and finishes before write starts, so a completion_error
  // is raised while the row is still untouched.
  try {
    return py::reinterpret_steal<py::object>(write(live, rules(), names, r));
  } catch (const cp::completion_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    throw py::error_already_set();
  }
}

// "%H%M" of the live row's bar time: datetimes and Timestamps read here,
// anything else through its own strftime (None and NaT, which is a datetime
// subclass too, fail there).
py::object bar_minute(PyObject* row) {
  py::object hold;
  PyObject* t = lookup(row, name("trade_date"), hold);
  if (!t) {
    PyErr_SetObject(PyExc_KeyError, name("trade_date"));
    throw py::error_already_set();
  }
  // The type is compared exactly because the macros read the C fields directly: a subclass may
  // define its own strftime, and NaT has to reach the call below. A bar at 09:30 gives "0930".
  if (PyDateTime_CheckExact(t) || Py_TYPE(t) == reinterpret_cast<PyTypeObject*>(g_timestamp_type)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d%02d", PyDateTime_DATE_GET_HOUR(t), PyDateTime_DATE_GET_MINUTE(t));
    return py::str(buf);
  }
  return steal(PyObject_CallMethod(t, "strftime", "s", "%H%M"));
}

// minute == text, as Python compares the strftime answer (a text that
// holds a lone surrogate, or an answer of another kind, is simply unequal).
bool minute_is(const py::object& minute, const char* text) {
  if (PyUnicode_Check(minute.ptr())) return PyUnicode_CompareWithASCIIString(minute.ptr(), text) == 0;
  return pyvalue::equal(minute, py::str(text));
}

// The common refusal for bars that are not wanted: the minutes listed in rm_mins, the first
// opening bar of a future and the 09:30 bar of an option.
[[noreturn]] void useless() {
  PyErr_SetString(PyExc_ValueError, "useless value.");
  throw py::error_already_set();
}

// Raises KeyError for an absent key, as indexing would. A key that is present with None is
// returned as None.
PyObject* required(PyObject* mapping, const char* key, py::object& hold) {
  PyObject* v = lookup(mapping, name(key), hold);
  if (!v) {
    PyErr_SetObject(PyExc_KeyError, name(key));
    throw py::error_already_set();
  }
  return v;
}

// The parentheses in the format matter: with a bare "O" a tuple would be spread into separate
// arguments, and startswith would not receive its prefixes as one tuple.
bool text_call(PyObject* obj, const char* method, py::handle arg) {
  return truthy(steal(PyObject_CallMethod(obj, method, "(O)", arg.ptr())));
}

// ---- stocks -------------------------------------------------------------------------

double stock_ratio(PyObject* live, PyObject* stored) {
  // Gathers facts only as far as they are needed. Without a true high_limit neither code is read,
  // so a missing order_book_id or ticker raises nothing. A ".BJ" code skips the ticker, and a
  // ticker such as "300750", which matches "30", skips is_st.
  py::object hold, st_hold;
  PyObject* high = nullptr;
  const cp::value h = read(stored, name("high_limit"), &high, hold);
  cp::stock::ratio_facts f{cp::truthy(h), false, false, false};
  if (f.high_limit_true) {
    py::object a, b;
    f.beijing = text_call(required(stored, "order_book_id", a), "endswith", py::str(".BJ"));
    if (!f.beijing) {
      f.growth_board =
          text_call(required(live, "ticker", b), "startswith", py::make_tuple("30", "688", "689"));
      PyObject* st = nullptr;
      f.st = !f.growth_board && cp::truthy(read(stored, name("is_st"), &st, st_hold));
    }
  }
  return cp::stock::limit_ratio(f);
}

py::object data_fix(PyObject* const* a) {
  {
    namespace st = cp::stock;
    // The order is that of the argument list in add_fixes: stored is last_data and previous is
    // last_symbol_dict. The slot prefixes l_, s_ and p_ below stand for these three sources.
    PyObject *live = a[0], *stored = a[1], *previous = a[2], *minutes = a[3];
    const py::object minute = bar_minute(live);
    const int drop = PySequence_Contains(minutes, minute.ptr());
    if (drop < 0) throw py::error_already_set();
    if (drop) useless();
    // An empty rm_mins, which is the default, selects the daily rules. A non-empty list both names
    // the minutes to refuse and switches to the minute rules.
    const bool daily = !truthy(minutes);
    const double ratio = stock_ratio(live, stored);

    reader r(st::count);
    r.take(st::l_close, live, "close");
    r.take(st::l_high, live, "high");
    r.take(st::l_low, live, "low");
    r.take(st::l_volume, live, "volume");
    r.take(st::l_turnover, live, "turnover");
    r.take(st::p_close, previous, "close");
    r.take(st::p_volume, previous, "volume");
    r.take(st::p_avg_price, previous, "avg_price");
    r.take(st::p_turnover_rate, previous, "turnover_rate");
    r.take(st::s_close, stored, "close");
    r.take(st::s_factor, stored, "factor");
    r.take(st::s_is_paused, stored, "is_paused");
    r.take(st::s_is_st, stored, "is_st");
    r.take(st::s_avg_price, stored, "avg_price");
    r.take(st::s_turnover_rate, stored, "turnover_rate");
    r.take(st::s_volume, stored, "volume");
    bool has_function = false;
    if (daily) {
      py::object hold;
      if (PyObject* fn = lookup(stored, name("pre_field_fn"), hold)) {
        has_function = true;
        // The function gets the stored close, or None when that key is absent. Only a missing
        // pre_field_fn skips the call; an exception from the function leaves the live row
        // unwritten.
        PyObject* close = r.objects[st::s_close] ? r.objects[st::s_close] : Py_None;
        r.put(st::f_prev_close, steal(PyObject_CallOneArg(fn, close)).ptr());
      }
    }
    return complete_row(
        live,
        [&] {
          return st::complete(r.values, {daily, has_function, ratio});
        },
        st::names, r);
  }
}

// ---- futures ---------------------------------------------------------------------

py::object data_future_fix(PyObject* const* a) {
  {
    namespace fu = cp::futures;
    PyObject *live = a[0], *stored = a[1];
    const py::object minute = bar_minute(live);
    if (minute_is(minute, "0900") || minute_is(minute, "0930") || minute_is(minute, "2100")) {
      // Only the first opening bar of a fetch goes; the mark lives in the
      // last stored row, across the runner's attempts.
      py::object hold;
      if (!lookup(stored, name("rm_before_dt"), hold)) {
        // The mark is set before the bar is refused, so the next opening bar finds it and is
        // completed normally. Only the presence of the key counts, not its value.
        if (PyObject_SetItem(stored, name("rm_before_dt"), Py_True) < 0) throw py::error_already_set();
        useless();
      }
    }
    reader r(fu::count);
    r.take(fu::l_close, live, "close");
    r.take(fu::l_settle, live, "settle");
    r.take(fu::l_high, live, "high");
    r.take(fu::l_low, live, "low");
    r.take(fu::l_open_interest, live, "open_interest");
    r.take(fu::s_settle, stored, "settle");
    r.take(fu::s_close, stored, "close");
    // The order must match the consecutive slots that start at s_buy_margin: index 0 is buy_margin
    // and index 10 is d3_sell_margin. The loop bound has to follow the length of this list.
    const char* carried[] = {"buy_margin",     "sell_margin",   "flat_fee",       "float_fee",
                             "float_today",    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
                             "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"};
    for (int i = 0; i < 11; ++i) r.take(fu::s_buy_margin + i, stored, carried[i]);
    r.take(fu::s_main_contract, stored, "main_contract");
    r.take(fu::s_open_interest, stored, "open_interest");
    return complete_row(
        live, [&] { return fu::complete(r.values); }, fu::names, r);
  }
}

// ---- options -------------------------------------------------------------------------

py::object data_option_fix(PyObject* const* a) {
  {
    namespace op = cp::option;
    PyObject *live = a[0], *stored = a[1], *previous = a[2];
    // Unlike the futures routine this keeps no mark, so each 09:30 bar is refused, however many
    // arrive.
    if (minute_is(bar_minute(live), "0930")) useless();
    reader r(op::count);
    r.take(op::l_close, live, "close");
    r.take(op::l_settle, live, "settle");
    r.take(op::l_volume, live, "volume");
    r.take(op::l_turnover, live, "turnover");
    r.take(op::l_trade_date, live, "trade_date");
    r.take(op::l_delta, live, "delta");
    r.take(op::l_implied_volatility, live, "implied_volatility");
    r.take(op::l_exercise_amount, live, "exercise_amount");
    r.take(op::l_volume_num, live, "volume_num");
    r.take(op::p_avg_price, previous, "avg_price");
    r.take(op::s_settle, stored, "settle");
    r.take(op::s_close, stored, "close");
    r.take(op::s_avg_price, stored, "avg_price");
    return complete_row(
        live, [&] { return op::complete(r.values); }, op::names, r);
  }
}

}  // namespace

// Keeps four cases apart: an absent key leaves the default value and a null object, None has its
// own kind, a number carries its double, and anything else carries only its truth. The object is
// handed back through obj as well, so that write can copy it.
completion::value read(PyObject* mapping, PyObject* key, PyObject** obj, py::object& hold) {
  PyObject* v = lookup(mapping, key, hold);
  *obj = v;
  completion::value out;
  if (!v) return out;
  if (v == Py_None) {
    out.k = completion::kind::none;
    return out;
  }
  if (is_number(v)) {
    out.num = PyFloat_AsDouble(v);
    if (!(out.num == -1.0 && PyErr_Occurred())) {
      out.k = completion::kind::number;
      return out;
    }
    // Cleared before truthy runs, since that may call Python code, which must not start with an
    // error pending.
    PyErr_Clear();
  }
  out.k = completion::kind::other;
  out.truth = truthy(v);
  return out;
}

void add_fixes(py::module_& m) {
  // Loads the C datetime interface for this file. The type check and field macros in bar_minute go
  // through its pointer, which is null until this has run.
  PyDateTime_IMPORT;
  g_number_type = py::object(py::module_::import("numpy").attr("number")).release().ptr();
  g_timestamp_type = py::object(py::module_::import("pandas").attr("Timestamp")).release().ptr();
  // One list serves as the default for every call, as a Python default argument does. data_fix
  // only tests it for membership and truth, so it stays empty.
  g_no_minutes = PyList_New(0);
  using fastarg::opt;
  m.attr("_data_fix") = fastfn::function({"_data_fix", "", kModule},
                                         {"symbol_dict", "last_data", "last_symbol_dict",
                                          opt("rm_mins", py::reinterpret_borrow<py::object>(g_no_minutes))},
                                         [](PyObject* const* a) { return data_fix(a); });
  m.attr("_data_future_fix") =
      fastfn::function({"_data_future_fix", "", kModule}, {"symbol_dict", "last_data"},
                       [](PyObject* const* a) { return data_future_fix(a); });
  // last_symbol_dict is required here, because the option rules read the previous avg_price; the
  // futures routine takes no such row.
  m.attr("_data_option_fix") =
      fastfn::function({"_data_option_fix", "", kModule}, {"symbol_dict", "last_data", "last_symbol_dict"},
                       [](PyObject* const* a) { return data_option_fix(a); });
}

}  // namespace zx::live_gate
