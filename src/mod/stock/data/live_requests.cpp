// The quote request kinds: BaseDataRequest and its stock, futures and option
// kinds.  Fields live in the instance __dict__ (callers and subclasses read
// and write them); every method is a C-API method descriptor.
#include <pybind11/pybind11.h>

#include "common/fastcall.hpp"
#include "common/pyclass.hpp"
#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

namespace {

const names_t& N() { return names(); }

py::object or_none(PyObject* v) { return v ? py::reinterpret_borrow<py::object>(v) : py::none(); }

// ---- BaseDataRequest ---------------------------------------------------------------

void init_base(py::handle self, PyObject* instrument, PyObject* extra_params, PyObject* data_fix_fn) {
  const names_t& n = N();
  set(self, n.extra_params, extra_params ? py::reinterpret_borrow<py::object>(extra_params) : py::dict());
  set(self, n.instrument, instrument);
  set(self, n.symbol, get(instrument, n.order_book_id));
  set(self, n.data_fix_fn, or_none(data_fix_fn));
  set(self, n.start_date, py::none());
  set(self, n.end_dates, py::none());
  set(self, n.type, py::str("default"));
  set(self, n.qz_api, global(n.qz_api));
}

// (instrument, extra_params={}, data_fix_fn=None) of one call.
bool bind_base(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a) {
  return fastcall::bind(fname, {"instrument", "extra_params", "data_fix_fn"}, 1, args, nargs, kwnames, a);
}

PyObject* base_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_base("__init__", args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    init_base(self, a[0], a[1], a[2]);
    return py::none();
  });
}

template <PyObject* names_t::*field>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind(field == &names_t::start_date ? "set_start" : "set_end",
                      {field == &names_t::start_date ? "start" : "end"}, 1, args, nargs, kwnames, a))
    return nullptr;
  if (PyObject_SetAttr(self, N().*field, a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* not_implemented(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs || kwnames) {
    PyErr_SetString(PyExc_TypeError, "the handler takes no arguments");
    return nullptr;
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyMethodDef base_methods[] = {
    {"__init__", ZX_FASTCALL(base_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, instrument, extra_params={}, data_fix_fn=None)\n--\n\n"},
    {"set_start", ZX_FASTCALL(setter<&names_t::start_date>), METH_FASTCALL | METH_KEYWORDS,
     "set_start($self, start)\n--\n\n"},
    {"set_end", ZX_FASTCALL(setter<&names_t::end_dates>), METH_FASTCALL | METH_KEYWORDS,
     "set_end($self, end)\n--\n\n"},
    {"handle_daily", ZX_FASTCALL(not_implemented), METH_FASTCALL | METH_KEYWORDS,
     "handle_daily($self)\n--\n\n"},
    {"handle_minute", ZX_FASTCALL(not_implemented), METH_FASTCALL | METH_KEYWORDS,
     "handle_minute($self)\n--\n\n"},
};

// ---- shared by the kinds --------------------------------------------------------------

// "codelist" for a quote code with market, "code" for the bare symbol.
py::dict request_data(py::handle symbol, bool always_codelist, py::object datetime, py::object datatype) {
  py::dict data;
  data["method"] = "quote";
  int has_market = 1;
  if (!always_codelist) {
    has_market = PySequence_Contains(symbol.ptr(), py::str("(").ptr());
    if (has_market < 0) throw py::error_already_set();
  }
  data[has_market ? "codelist" : "code"] = symbol;
  data["datetime"] = std::move(datetime);
  data["datatype"] = std::move(datatype);
  return data;
}

py::object relay(py::handle self, const char* service, const char* url, py::handle data) {
  const names_t& n = N();
  py::object call = get(get(self, n.qz_api), n.corvane_request);
  py::str s(service), u(url);
  PyObject* args[] = {nullptr, s.ptr(), u.ptr(), data.ptr()};
  return steal(
      PyObject_Vectorcall(call.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_service_url_data));
}

py::object call_method(py::handle self, PyObject* name, std::initializer_list<PyObject*> positional,
                       py::handle kwargs = py::handle()) {
  py::object fn = get(self, name);
  py::tuple args(positional.size());
  std::size_t i = 0;
  for (PyObject* p : positional) args[i++] = py::handle(p);
  return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0 && !kwnames) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes no arguments", fname);
  return false;
}

// ---- StockBaseDataRequest ------------------------------------------------------------

PyObject* stock_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_base("__init__", args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    init_base(self, a[0], a[1], a[2]);
    set(self, n.fields, global("STOCK_FIELDS_REMOTE"));
    set(self, n.fields_id, global("STOCK_FIELDS_REMOTE_ID"));
    set(self, n.type, py::str("stock"));
    set(self, n.symbol, trans_kelpo_code(get(self, n.instrument), true));
    return py::none();
  });
}

PyObject* stock_minute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("handle_minute", {"freq"}, 0, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    const bool minute = !a[0] || equals(a[0], py::str("m").ptr());
    py::object fields = get(self, n.fields), fields_id = get(self, n.fields_id);
    py::dict data =
        request_data(get(self, n.symbol), false, time_range(self, minute), joined_ids(fields, fields_id));
    const double started = wall_seconds();
    py::object answer = relay(self, "tapeline-equity.nexq", "vornu", data);
    log_feed_end(started, answer, get(self, n.type));
    return read_xml_answer(answer, fields, fields_id,
                           static_cast<int>(minute ? live::xml_time::minute : live::xml_time::general),
                           get(self, n.data_fix_fn));
  });
}

PyObject* stock_daily(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("handle_daily", nargs, kwnames)) return nullptr;
  py::str d("d");
  PyObject* args[] = {self, d.ptr()};
  return PyObject_VectorcallMethod(N().handle_minute, args, 2, nullptr);
}

PyMethodDef stock_methods[] = {
    {"__init__", ZX_FASTCALL(stock_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, instrument, extra_params={}, data_fix_fn=None)\n--\n\n"},
    {"handle_minute", ZX_FASTCALL(stock_minute), METH_FASTCALL | METH_KEYWORDS,
     "handle_minute($self, freq='m')\n--\n\n"},
    {"handle_daily", ZX_FASTCALL(stock_daily), METH_FASTCALL | METH_KEYWORDS, "handle_daily($self)\n--\n\n"},
};

// ---- FutureBaseDataRequest ---------------------------------------------------------

PyObject* future_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  PyObject* extra = nullptr;
  if (!fastcall::bind("__init__", {"instrument", "extra_params"}, 1, args, nargs, kwnames, a, &extra))
    return nullptr;
  py::object kwargs = extra ? py::reinterpret_steal<py::object>(extra) : py::object();
  return entry([&] {
    const names_t& n = N();
    PyObject* data_fix_fn = nullptr;
    if (kwargs) {
      // The base takes data_fix_fn; any other keyword is the base's error.
      for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (!equals(item.first, n.data_fix_fn)) {
          PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%U'",
                       item.first.ptr());
          throw py::error_already_set();
        }
        data_fix_fn = item.second.ptr();
      }
    }
    init_base(self, a[0], a[1], data_fix_fn);
    set(self, n.symbol, trans_kelpo_code(get(self, n.instrument), true));
    set(self, n.type, py::str("futures"));
    return py::none();
  });
}

template <bool Minute>
PyObject* future_handle(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args(Minute ? "handle_minute" : "handle_daily", nargs, kwnames)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    py::object ids = global(Minute ? "FUTURE_FIELDS_ID" : "FUTURE_DAILY_REMOTE_ID");
    py::dict data =
        request_data(get(self, n.symbol), false, time_range(self, Minute), py::str(",").attr("join")(ids));
    py::str freq(Minute ? "m" : "d");
    return call_method(self, n.corvane_quota, {freq.ptr()}, data);
  });
}

[[noreturn]] void futures_failure(const live::futures_answer_error& e) {
  if (e.reason == live::futures_answer_error::reported) {
    py::object reported = global("json").attr("loads")(py::str(e.detail));
    py::object text = PyUnicode_Check(reported.ptr()) ? reported : py::repr(reported);
    py::object exc = global("APIException")(py::str("期货行情服务报错: {}").format(text));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  PyErr_SetString(PyExc_ValueError, e.what());
  throw py::error_already_set();
}

PyObject* future_quota(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  PyObject* extra = nullptr;
  if (!fastcall::bind("corvane_quota", {"freq"}, 1, args, nargs, kwnames, a, &extra)) return nullptr;
  py::dict params = extra ? py::reinterpret_steal<py::dict>(extra) : py::dict();
  return entry([&] {
    const names_t& n = N();
    const bool minute = equals(a[0], py::str("m").ptr());
    py::object instrument = get(self, n.instrument);
    live::json_time reading = live::json_time::general;
    if (minute && equals(get(instrument, n.market_hq), n.ugff)) reading = live::json_time::binary;
    py::object fields = global(minute ? "FUTURE_FIELDS_REMOTE" : "FUTURE_DAILY_REMOTE");
    py::object ids = global(minute ? "FUTURE_FIELDS_ID" : "FUTURE_DAILY_REMOTE_ID");
    // A failed relay call, an answer that is not JSON or that reports an
    // error is the attempt's failure, raised for the runner to log and retry.
    const char* service =
        equals(get(instrument, n.market_hq), n.ugff) ? "tapeline-forwards2.nexq" : "tapeline-forwards.nexq";
    py::object answer = relay(self, service, "quote", params);
    std::string text;
    if (PyUnicode_Check(answer.ptr())) {
      text = answer.cast<std::string>();
    } else if (PyBytes_Check(answer.ptr()) || PyByteArray_Check(answer.ptr())) {
      text = py::bytes(answer).cast<std::string>();
    } else {
      PyErr_Format(PyExc_TypeError, "期货行情应答须为文本或字节串, 不是 %s", Py_TYPE(answer.ptr())->tp_name);
      throw py::error_already_set();
    }
    live::answer parsed;
    try {
      parsed = live::read_futures_json(text, id_list(ids), reading);
    } catch (const live::futures_answer_error& e) {
      futures_failure(e);
    } catch (const live::answer_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      throw py::error_already_set();
    }
    py::object fix = get(self, n.data_fix_fn);
    return rows_frame(parsed, fields, later_reading::json_general, fix,
                      fix.is_none() ? completion::none : completion::row_only);
  });
}

PyMethodDef future_methods[] = {
    {"__init__", ZX_FASTCALL(future_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, instrument, extra_params={}, **kwargs)\n--\n\n"},
    {"handle_minute", ZX_FASTCALL(future_handle<true>), METH_FASTCALL | METH_KEYWORDS,
     "handle_minute($self)\n--\n\n"},
    {"handle_daily", ZX_FASTCALL(future_handle<false>), METH_FASTCALL | METH_KEYWORDS,
     "handle_daily($self)\n--\n\n"},
    {"corvane_quota", ZX_FASTCALL(future_quota), METH_FASTCALL | METH_KEYWORDS,
     "corvane_quota($self, freq, **params)\n--\n\n"},
};

// ---- OptionBaseDataRequest --------------------------------------------------------

PyObject* option_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_base("__init__", args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    init_base(self, a[0], a[1], a[2]);
    set(self, n.symbol_hq, trans_kelpo_code(get(self, n.instrument), true));
    set(self, n.fields, global("OPTION_FIELDS_REMOTE"));
    set(self, n.fields_id, global("OPTION_FIELDS_REMOTE_ID"));
    set(self, n.type, py::str("option"));
    return py::none();
  });
}

py::object option_params(py::handle self, py::handle fre_type) {
  const names_t& n = N();
  const bool minute = equals(fre_type, n.minute_text);
  if (!minute && !equals(fre_type, n.daily_text)) return py::dict();
  return request_data(get(self, n.symbol_hq), true, time_range(self, minute),
                      joined_ids(get(self, n.fields), get(self, n.fields_id)));
}

PyObject* option_gen_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("gen_params", {"fre_type"}, 1, args, nargs, kwnames, a)) return nullptr;
  return entry([&] { return option_params(self, a[0]); });
}

PyObject* option_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!fastcall::bind("parse_result", {"return_data"}, 1, args, nargs, kwnames, a)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    return read_xml_answer(a[0], get(self, n.fields), get(self, n.fields_id),
                           static_cast<int>(live::xml_time::by_length), get(self, n.data_fix_fn));
  });
}

PyObject* option_base(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* extra = nullptr;
  if (!fastcall::bind("base", {}, 0, args, nargs, kwnames, nullptr, &extra)) return nullptr;
  py::dict data = extra ? py::reinterpret_steal<py::dict>(extra) : py::dict();
  return entry([&] {
    const names_t& n = N();
    const double started = wall_seconds();
    py::object answer = relay(self, "tapeline-derivs.nexq", "vornu", data);
    log_feed_end(started, answer, get(self, n.type));
    return call_method(self, n.parse_result, {answer.ptr()});
  });
}

template <bool Minute>
PyObject* option_handle(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args(Minute ? "handle_minute" : "handle_daily", nargs, kwnames)) return nullptr;
  return entry([&] {
    const names_t& n = N();
    py::object params = call_method(self, n.gen_params, {Minute ? n.minute_text : n.daily_text});
    return call_method(self, n.base, {}, params);
  });
}

PyMethodDef option_methods[] = {
    {"__init__", ZX_FASTCALL(option_init), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, instrument, extra_params={}, data_fix_fn=None)\n--\n\n"},
    {"gen_params", ZX_FASTCALL(option_gen_params), METH_FASTCALL | METH_KEYWORDS,
     "gen_params($self, fre_type)\n--\n\n"},
    {"parse_result", ZX_FASTCALL(option_parse), METH_FASTCALL | METH_KEYWORDS,
     "parse_result($self, return_data)\n--\n\n"},
    {"base", ZX_FASTCALL(option_base), METH_FASTCALL | METH_KEYWORDS, "base($self, **params)\n--\n\n"},
    {"handle_daily", ZX_FASTCALL(option_handle<false>), METH_FASTCALL | METH_KEYWORDS,
     "handle_daily($self)\n--\n\n"},
    {"handle_minute", ZX_FASTCALL(option_handle<true>), METH_FASTCALL | METH_KEYWORDS,
     "handle_minute($self)\n--\n\n"},
};

py::object build(const char* name, py::tuple bases, const char* doc, PyMethodDef* defs, std::size_t n) {
  pyclass::class_builder b(name, kModule, bases);
  if (doc) b.doc(doc);
  py::object cls = b.build();
  fastcall::add_methods(cls, defs, n);
  return cls;
}

}  // namespace

py::object make_base_request() {
  return build("BaseDataRequest", py::tuple(), "按合约处理", base_methods, std::size(base_methods));
}
py::object make_stock_request(py::handle base) {
  return build("StockBaseDataRequest", py::make_tuple(base), nullptr, stock_methods,
               std::size(stock_methods));
}
py::object make_future_request(py::handle base) {
  return build("FutureBaseDataRequest", py::make_tuple(base), nullptr, future_methods,
               std::size(future_methods));
}
py::object make_option_request(py::handle base) {
  return build("OptionBaseDataRequest", py::make_tuple(base), nullptr, option_methods,
               std::size(option_methods));
}

}  // namespace zx::live_feed
