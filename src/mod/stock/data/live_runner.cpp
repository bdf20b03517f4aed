// LiveFeed: runs one quote request for one time range, with the end cut by
// bar frequency, three attempts and the start and retry log records.
#include <pybind11/pybind11.h>

#include "common/fastcall.hpp"
#include "common/pyclass.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

using namespace pybind11::literals;

namespace {

constexpr const char* kTimeText = "%Y%m%d%H%M%S";

void log(py::handle logger, PyObject* level, const char* message, py::handle extra) {
  py::object fn = get(logger, level);
  py::str text(message);
  PyObject* args[] = {nullptr, text.ptr(), extra.ptr()};
  steal(PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names().kw_extra));
}

py::object call0(py::handle obj, PyObject* name) { return steal(PyObject_CallMethodNoArgs(obj.ptr(), name)); }

PyObject* feed_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!fastcall::bind("__init__", {"logger", "request"}, 2, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = names();
    set(self, n.key_format, py::str("real_{date_type}_{symbol}"));
    set(self, n.request, a[1]);
    set(self, n.logger, a[0]);
    return py::none();
  });
}

bool is_zero(py::handle v) { return equals(v, py::int_(0).ptr()); }

py::object request_data(py::handle self, py::handle type) {
  const names_t& n = names();
  for (int attempt = 1;; ++attempt) {
    try {
      if (equals(type, n.daily_text)) return call0(self, n.request_daily_data);
      if (equals(type, n.minute_text)) return call0(self, n.request_minute_data);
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
      py::error_already_set pending;
      log(get(self, n.logger), n.warn, "get_live_feed_retry", record);
      if (attempt == 3) throw pending;
    }
  }
}

PyObject* feed_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!fastcall::bind("get_live_feed", {"start", "end", "date_type"}, 3, args, nargs, kwnames, a))
    return nullptr;
  return entry([&] {
    const names_t& n = names();
    py::handle start = a[0], date_type = a[2];
    py::object end = py::reinterpret_borrow<py::object>(a[1]);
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

    py::object result = request_data(self, date_type);
    if (result.is_none() || truthy(get(result, n.empty))) return global("pd").attr("DataFrame")();
    return result;
  });
}

PyObject* feed_request_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("request_data", {"type"}, 1, args, nargs, kwnames, a)) return nullptr;
  return entry([&] { return request_data(self, a[0]); });
}

template <bool Daily>
PyObject* feed_handler(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs || kwnames) {
    PyErr_SetString(PyExc_TypeError, "takes no arguments");
    return nullptr;
  }
  return entry([&] {
    const names_t& n = names();
    return call0(get(self, n.request), Daily ? n.handle_daily : n.handle_minute);
  });
}

PyObject* feed_get_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("get_cache_data", {"key"}, 1, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = names();
    // Stock bars are never served from a cache.
    if (equals(get(get(self, n.request), n.type), n.stock_text)) return py::object(py::none());
    return get(get(self, n.cache_support), n.load)(py::handle(a[0]));
  });
}

PyObject* feed_set_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!fastcall::bind("set_cache_data", {"key", "data"}, 2, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = names();
    py::handle data = a[1];
    if (!data.is_none() && py::len(data) > 0)
      get(get(self, n.cache_support), n.store)(py::handle(a[0]), data);
    return py::object(py::none());
  });
}

PyObject* feed_transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("transfer_data", {"raw_data"}, 1, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    py::object frame = py::handle(a[0]).attr("copy")();
    frame["trade_date"] = frame["trade_date"].attr("dt").attr("strftime")(kTimeText);
    py::object text = frame.attr("reset_index")("drop"_a = true)
                          .attr("to_json")("orient"_a = "records", "force_ascii"_a = false);
    return text.attr("encode")("utf-8");
  });
}

PyMethodDef feed_methods[] = {
    {"__init__", ZX_FASTCALL(feed_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, logger, request)\n--\n\n"},
    {"get_live_feed", ZX_FASTCALL(feed_get), METH_FASTCALL | METH_KEYWORDS,
     "get_live_feed($self, start, end, date_type)\n--\n\n"},
    {"request_daily_data", ZX_FASTCALL(feed_handler<true>), METH_FASTCALL | METH_KEYWORDS,
     "request_daily_data($self)\n--\n\n"},
    {"request_minute_data", ZX_FASTCALL(feed_handler<false>), METH_FASTCALL | METH_KEYWORDS,
     "request_minute_data($self)\n--\n\n"},
    {"request_data", ZX_FASTCALL(feed_request_data), METH_FASTCALL | METH_KEYWORDS,
     "request_data($self, type)\n--\n\n"},
    {"get_cache_data", ZX_FASTCALL(feed_get_cache), METH_FASTCALL | METH_KEYWORDS,
     "get_cache_data($self, key)\n--\n\n"},
    {"set_cache_data", ZX_FASTCALL(feed_set_cache), METH_FASTCALL | METH_KEYWORDS,
     "set_cache_data($self, key, data)\n--\n\n"},
    {"transfer_data", ZX_FASTCALL(feed_transfer), METH_FASTCALL | METH_KEYWORDS,
     "transfer_data($self, raw_data)\n--\n\n"},
};

}  // namespace

py::object make_live_feed() {
  pyclass::class_builder b("LiveFeed", kModule);
  py::object cls = b.build();
  fastcall::add_methods(cls, feed_methods, std::size(feed_methods));
  return cls;
}

}  // namespace zx::live_feed
