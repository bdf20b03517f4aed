// zantrix.mod.stock.data.equity_quote_board: the stock price board.  Every
// answer reads the framework's current bar dictionary; the fill prices at
// custom bar times and the next-bar open of intraday runs read one stored row
// of the historical data source.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <cmath>

#include "common/cpython_layout.hpp"
#include "common/fields.hpp"
#include "common/hooked_attr.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "core/market/board_time.hpp"
#include "core/time/civil.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

py::object nan() { return py::float_(std::nan("")); }
py::object obj(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

py::object bar_dict(py::handle self) { return fields::attr(self, ZX_NAME("_bar_dict")); }

// The current bar time, or none before the first bar.
py::object bar_time(py::handle self) { return fields::attr(bar_dict(self), ZX_NAME("dt")); }

py::object bar_of(py::handle self, py::handle order_book_id) {
  return fields::steal(PyObject_GetItem(bar_dict(self).ptr(), order_book_id.ptr()));
}

// getattr(dt, "bar_name", None): a plain time has none, and its look-up
// makes no error to be dropped.
py::object bar_name_of(py::handle dt) {
  PyObject* name = nullptr;
  if (cpython::optional_attr(dt.ptr(), ZX_NAME("bar_name"), &name) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return name ? fields::steal(name) : py::none();
}

bool is_text(py::handle obj, const char* text) {
  if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
  return py::reinterpret_borrow<py::object>(obj).equal(py::str(text));
}

py::object run_frequency(py::handle self) { return hooked::run_frequency(fields::attr(self, ZX_NAME("_env"))); }

py::object data_source(py::handle self) {
  return fields::attr(fields::attr(fields::attr(self, ZX_NAME("_env")), ZX_NAME("data_proxy")),
                      ZX_NAME("_data_source"));
}

// The bar time as the stores count it: a Timestamp's value (wall clock of a
// naive time).
std::int64_t ns_of(py::handle dt) { return pytime::to_ns(dt); }

py::object day_row_open(py::handle self, py::handle order_book_id, py::handle dt) {
  return data_source(self).attr("get_offset_bars")(order_book_id, ns_of(dt), "1d")["open"];
}

// A price read straight from the instrument's bar (one look-up of the bar
// dictionary for both the time and the bar).
PyObject* bar_price(PyObject* const* a, PyObject* name) {
  py::object dict = bar_dict(a[0]);
  if (fields::attr(dict, ZX_NAME("dt")).is_none()) return nan().release().ptr();
  py::object bar = fields::steal(PyObject_GetItem(dict.ptr(), a[1]));
  return PyObject_GetAttr(bar.ptr(), name);
}

constexpr char k_last[] = "last";
constexpr char k_open[] = "open";
constexpr char k_prev_close[] = "prev_close";
constexpr char k_settle[] = "settle";
constexpr char k_high_limit[] = "high_limit";
constexpr char k_low_limit[] = "low_limit";

// record.get(key): a dict without the method call.
py::object record_get(py::handle record, PyObject* key) {
  if (PyDict_CheckExact(record.ptr())) {
    PyObject* v = PyDict_GetItemWithError(record.ptr(), key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
  }
  PyObject* const args[] = {record.ptr(), key};
  return fields::steal(PyObject_VectorcallMethod(ZX_NAME("get"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object quote(py::handle self, py::handle order_book_id, PyObject* key) {
  py::object dict = bar_dict(self);
  if (fields::attr(dict, ZX_NAME("dt")).is_none()) return py::int_(0);
  py::object bar = fields::steal(PyObject_GetItem(dict.ptr(), order_book_id.ptr()));
  py::object record = fields::attr(bar, ZX_NAME("_data"));
  py::object value = record_get(record, key);
  if (value.is_none()) return py::int_(0);
  if (PyFloat_Check(value.ptr())) {
    if (std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return py::int_(0);
  } else {
    // if np.isnan(value): as Python tests the answer's truth
    py::object answer =
        fields::steal(PyObject_CallOneArg(modattr::get("np").attr("isnan").ptr(), value.ptr()));
    const int r = PyObject_IsTrue(answer.ptr());
    if (r < 0) throw py::error_already_set();
    if (r) return py::int_(0);
  }
  return value;
}

py::object next_open(py::object self, py::object order_book_id) {
  py::object dt = bar_time(self);
  if (dt.is_none()) return nan();
  py::object source = data_source(self);
  py::object frequency = run_frequency(self);
  py::object name = bar_name_of(dt);
  if (is_text(frequency, "1d")) {
    PyObject* const args[] = {self.ptr(), order_book_id.ptr()};
    return fields::steal(
        PyObject_VectorcallMethod(ZX_NAME("get_open_price"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (is_text(name, "open_auction")) return day_row_open(self, order_book_id, dt);
  return source.attr("get_offset_bars")(order_book_id, ns_of(dt), frequency, 1)["open"];
}

py::object close_price(py::object self, py::object order_book_id) {
  py::object dt = bar_time(self);
  if (dt.is_none()) return nan();
  py::object name = bar_name_of(dt);
  if (name.is_none()) return fields::attr(bar_of(self, order_book_id), ZX_NAME("close"));
  if (is_text(name, "open_auction")) return day_row_open(self, order_book_id, dt);
  if (is_text(name, "open_bar") && is_text(run_frequency(self), "1m")) {
    const long minute = PyLong_AsLong(fields::attr(dt, ZX_NAME("minute")).ptr());
    if (minute == -1 && PyErr_Occurred()) throw py::error_already_set();
    const std::int64_t row = market::open_bar_row_ns(ns_of(dt), minute);
    return data_source(self).attr("get_offset_bars")(order_book_id, row, "1m")["close"];
  }
  return fields::attr(bar_of(self, order_book_id), ZX_NAME("close"));
}

// The day of a time (a datetime, Timestamp or date).
py::object day_of(py::handle t) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (PyDateTime_Check(t.ptr())) return fields::steal(PyObject_CallMethodNoArgs(t.ptr(), ZX_NAME("date")));
  if (PyDate_Check(t.ptr())) return py::reinterpret_borrow<py::object>(t);
  return pytime::to_date(pytime::to_ns(t));
}

// Whether a bar is the bar dictionary's NaN bar (an instrument without data at
// this time): its record is the bar module's shared NaN record.  The module is
// loaded whenever such a bar exists, so it is looked up, never imported.
// obj.<name>, or null where reading it fails in any way (the error dropped).
py::object attr_or_null(py::handle obj, PyObject* name) {
  PyObject* found = nullptr;
  if (cpython::optional_attr(obj.ptr(), name, &found) < 0) PyErr_Clear();
  return py::reinterpret_steal<py::object>(found);  // empty where missing
}

bool is_nan_bar(py::handle bar) {
  PyObject* bar_module = PyImport_GetModule(ZX_NAME("zantrix.mod.stock.bar"));  // sys.modules only
  if (!bar_module) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object nan_record = attr_or_null(fields::steal(bar_module), ZX_NAME("NANDict"));
  if (!nan_record || nan_record.is_none()) return false;
  py::object record = attr_or_null(bar, ZX_NAME("_data"));
  return record && record.is(nan_record);
}

// bool(v), Python's truth test.
bool truth(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool exist_bar(py::object self, py::object order_book_id, py::object frequency) {
  py::object dict = bar_dict(self);
  py::object dt = fields::attr(dict, ZX_NAME("dt"));
  // hasattr: any failure while reading the name counts as no name.
  if (attr_or_null(dt, ZX_NAME("bar_name"))) return true;
  if (is_text(frequency, "tick")) return true;
  if (!truth(dt)) return false;
  py::object bar = fields::steal(PyObject_GetItem(dict.ptr(), order_book_id.ptr()));
  // The NaN bar carries the dictionary's own time, but it is no bar of data.
  if (is_nan_bar(bar)) return false;
  py::object bar_dt = fields::attr(bar, ZX_NAME("datetime"));
  if (!truth(bar_dt)) return false;
  if (is_text(frequency, "1m")) return bar_dt.equal(dt);
  return day_of(bar_dt).equal(day_of(dt));
}

py::object make_board() {
  py::object base = py::module_::import("qzquant.core.bar_dict_price_board").attr("BarDictPriceBoard");
  pyclass::class_builder b("EquityQuoteBoard", "zantrix.mod.stock.data.equity_quote_board",
                           py::make_tuple(base));
  b.method(
      "__init__", {"self"},
      [](PyObject* const* a, PyObject* base_init) { return PyObject_CallOneArg(base_init, a[0]); },
      "与框架的 BarDictPriceBoard 相同的初始化。", fields::attr(base, ZX_NAME("__init__")));
  auto price = [&b](const char* name, const char* attr, const char* doc = nullptr) {
    b.method(
        name, {"self", "order_book_id"}, [](PyObject* const* a, PyObject* d) { return bar_price(a, d); }, doc,
        py::reinterpret_steal<py::object>(fields::intern(attr)));
  };
  price("get_last_price", "last", "当前 bar 的最新价 last；没有 bar 时间时为 NaN。");
  price("get_open_price", "open", "当前 bar 的开盘价；没有 bar 时间时为 NaN。");
  b.method(
      "get_next_open", {"self", "order_book_id"},
      [](PyObject* const* a) { return next_open(obj(a[0]), obj(a[1])); },
      "回测默认使用(最新价原则)\n"
      "当前有效的开盘价：分钟级别为下一根 bar 的开盘价，日级别为当前 bar 的开盘价\n"
      ":param order_book_id:\n"
      ":return:");
  b.method(
      "get_close_price", {"self", "order_book_id"},
      [](PyObject* const* a) { return close_price(obj(a[0]), obj(a[1])); }, "模拟默认使用(最新价原则)");
  price("get_prev_close_price", "prev_close", "当前 bar 的昨收价；没有 bar 时间时为 NaN。");
  price("get_settle_price", "settle", "当前 bar 的结算价（期货专用）；没有 bar 时间时为 NaN。");
  b.method(
      "is_exist_bar", {"self", "order_book_id", "frequency"},
      [](PyObject* const* a) { return py::bool_(exist_bar(obj(a[0]), obj(a[1]), obj(a[2]))); },
      "当前时间在频率 frequency 下是否有该合约的 bar（\"tick\" 与自定义 bar 时间总是有）。");
  price("get_limit_up", "high_limit", "当前 bar 的涨停价；没有 bar 时间时为 NaN。");
  price("get_limit_down", "low_limit", "当前 bar 的跌停价；没有 bar 时间时为 NaN。");
  b.method(
      "get_a1", {"self", "order_book_id"}, [](PyObject* const* a) { return quote(a[0], a[1], ZX_NAME("a1_p")); },
      "当前 bar 的卖一价 a1_p；没有或为 NaN 时为 0。");
  b.method(
      "get_b1", {"self", "order_book_id"}, [](PyObject* const* a) { return quote(a[0], a[1], ZX_NAME("b1_p")); },
      "当前 bar 的买一价 b1_p；没有或为 NaN 时为 0。");
  b.doc("股票价格板：从框架的 bar 字典取最新价、开盘价、收盘价、涨跌停价和买卖一价，\n"
        "并给出回测与模拟撮合用的成交价。");
  return b.build();
}

}  // namespace

ZX_PYMODULE(equity_quote_board, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  hooked::note_getattr_hook();
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("qzquant.core.bar_dict_price_board", "BarDictPriceBoard");
  m.attr("EquityQuoteBoard") = make_board();
  m.doc() = "股票价格板 EquityQuoteBoard：框架撮合与持仓估值所用的各种价格，都从当前的 bar 字典读取。";
}
