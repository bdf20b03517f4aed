// LiveFeed: runs one quote request for one time range, with the end cut by
// bar frequency, three attempts and the start and retry log records.
#include <pybind11/pybind11.h>

#include "common/fastfn.hpp"
#include "common/pyclass.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

using namespace pybind11::literals;

namespace {

// Runs a quote request over a time range and returns its frame. feed_get fits the end to the bar
// type, turns both ends into text, sets them on the request object and logs the start;
// request_data then calls the daily or minute method of the instance, with up to three attempts.
// The request object carries the range between these steps. Further methods pass data to and from
// a cache and turn a frame into JSON bytes.
constexpr const char* kTimeText = "%Y%m%d%H%M%S";

// The empty first slot goes with PY_VECTORCALL_ARGUMENTS_OFFSET: a bound method may put its self
// there instead of copying the array. The count 1 covers the message; extra follows it as the
// keyword value.
void log(py::handle logger, PyObject* level, const char* message, py::handle extra) {
  py::object fn = get(logger, level);
  py::str text(message);
  PyObject* args[] = {nullptr, text.ptr(), extra.ptr()};
  steal(PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names().kw_extra));
}

py::object call0(py::handle obj, PyObject* name) { return steal(PyObject_CallMethodNoArgs(obj.ptr(), name)); }

void feed_init(PyObject* const* a) {
  const names_t& n = names();
  set(a[0], n.key_format, py::str("real_{date_type}_{symbol}"));
  set(a[0], n.request, a[2]);
  set(a[0], n.logger, a[1]);
}

bool is_zero(py::handle v) { return equals(v, py::int_(0).ptr()); }

py::object request_data(py::handle self, py::handle type) {
  const names_t& n = names();
  for (int attempt = 1;; ++attempt) {
    try {
      if (equals(type, n.daily_text)) return call0(self, n.request_daily_data);
      if (equals(type, n.minute_text)) return call0(self, n.request_minute_data);
      // Raised inside the try, so an unknown type takes the same path through the catch as a
      // failed request.
      PyErr_SetNone(PyExc_NotImplementedError);
      throw py::error_already_set();
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      py::dict record;
      record["times"] = py::int_(attempt);
      record["reason"] = py::str(e.value());
      record["tradeType"] = get(get(self, n.request), n.type);
      // The record is written with the error put aside, then it goes on.
      e.restore();
      // Constructing this takes the restored error out of the interpreter again, so the logger
      // runs with no exception pending.
      py::error_already_set pending;
      log(get(self, n.logger), n.warn, "get_live_feed_retry", record);
      // The third failure is logged too, then raised; after the first and second the loop goes on
      // without a pause.
      if (attempt == 3) throw pending;
    }
  }
}

py::object feed_get(PyObject* const* a) {
  {
    const names_t& n = names();
    PyObject* self = a[0];
    py::handle start = a[1], date_type = a[3];
    py::object end = py::reinterpret_borrow<py::object>(a[2]);
    // A minute range ending at midnight is widened to that day's end: 2024-03-05 00:00:00 becomes
    // the text 20240305235900. Seconds are left as they came.
    if (equals(date_type, n.minute_text) && is_zero(get(end, n.hour)) && is_zero(get(end, n.minute))) {
      end = get(end, n.replace)("hour"_a = 23, "minute"_a = 59);
    }
    if (equals(date_type, n.daily_text)) end = get(end, n.replace)("hour"_a = 0, "minute"_a = 0);
    py::object start_text = get(start, n.strftime)(kTimeText);
    py::object end_text = get(end, n.strftime)(kTimeText);

    py::object request = get(self, n.request);
    py::dict record;
    record["freType"] = date_type;
    record["tradeType"] = get(request, n.type);
    record["getDataWay"] = "http";
    record["symbol"] = get(request, n.symbol);
    record["start"] = start_text;
    record["end"] = end_text;
    get(request, n.set_start)(start_text);
    get(request, n.set_end)(end_text);
    log(get(self, n.logger), n.info, "get_data_real_start", record);

    // request_data receives no range, so the two setters above have to run first.
    py::object result = request_data(self, date_type);
    if (result.is_none() || truthy(get(result, n.empty))) return global("pd").attr("DataFrame")();
    return result;
  }
}

py::object feed_get_cache(PyObject* self, PyObject* key) {
  const names_t& n = names();
  // Stock bars are never served from a cache.
  if (equals(get(get(self, n.request), n.type), n.stock_text)) return py::none();
  return get(get(self, n.cache_support), n.load)(py::handle(key));
}

void feed_set_cache(PyObject* self, PyObject* key, PyObject* data) {
  const names_t& n = names();
  // None is tested first because taking its length would raise.
  if (data != Py_None && py::len(data) > 0)
    get(get(self, n.cache_support), n.store)(py::handle(key), py::handle(data));
}

py::object feed_transfer(PyObject* raw) {
  // The copy keeps the text dates out of the caller's frame.
  py::object frame = py::handle(raw).attr("copy")();
  frame["trade_date"] = frame["trade_date"].attr("dt").attr("strftime")(kTimeText);
  py::object text =
      frame.attr("reset_index")("drop"_a = true)
          .attr("to_json")("orient"_a = "records", "force_ascii"_a = false, "double_precision"_a = 15);
  return text.attr("encode")("utf-8");
}

}  // namespace

// The index into `a` follows the parameter list: for get_live_feed a[1] is start and a[3] is
// date_type. Reordering a list means changing the function behind it.
py::object make_live_feed() {
  pyclass::class_builder b("LiveFeed", kModule);
  b.method("__init__", {"self", "logger", "request"}, [](PyObject* const* a) { feed_init(a); });
  b.method("get_live_feed", {"self", "start", "end", "date_type"},
           [](PyObject* const* a) { return feed_get(a); });
  b.method("request_daily_data", {"self"},
           [](PyObject* const* a) { return call0(get(a[0], names().request), names().handle_daily); });
  b.method("request_minute_data", {"self"},
           [](PyObject* const* a) { return call0(get(a[0], names().request), names().handle_minute); });
  b.method("request_data", {"self", "type"}, [](PyObject* const* a) { return request_data(a[0], a[1]); });
  b.method("get_cache_data", {"self", "key"}, [](PyObject* const* a) { return feed_get_cache(a[0], a[1]); });
  b.method("set_cache_data", {"self", "key", "data"},
           [](PyObject* const* a) { feed_set_cache(a[0], a[1], a[2]); });
  b.method("transfer_data", {"self", "raw_data"}, [](PyObject* const* a) { return feed_transfer(a[1]); });
  return b.build();
}

}  // namespace zx::live_feed
