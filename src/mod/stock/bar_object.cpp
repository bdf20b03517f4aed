// BarObject: one instrument's values at one bar time, read through
// properties over the bar record; the previous prices and the basis spread
// are fetched once and kept on the bar.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/cpython_layout.hpp"
#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/ndspan.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "common/records.hpp"
#include "core/market/averages.hpp"
#include "core/market/bar_status.hpp"
#include "core/market/bar_text.hpp"
#include "core/time/civil.hpp"
#include "mod/stock/bar_shared.hpp"

namespace zx::stockbar {

namespace {

using namespace pybind11::literals;

// A new reference from the C API, or the pending Python error.
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// --- plain fields -----------------------------------------------------------
// Strategies and the price board read these for every instrument at every
// bar, so they are C functions of one argument behind a builtin property:
// one attribute read and one key look-up, no argument parsing.

// The bar's stored entries, in the order the constructor sets them.
enum entry { e_dt, e_data, e_prev_close, e_prev_settlement, e_basis_spread, e_instrument = 9, entry_count = 10 };

PyObject* const* bar_fields() {
  static PyObject* const names[] = {ZX_NAME("_dt"),
                                    ZX_NAME("_data"),
                                    ZX_NAME("_prev_close"),
                                    ZX_NAME("_prev_settlement"),
                                    ZX_NAME("_basis_spread"),
                                    ZX_NAME("_limit_up"),
                                    ZX_NAME("_limit_down"),
                                    ZX_NAME("_BarObject__internal_limit_up"),
                                    ZX_NAME("_BarObject__internal_limit_down"),
                                    ZX_NAME("_instrument")};
  return names;
}

// Their places in the class's shared keys, so a bar keeps them inline as a
// plain instance does and each read goes straight to its place.
// Made once when the class is made (a plain pointer: each read finds it
// with no guard of a function-local static).
inline_attrs::layout* g_bar_places = nullptr;
inline inline_attrs::layout& bar_places() { return *g_bar_places; }

// bar.<entry>: a new reference, or null with the error set.
PyObject* entry_of(PyObject* bar, entry e) {
  if (PyObject* v = bar_places().peek(bar, e)) return Py_NewRef(v);
  return fields::get(bar, bar_fields()[e]);
}

PyObject* record_field(PyObject* key, PyObject* bar) {
  PyObject* data = entry_of(bar, e_data);
  if (!data) return nullptr;
  PyObject* value = PyObject_GetItem(data, key);
  Py_DECREF(data);
  return value;
}

PyObject* instrument_field(PyObject* name, PyObject* bar) {
  PyObject* inst = entry_of(bar, e_instrument);
  if (!inst) return nullptr;
  PyObject* value = PyObject_GetAttr(inst, name);
  Py_DECREF(inst);
  return value;
}

PyObject* instrument_itself(PyObject*, PyObject* bar) { return entry_of(bar, e_instrument); }

// The properties' getters: the record key or the instrument field is the
// property's own data, so each read is one call of a C function.
PyObject* record_getter(PyObject* bar, PyObject* key) { return record_field(key, bar); }
PyObject* instrument_getter(PyObject* bar, PyObject* name) { return instrument_field(name, bar); }
PyObject* instrument_self_getter(PyObject* bar, PyObject*) { return instrument_itself(nullptr, bar); }

// volume > 0 (a NaN volume gives false), read as a record field: read for
// every instrument at every bar.
PyObject* is_trading(PyObject* bar, PyObject* volume_key) {
  PyObject* v = record_field(volume_key, bar);
  if (!v) return nullptr;
  int r;
  if (PyFloat_CheckExact(v)) {
    r = PyFloat_AS_DOUBLE(v) > 0;
  } else {
    r = PyObject_RichCompareBool(v, fields::zero(), Py_GT);
  }
  Py_DECREF(v);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// The record keys and instrument fields the properties read: interned, as
// the records' own keys are, so each look-up matches them by identity.
py::object interned(const char* name) { return py::reinterpret_borrow<py::object>(fields::intern(name)); }

// The docs of the record fields' properties (none where a field has none).
constexpr std::pair<const char*, const char*> record_docs[] = {
    {"open", "[float] 当日开盘价"},
    {"close", nullptr},
    {"low", "[float] 截止到当前的最低价"},
    {"high", "[float] 截止到当前的最高价"},
    {"volume", "[float] 截止到当前的成交量"},
    {"turnover", "[float] 截止到当前的成交额"},
    {"discount_rate", nullptr},
    {"acc_net_value", nullptr},
    {"unit_net_value", nullptr},
    {"settle", "[float] 结算价（期货专用）"},
    {"open_interest", "[float] 截止到当前的持仓量（期货专用）"},
};

// --- helpers ------------------------------------------------------------------

// record[key]; nullopt when the record lacks the key (KeyError or ValueError).
std::optional<py::object> record_item(py::handle record, PyObject* key) {
  if (PyObject* v = PyObject_GetItem(record.ptr(), key)) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
    throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

// record.get(key, default), also for store rows that have no get (numpy
// records): their missing field reads as the default.
py::object field_or(py::handle record, PyObject* key, py::handle fallback) {
  if (PyDict_CheckExact(record.ptr()) || py::hasattr(record, "get")) return record_get(record, key, fallback);
  auto v = record_item(record, key);
  return v ? *v : py::reinterpret_borrow<py::object>(fallback);
}

py::object data_of(py::handle bar) { return fields::steal(entry_of(bar.ptr(), e_data)); }
py::object instrument_of(py::handle bar) { return fields::steal(entry_of(bar.ptr(), e_instrument)); }
py::object obj(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

bool equals_int(py::handle value, long n) {
  if (PyLong_CheckExact(value.ptr())) {  // the record's own ints: no other object made
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (!overflow) return v == n;
  }
  int r = PyObject_RichCompareBool(value.ptr(), py::int_(n).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A float (or numpy float) holding NaN.
bool is_nan_number(py::handle value) {
  if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (!PyNumber_Check(value.ptr()) || PyIndex_Check(value.ptr())) return false;
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return std::isnan(d);
}

double as_double(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// Whether the record's integer-converted flag equals 1 (1.0 counts, 2 not).
bool flag_set(py::handle record, PyObject* key) {
  py::object v = field_or(record, key, fields::zero());
  return equals_int(steal(PyNumber_Long(v.ptr())), 1);
}

// Midnight (ns) of the trading day that a record's "trade_date" names, or
// nullopt when the record holds no usable time (no key, none, NaN, NaT).
std::optional<std::int64_t> trading_day(py::handle record) {
  auto value = record_item(record, ZX_NAME("trade_date"));
  if (!value || value->is_none()) return std::nullopt;
  PyObject* v = value->ptr();
  std::int64_t ns = 0;
  if (PyFloat_Check(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    if (std::isnan(d)) return std::nullopt;
    ns = static_cast<std::int64_t>(d);
  } else if (PyIndex_Check(v) && !PyBool_Check(v)) {
    // numpy integers of a store row as well as Python ints
    ns = fields::int64(steal(PyNumber_Index(v)));
  } else {
    if (value->is(modattr::member(ZX_NAME("pd"), ZX_NAME("NaT")))) return std::nullopt;
    ns = pytime::to_ns(*value);
  }
  return civil::midnight(ns);
}

// --- limits and status ----------------------------------------------------------

py::object daily_bar(py::object self) {
  py::object env = environment();
  if (equals_text(run_frequency(env), "1d")) return self;
  py::object proxy = fields::attr(env, ZX_NAME("data_proxy"));
  py::object code = fields::attr(self, ZX_NAME("symbol"));
  py::object dt = fields::attr(env, ZX_NAME("calendar_dt"));
  PyObject* const args[] = {proxy.ptr(), code.ptr(), dt.ptr(), ZX_NAME("1d")};
  return steal(PyObject_VectorcallMethod(ZX_NAME("get_bar"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object limit(py::object self, PyObject* key) {
  py::object value;
  if (auto v = record_item(data_of(self), key)) {
    value = *v;
  } else {
    py::object day = fields::attr(self, ZX_NAME("daily_bar"));
    // No day bar for the day: the limit is unknown rather than an error.
    if (day.is_none()) return nan();
    value = field_or(fields::attr(day, ZX_NAME("_data")), key, fields::zero());
  }
  if (equals_int(value, 0)) return nan();
  return value;
}

bool is_st(py::object self) {
  py::object env = environment();
  py::object inst = instrument_of(self);
  if (kind_in(ZX_NAME("INST_TYPE_IN_FUTURE_ACCOUNT"), inst)) return false;
  py::object record = data_of(self);
  if (equals_text(run_frequency(env), "1m")) {
    // The data source reads an integer as nanoseconds and takes that day's
    // daily bar, so it gets midnight of the bar's trading day.  A bar without
    // a time (the NaN bar) has nothing to look up: its own flag answers.
    if (auto day = trading_day(record)) {
      py::object flag = env.attr("data_proxy")
                            .attr("_data_source")
                            .attr("is_st")(inst.attr("order_book_id"), py::int_(*day));
      return equals_int(flag, 1);
    }
  }
  return flag_set(record, ZX_NAME("is_st"));
}

bool is_paused(py::object self) {
  if (kind_in(ZX_NAME("INST_TYPE_IN_FUTURE_ACCOUNT"), instrument_of(self))) return false;
  return flag_set(data_of(self), ZX_NAME("is_paused"));
}

py::object bar_status(py::object self) {
  auto read = [&](PyObject* name) { return fields::attr(self, name); };
  const market::bar_status s = market::decide_status(
      [&] { return truth(read(ZX_NAME("is_st"))); }, [&] { return as_double(read(ZX_NAME("high_limit"))); },
      [&] { return as_double(read(ZX_NAME("low_limit"))); }, [&] { return as_double(read(ZX_NAME("close"))); });
  PyObject* status = ZX_NAME("BAR_STATUS");
  switch (s) {
    case market::bar_status::error:
      return modattr::member(status, ZX_NAME("ERROR"));
    case market::bar_status::limit_up:
      return modattr::member(status, ZX_NAME("LIMIT_UP"));
    case market::bar_status::limit_down:
      return modattr::member(status, ZX_NAME("LIMIT_DOWN"));
    case market::bar_status::normal:
      break;
  }
  return modattr::member(status, ZX_NAME("NORMAL"));
}

// --- previous prices and basis spread ---------------------------------------------

// A fetched value kept in a cache entry of the bar: fetched while the
// entry is none, kept once it is not.
template <class Fetch>
py::object kept(py::object self, entry e, Fetch fetch) {
  py::object held = fields::steal(entry_of(self.ptr(), e));
  if (!held.is_none()) return held;
  fields::write(self, bar_fields()[e], fetch());
  return fields::steal(entry_of(self.ptr(), e));
}

py::object prev_close(py::object self) {
  if (auto v = record_item(data_of(self), ZX_NAME("prev_close"))) return *v;
  return kept(self, e_prev_close, [&] {
    py::object env = environment();
    py::object proxy = fields::attr(env, ZX_NAME("data_proxy"));
    py::object code = fields::attr(instrument_of(self), ZX_NAME("order_book_id"));
    py::object dt = fields::attr(env, ZX_NAME("calendar_dt"));
    py::object frequency = run_frequency(env);
    PyObject* const args[] = {proxy.ptr(), code.ptr(), dt.ptr(), frequency.ptr()};
    return steal(PyObject_VectorcallMethod(ZX_NAME("get_prev_close"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
  });
}

py::object prev_settle(py::object self) {
  if (auto v = record_item(data_of(self), ZX_NAME("prev_settle"))) return *v;
  return kept(self, e_prev_settlement, [&] {
    py::object env = environment();
    py::object proxy = fields::attr(env, ZX_NAME("data_proxy"));
    py::object code = fields::attr(instrument_of(self), ZX_NAME("order_book_id"));
    py::object dt = fields::attr(env, ZX_NAME("calendar_dt"));
    PyObject* const args[] = {proxy.ptr(), code.ptr(), dt.ptr()};
    return steal(PyObject_VectorcallMethod(ZX_NAME("get_prev_settlement"), args,
                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  });
}

py::object basis_spread(py::object self) {
  py::object inst = instrument_of(self);
  try {
    py::object v = data_of(self)["basis_spread"];
    return v;
  } catch (py::error_already_set& e) {
    if (!is_missing_key(e)) throw;
    if (!equals_text(inst.attr("type"), "futures")) throw;
    py::object run_type = environment().attr("config").attr("base").attr("run_type");
    if (!run_type.equal(modattr::get("RUN_TYPE").attr("PAPER_TRADING"))) throw;
  }
  if (!self.attr("_basis_spread").is_none()) return self.attr("_basis_spread");
  py::object family = inst.attr("underlying_symbol");
  bool indexed = false;
  for (const char* f : {"IH", "IC", "IF"}) indexed = indexed || equals_text(family, f);
  if (!indexed) {
    self.attr("_basis_spread") = nan();
    return self.attr("_basis_spread");
  }
  py::object code = self.attr("INDEX_MAP")[family];
  py::object index_bar = environment().attr("data_proxy").attr("get_bar")(code, py::none(), "1m");
  // Without the index bar (or its close) the spread is unknown for now; it
  // is not kept, so a later read asks again.
  if (index_bar.is_none()) return nan();
  py::object spread = self.attr("close") - index_bar.attr("close");
  if (is_nan_number(spread)) return spread;
  self.attr("_basis_spread") = spread;
  return spread;
}

// --- averages ----------------------------------------------------------------------

py::object avg_price(py::object self) {
  if (equals_int(fields::attr(self, ZX_NAME("volume")), 0)) return py::int_(0);
  py::object turnover = steal(PyNumber_Float(fields::attr(self, ZX_NAME("turnover")).ptr()));
  py::object volume = fields::attr(self, ZX_NAME("volume"));
  return steal(PyNumber_TrueDivide(turnover.ptr(), volume.ptr()));
}

py::object normalise_frequency(py::object frequency) {
  if (PyUnicode_Check(frequency.ptr())) {
    if (equals_text(frequency, "day")) frequency = py::str("1d");
    if (equals_text(frequency, "minute")) frequency = py::str("1m");
  }
  return frequency;
}

// The end of a history window: the calendar time, or the previous trading
// date for a daily window in a minute run and before trading.
py::object window_end(py::handle env, py::handle frequency) {
  py::object dt = env.attr("calendar_dt");
  bool previous = equals_text(run_frequency(env), "1m") && equals_text(frequency, "1d");
  if (!previous) {
    py::object phase = modattr::get("ExecutionContext").attr("phase")();
    previous = phase.equal(modattr::get("EXECUTION_PHASE").attr("BEFORE_TRADING"));
  }
  if (previous) {
    dt = env.attr("data_proxy").attr("get_previous_trading_date")(env.attr("calendar_dt").attr("date")());
  }
  return dt;
}

py::array as_float_array(py::handle values) {
  py::object np = modattr::get("np");
  return np.attr("ascontiguousarray")(values, "dtype"_a = np.attr("float64")).attr("reshape")(-1);
}

py::object mavg(py::object self, py::object intervals, py::object frequency) {
  frequency = normalise_frequency(frequency);
  py::object env = environment();
  py::object dt = window_end(env, frequency);
  py::object closes =
      env.attr("data_proxy")
          .attr("fast_history")(instrument_of(self).attr("order_book_id"), intervals, frequency, "close", dt);
  py::array a = as_float_array(closes);
  return py::float_(market::mean(ndspan::view<double>(a)));
}

py::object vwap(py::object self, py::object intervals, py::object frequency) {
  frequency = normalise_frequency(frequency);
  py::object env = environment();
  py::object dt = window_end(env, frequency);
  py::list fields;
  fields.append("close");
  fields.append("volume");
  py::object window =
      env.attr("data_proxy")
          .attr("fast_history")(instrument_of(self).attr("order_book_id"), intervals, frequency, fields, dt);
  py::array close = as_float_array(window["close"]);
  py::array volume = as_float_array(window["volume"]);
  if (close.size() != volume.size()) errors::raise(PyExc_ValueError, "收盘价与成交量窗口的长度不一致");
  auto r = market::vwap(ndspan::view<double>(close), ndspan::view<double>(volume));
  if (!r) return py::int_(0);
  return py::float_(*r);
}

// --- time ---------------------------------------------------------------------------

py::object bar_datetime(py::object self) {
  py::object dt = fields::steal(entry_of(self.ptr(), e_dt));
  if (!dt.is_none()) return dt;
  py::object record = data_of(self);
  PyObject* key = ZX_NAME("trade_date");
  if (kind_in(ZX_NAME("INST_TYPE_IN_OPTION_ACCOUNT"), instrument_of(self)) &&
      equals_text(run_frequency(environment()), "1d"))
    key = ZX_NAME("date");
  py::object value = fields::steal(PyObject_GetItem(record.ptr(), key));
  PyObject* v = value.ptr();
  if (PyLong_CheckExact(v)) return pytime::to_datetime(fields::int64(value));
  py::object stamp = fields::steal(PyObject_CallOneArg(modattr::member(ZX_NAME("pd"), ZX_NAME("Timestamp")).ptr(), v));
  return fields::steal(PyObject_CallMethodNoArgs(stamp.ptr(), ZX_NAME("to_pydatetime")));
}

// bar.open or bar.close: read through the property, directly while the
// bar's class still has ours.
py::object price(py::handle self, PyObject* name, PyObject* own) {
  if (records::is_own(self, name, own)) return fields::steal(record_field(name, self.ptr()));
  return fields::steal(PyObject_GetAttr(self.ptr(), name));
}

PyObject* g_own_open = nullptr;   // BarObject.__dict__["open"], held
PyObject* g_own_close = nullptr;  // BarObject.__dict__["close"], held

py::object last(py::object self) {
  if (kind_in(ZX_NAME("INST_TYPE_IN_OPTION_ACCOUNT"), instrument_of(self)))
    return price(self, ZX_NAME("open"), g_own_open);
  if (equals_text(run_frequency(environment()), "1d")) return price(self, ZX_NAME("open"), g_own_open);
  return price(self, ZX_NAME("close"), g_own_close);
}

// --- text form ------------------------------------------------------------------------

std::string text_of(PyObject* o) {
  if (!o) throw py::error_already_set();
  return fields::text(py::reinterpret_steal<py::object>(o));
}
std::string repr_of(py::handle v) { return text_of(PyObject_Repr(v.ptr())); }
std::string plain_of(py::handle v) { return text_of(PyObject_Format(v.ptr(), nullptr)); }

constexpr const char* show_fields[] = {"symbol",     "open",      "close",      "volume",
                                       "turnover",   "datetime",  "high_limit", "low_limit",
                                       "prev_close", "avg_price", "is_st",      "is_paused"};

bool shown(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char* f : show_fields) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), f) == 0) return true;
  }
  return false;
}

// The field names of a record in its own order: a mapping's keys, or the
// fields a row's type declares (numpy records, named tuples).
py::list record_keys(py::handle record) {
  static py::handle mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
  if (py::isinstance(record, mapping)) return py::list(py::reinterpret_borrow<py::object>(record));
  if (py::hasattr(record, "dtype")) {
    py::object names = record.attr("dtype").attr("names");
    return names.is_none() ? py::list() : py::list(names);
  }
  if (py::hasattr(py::type::of(record), "_fields")) return py::list(py::type::of(record).attr("_fields"));
  return py::list();
}

std::string bar_repr(py::object self) {
  std::vector<market::text_entry> entries;
  auto add_repr = [&](const char* name) { entries.emplace_back(name, repr_of(self.attr(name))); };
  for (const char* name : {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
    add_repr(name);
  py::object env = environment();
  if (equals_text(run_frequency(env), "1d")) {
    if (kind_in(ZX_NAME("INST_TYPE_IN_FUTURE_ACCOUNT"),
                env.attr("data_proxy").attr("instruments")(self.attr("symbol")))) {
      add_repr("settle");
      add_repr("prev_settle");
    }
  }
  if (kind_in(ZX_NAME("INST_TYPE_IN_STOCK_ACCOUNT"),
              env.attr("data_proxy").attr("instruments")(self.attr("symbol")))) {
    add_repr("is_st");
    add_repr("is_paused");
  }
  if (truth(self.attr("is_st"))) {
    entries.emplace_back("error", repr_of(py::str("DATA UNAVAILABLE")));
    return market::bar_text(entries, true);
  }
  for (auto key : record_keys(data_of(self))) {
    if (!shown(key)) continue;
    const std::string name = fields::text(key);
    entries.emplace_back(name, plain_of(self.attr(name.c_str())));
  }
  return market::bar_text(entries, false);
}

PyObject* data_or_blank(PyObject* data) {
  return data == Py_None ? modattr::global_ref(ZX_NAME("NANDict")).ptr() : data;
}

// Every entry, in order, through the generic store (as the constructor's
// own assignments would: a subclass's descriptors run, and attributes it set
// before stay where they are).
void init_bar(PyObject* self, PyObject* instrument, PyObject* data, PyObject* dt) {
  PyObject* const values[entry_count] = {dt,      data_or_blank(data), Py_None, Py_None, Py_None,
                                         Py_None, Py_None,             Py_None, Py_None, instrument};
  PyObject* const* names = bar_fields();
  for (int i = 0; i < entry_count; ++i) fields::write(self, names[i], values[i]);
}

PyObject* g_own_init = nullptr;  // BarObject.__dict__["__init__"], held
PyObject* g_bar_class = nullptr;  // BarObject itself, held

// records::plain_class(cls) for the call of a class; for BarObject itself
// the answer is kept for one version of the class (any change of the class
// gives it a new tag, and the answer is found again).
PyTypeObject* plain_bar_class(PyObject* cls) {
  static unsigned int seen_tag = 0;
  static PyTypeObject* verdict = nullptr;
  if (cls != g_bar_class) return records::plain_class(cls, g_own_init);
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  const unsigned int tag = cpython::type_tag(tp);
  if (tag != 0 && tag == seen_tag) return verdict;
  verdict = records::plain_class(cls, g_own_init);  // assigns a tag where the class had none
  seen_tag = cpython::type_tag(tp);
  return verdict;
}

// BarObject(instrument, data[, dt]) as a vectorcall of the class: while the
// class (or a subclass) still makes its instances as object() does and runs
// our __init__, the bar is made and laid directly, with no argument tuple
// and no look-up of __init__: its entries go straight to their places.  Any
// other call (keywords, other counts, a
// changed class) goes through the metaclass's call as before.
PyObject* construct(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  try {
    if (!kwnames && (n == 2 || n == 3)) {
      if (PyTypeObject* tp = plain_bar_class(cls)) {
        PyObject* const values[entry_count] = {n == 3 ? args[2] : Py_None,
                                               data_or_blank(args[1]),
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               args[0]};
        return records::made(tp, bar_places(), bar_fields(), values, entry_count).release().ptr();
      }
    }
    py::object tuple = fields::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
    py::object kwargs;
    if (kwnames) {
      kwargs = fields::steal(PyDict_New());
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0)
          throw py::error_already_set();
    }
    return Py_TYPE(cls)->tp_call(cls, tuple.ptr(), kwargs.ptr());
  } catch (...) {
    fastfn::translate_exception();
    return nullptr;
  }
}

}  // namespace

namespace {

py::object record_property(const pyclass::class_builder& b, const char* name) {
  for (const auto& [field, doc] : record_docs) {
    if (std::string(field) == name) return fastfn::make_property(b.meta(name, doc), record_getter, nullptr, interned(name));
  }
  throw std::logic_error(name);
}

}  // namespace

py::object make_bar_object() {
  static inline_attrs::layout places(bar_fields(), entry_count);
  g_bar_places = &places;
  pyclass::class_builder b("BarObject", "zantrix.mod.stock.bar");
  using fastarg::opt;
  b.method("__init__", {"self", "instrument", "data", opt("dt", py::none())},
           [](PyObject* const* a) { init_bar(a[0], a[1], a[2], a[3]); });
  b.getter(
      "daily_bar", [](PyObject* self) { return daily_bar(obj(self)); }, ":return:");
  b.put("open", record_property(b, "open"));
  b.put("close", record_property(b, "close"));
  b.put("low", record_property(b, "low"));
  b.put("high", record_property(b, "high"));
  b.getter("high_limit", [](PyObject* self) { return limit(obj(self), ZX_NAME("high_limit")); });
  b.getter("low_limit", [](PyObject* self) { return limit(obj(self), ZX_NAME("low_limit")); });
  b.getter("prev_close", [](PyObject* self) { return prev_close(obj(self)); });
  b.getter(
      "_bar_status", [](PyObject* self) { return bar_status(obj(self)); },
      "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！");
  b.getter(
      "last", [](PyObject* self) { return last(obj(self)); },
      "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close");
  b.put("volume", record_property(b, "volume"));
  b.put("turnover", record_property(b, "turnover"));
  b.put("discount_rate", record_property(b, "discount_rate"));
  b.put("acc_net_value", record_property(b, "acc_net_value"));
  b.put("unit_net_value", record_property(b, "unit_net_value"));
  py::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";
  b.put("INDEX_MAP", index_map);
  b.getter("basis_spread", [](PyObject* self) { return basis_spread(obj(self)); });
  b.put("settle", record_property(b, "settle"));
  b.getter(
      "prev_settle", [](PyObject* self) { return prev_settle(obj(self)); }, "[float] 昨日结算价（期货专用）");
  b.put("open_interest", record_property(b, "open_interest"));
  b.getter("datetime", [](PyObject* self) { return bar_datetime(obj(self)); });
  b.put("instrument", fastfn::make_property(b.meta("instrument"), instrument_self_getter, nullptr));
  b.put("symbol",
        fastfn::make_property(b.meta("symbol", "[str] 交易标的代码"), instrument_getter, nullptr, interned("order_book_id")));
  b.put("symbol_alias",
        fastfn::make_property(b.meta("symbol_alias", "[str] 合约简称"), instrument_getter, nullptr, interned("symbol")));
  b.put("is_trading", fastfn::make_property(b.meta("is_trading"), is_trading, nullptr, interned("volume")));
  b.getter(
      "avg_price", [](PyObject* self) { return avg_price(obj(self)); }, "[float] 成交均价\n:return:");
  b.getter("is_st", [](PyObject* self) { return py::bool_(is_st(obj(self))); });
  b.getter("is_paused", [](PyObject* self) { return py::bool_(is_paused(obj(self))); });
  b.method("mavg", {"self", "intervals", opt("frequency", py::str("1d"))},
           [](PyObject* const* a) { return mavg(obj(a[0]), obj(a[1]), obj(a[2])); });
  b.method("vwap", {"self", "intervals", opt("frequency", py::str("1d"))},
           [](PyObject* const* a) { return vwap(obj(a[0]), obj(a[1]), obj(a[2])); });
  b.method("__repr__", {"self"}, [](PyObject* const* a) { return py::str(bar_repr(obj(a[0]))); });
  b.method("__getitem__", {"self", "key"}, [](PyObject* const* a) -> py::object {
    py::object entries = fields::steal(PyObject_GenericGetDict(a[0], nullptr));
    PyObject* v = PyDict_GetItemWithError(entries.ptr(), a[1]);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      errors::raise_with(PyExc_KeyError, py::make_tuple(py::handle(a[1])));
    }
    return py::reinterpret_borrow<py::object>(v);
  });
  py::object cls = b.build();
  py::object members = fields::attr(cls, ZX_NAME("__dict__"));
  g_own_init = py::object(members["__init__"]).release().ptr();
  g_bar_class = py::object(cls).release().ptr();
  g_own_open = py::object(members["open"]).release().ptr();
  g_own_close = py::object(members["close"]).release().ptr();
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = construct;
  return cls;
}

}  // namespace zx::stockbar
