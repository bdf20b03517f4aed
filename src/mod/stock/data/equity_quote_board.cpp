// zantrix.mod.stock.data.equity_quote_board: the stock price board.  Every
// answer reads the framework's current bar dictionary; the fill prices at
// custom bar times and the next-bar open of intraday runs read one stored row
// of the historical data source.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <cmath>

#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "core/market/board_time.hpp"
#include "core/time/civil.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

py::object nan() { return py::float_(std::nan("")); }

py::object bar_dict(py::handle self) { return self.attr("_bar_dict"); }

// The current bar time, or none before the first bar.
py::object bar_time(py::handle self) { return bar_dict(self).attr("dt"); }

py::object bar_of(py::handle self, py::handle order_book_id) { return bar_dict(self)[order_book_id]; }

py::object bar_name_of(py::handle dt) { return py::getattr(dt, "bar_name", py::none()); }

bool is_text(py::handle obj, const char* text) {
  if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
  return py::reinterpret_borrow<py::object>(obj).equal(py::str(text));
}

py::object run_frequency(py::handle self) {
  return self.attr("_env").attr("config").attr("base").attr("frequency");
}

py::object data_source(py::handle self) { return self.attr("_env").attr("data_proxy").attr("_data_source"); }

// The bar time as the stores count it: a Timestamp's value (wall clock of a
// naive time).
std::int64_t ns_of(py::handle dt) { return pytime::to_ns(dt); }

py::object day_row_open(py::handle self, py::handle order_book_id, py::handle dt) {
  return data_source(self).attr("get_offset_bars")(order_book_id, ns_of(dt), "1d")["open"];
}

// A price read straight from the instrument's bar.
template <const char* Attr>
py::object bar_price(py::object self, py::object order_book_id) {
  if (bar_time(self).is_none()) return nan();
  return bar_of(self, order_book_id).attr(Attr);
}

constexpr char k_last[] = "last";
constexpr char k_open[] = "open";
constexpr char k_prev_close[] = "prev_close";
constexpr char k_settle[] = "settle";
constexpr char k_high_limit[] = "high_limit";
constexpr char k_low_limit[] = "low_limit";

py::object quote(py::handle self, py::handle order_book_id, const char* key) {
  if (bar_time(self).is_none()) return py::int_(0);
  py::object record = bar_of(self, order_book_id).attr("_data");
  py::object value = record.attr("get")(key);
  if (value.is_none()) return py::int_(0);
  if (PyFloat_Check(value.ptr())) {
    if (std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return py::int_(0);
  } else if (modattr::get("np").attr("isnan")(value).cast<bool>()) {
    return py::int_(0);
  }
  return value;
}

py::object next_open(py::object self, py::object order_book_id) {
  py::object dt = bar_time(self);
  if (dt.is_none()) return nan();
  py::object source = data_source(self);
  py::object frequency = run_frequency(self);
  py::object name = bar_name_of(dt);
  if (is_text(frequency, "1d")) return self.attr("get_open_price")(order_book_id);
  if (is_text(name, "open_auction")) return day_row_open(self, order_book_id, dt);
  return source.attr("get_offset_bars")(order_book_id, ns_of(dt), frequency, 1)["open"];
}

py::object close_price(py::object self, py::object order_book_id) {
  py::object dt = bar_time(self);
  if (dt.is_none()) return nan();
  py::object name = bar_name_of(dt);
  if (name.is_none()) return bar_of(self, order_book_id).attr("close");
  if (is_text(name, "open_auction")) return day_row_open(self, order_book_id, dt);
  if (is_text(name, "open_bar") && is_text(run_frequency(self), "1m")) {
    const int minute = dt.attr("minute").cast<int>();
    const std::int64_t row = market::open_bar_row_ns(ns_of(dt), minute);
    return data_source(self).attr("get_offset_bars")(order_book_id, row, "1m")["close"];
  }
  return bar_of(self, order_book_id).attr("close");
}

// The day of a time (a datetime, Timestamp or date).
py::object day_of(py::handle t) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (PyDateTime_Check(t.ptr())) return t.attr("date")();
  if (PyDate_Check(t.ptr())) return py::reinterpret_borrow<py::object>(t);
  return pytime::to_date(pytime::to_ns(t));
}

// Whether a bar is the bar dictionary's NaN bar (an instrument without data at
// this time): its record is the bar module's shared NaN record.  The module is
// loaded whenever such a bar exists, so it is looked up, never imported.
bool is_nan_bar(py::handle bar) {
  py::object modules = py::module_::import("sys").attr("modules");
  py::object bar_module = modules.attr("get")("zantrix.mod.stock.bar");
  if (bar_module.is_none()) return false;
  py::object nan_record = py::getattr(bar_module, "NANDict", py::none());
  if (nan_record.is_none()) return false;
  py::object record = py::getattr(bar, "_data", py::none());
  return record.is(nan_record);
}

bool exist_bar(py::object self, py::object order_book_id, py::object frequency) {
  py::object dt = bar_time(self);
  // hasattr: any failure while reading the name counts as no name.
  if (py::hasattr(dt, "bar_name")) return true;
  if (is_text(frequency, "tick")) return true;
  if (!py::bool_(dt)) return false;
  py::object bar = bar_of(self, order_book_id);
  // The NaN bar carries the dictionary's own time, but it is no bar of data.
  if (is_nan_bar(bar)) return false;
  py::object bar_dt = bar.attr("datetime");
  if (!py::bool_(bar_dt)) return false;
  if (is_text(frequency, "1m")) return bar_dt.equal(dt);
  return day_of(bar_dt).equal(day_of(dt));
}

py::object make_board() {
  py::object base = py::module_::import("qzquant.core.bar_dict_price_board").attr("BarDictPriceBoard");
  pyclass::class_builder b("EquityQuoteBoard", "zantrix.mod.stock.data.equity_quote_board",
                           py::make_tuple(base));
  b.def(
      "__init__", [base](py::object self) { base.attr("__init__")(self); }, py::arg("self"));
  b.def("get_last_price", &bar_price<k_last>, py::arg("self"), py::arg("order_book_id"));
  b.def("get_open_price", &bar_price<k_open>, py::arg("self"), py::arg("order_book_id"));
  b.def("get_next_open", &next_open, py::arg("self"), py::arg("order_book_id"),
        "回测默认使用(最新价原则)\n"
        "当前有效的开盘价：分钟级别为下一根 bar 的开盘价，日级别为当前 bar 的开盘价\n"
        ":param order_book_id:\n"
        ":return:");
  b.def("get_close_price", &close_price, py::arg("self"), py::arg("order_book_id"),
        "模拟默认使用(最新价原则)");
  b.def("get_prev_close_price", &bar_price<k_prev_close>, py::arg("self"), py::arg("order_book_id"));
  b.def("get_settle_price", &bar_price<k_settle>, py::arg("self"), py::arg("order_book_id"));
  b.def("is_exist_bar", &exist_bar, py::arg("self"), py::arg("order_book_id"), py::arg("frequency"));
  b.def("get_limit_up", &bar_price<k_high_limit>, py::arg("self"), py::arg("order_book_id"));
  b.def("get_limit_down", &bar_price<k_low_limit>, py::arg("self"), py::arg("order_book_id"));
  b.def(
      "get_a1", [](py::object self, py::object order_book_id) { return quote(self, order_book_id, "a1_p"); },
      py::arg("self"), py::arg("order_book_id"));
  b.def(
      "get_b1", [](py::object self, py::object order_book_id) { return quote(self, order_book_id, "b1_p"); },
      py::arg("self"), py::arg("order_book_id"));
  return b.build();
}

}  // namespace

PYBIND11_MODULE(equity_quote_board, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("qzquant.core.bar_dict_price_board", "BarDictPriceBoard");
  m.attr("EquityQuoteBoard") = make_board();
}
