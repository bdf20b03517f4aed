// The quote request kinds: BaseDataRequest and its stock, futures and option
// kinds.  Fields live in the instance __dict__ (callers and subclasses read
// and write them); every method is a C-API method descriptor.
#include <pybind11/pybind11.h>

#include "common/cpython_layout.hpp"
#include "common/errors.hpp"
#include "common/fastarg.hpp"
#include "common/fastfn.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

namespace {

// Builds the Python classes that ask the quote services for bars and turn the answers into frames.
// A constructor fills the instance dict with symbol, fields and completion function, set_start and
// set_end replace the None bounds, and handle_minute or handle_daily then forms a query from that
// state and sends it through relay. Stock and option answers are read as XML, futures answers as
// JSON. Steps between public methods, such as corvane_quota, gen_params, base and parse_result, go
// through attribute lookup on self, so a Python subclass can replace one of them. The base class
// must be built before the three kinds.
const names_t& N() { return names(); }

using fastarg::opt;

// The one default `extra_params` mapping, as a def's `{}` default is one
// object; nothing here reads or changes it.
py::object empty_dict() {
  // release gives up ownership without lowering the count, so the dict is never freed. Requests
  // made without extra_params all store this one object, so it must not be changed in place.
  static py::handle shared = py::dict().release();
  return py::reinterpret_borrow<py::object>(shared);
}

// A futures request built without data_fix_fn arrives here with a null pointer, which is stored as
// None.
py::object or_none(PyObject* v) { return v ? py::reinterpret_borrow<py::object>(v) : py::none(); }

// ---- BaseDataRequest ---------------------------------------------------------------

void init_base(py::handle self, PyObject* instrument, PyObject* extra_params, PyObject* data_fix_fn) {
  // Writes general values that the kinds then overwrite, so each kind has to call it before
  // setting its own: symbol starts as the plain order_book_id and type as "default". qz_api is
  // taken from the module global now, so replacing the global later affects new requests and not
  // existing ones.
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

// ---- shared by the kinds --------------------------------------------------------------

// "codelist" for a quote code with market, "code" for the bare symbol.
py::dict request_data(py::handle symbol, bool always_codelist, py::object datetime, py::object datatype) {
  py::dict data;
  data["method"] = "quote";
  int has_market = 1;
  if (!always_codelist) {
    // A symbol like "X(1)" contains a bracket and goes out under "codelist"; "X" goes out under
    // "code". With always_codelist the test is skipped and has_market keeps its 1.
    has_market = PySequence_Contains(symbol.ptr(), py::str("(").ptr());
    // Has to be checked before the value is used as a condition, because -1 counts as true and
    // would select "codelist" with an error pending.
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
  // The empty first slot belongs to the call convention: with PY_VECTORCALL_ARGUMENTS_OFFSET the
  // callee may overwrite the entry before the arguments for a while. The positional count is 0 as
  // all three values go by keyword, so their order must match the names in kw_service_url_data.
  PyObject* args[] = {nullptr, s.ptr(), u.ptr(), data.ptr()};
  return steal(
      PyObject_Vectorcall(call.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_service_url_data));
}

py::object call_method(py::handle self, PyObject* name, std::initializer_list<PyObject*> positional,
                       py::handle kwargs = py::handle()) {
  // Found on self by name, so an override in a subclass or on the instance is the one that runs.
  py::object fn = get(self, name);
  py::tuple args(positional.size());
  std::size_t i = 0;
  // The pointers are borrowed; storing them through a handle gives the tuple references of its
  // own.
  for (PyObject* p : positional) args[i++] = py::handle(p);
  return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

// ---- StockBaseDataRequest ------------------------------------------------------------

void stock_init(PyObject* const* a) {
  const names_t& n = N();
  PyObject* self = a[0];
  // Must precede the lines below: it stores the instrument that the code translation reads back,
  // and it would reset type and symbol if it ran after them.
  init_base(self, a[1], a[2], a[3]);
  set(self, n.fields, global("STOCK_FIELDS_REMOTE"));
  set(self, n.fields_id, global("STOCK_FIELDS_REMOTE_ID"));
  set(self, n.type, py::str("stock"));
  set(self, n.symbol, trans_kelpo_code(get(self, n.instrument), true));
}

py::object stock_minute(PyObject* self, PyObject* freq) {
  const names_t& n = N();
  // Anything but "m" counts as not minute, for the time range as well as for how times in the
  // answer are read; stock_daily relies on this by passing "d".
  const bool minute = equals(freq, py::str("m").ptr());
  // Read once, so the ids that are asked for and the ids the answer is matched against are the
  // same even if the attributes change during the request.
  py::object fields = get(self, n.fields), fields_id = get(self, n.fields_id);
  py::dict data =
      request_data(get(self, n.symbol), false, time_range(self, minute), joined_ids(fields, fields_id));
  // Taken before the request to cover the whole round trip. If relay raises, the log call below is
  // not reached.
  const double started = wall_seconds();
  py::object answer = relay(self, "tapeline-equity.nexq", "vornu", data);
  log_feed_end(started, answer, get(self, n.type));
  return read_xml_answer(answer, fields, fields_id,
                         static_cast<int>(minute ? live::xml_time::minute : live::xml_time::general),
                         get(self, n.data_fix_fn));
}

py::object stock_daily(PyObject* self) {
  py::str d("d");
  PyObject* args[] = {self, d.ptr()};
  // Daily bars are handle_minute with freq "d", called by name so that an override serves both.
  // The count of 2 includes self.
  return steal(PyObject_VectorcallMethod(N().handle_minute, args, 2, nullptr));
}

// ---- FutureBaseDataRequest ---------------------------------------------------------

// __init__(self, instrument, extra_params={}, **kwargs): the keywords go on
// to the base, which takes data_fix_fn.
const fastarg::params& future_init_params() {
  static const fastarg::params* p = new fastarg::params(
      "FutureBaseDataRequest.__init__", {"self", "instrument", fastarg::opt("extra_params", empty_dict())});
  return *p;
}

PyObject* future_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  PyObject* extra = nullptr;
  if (!future_init_params().parse(args, static_cast<std::size_t>(nargs), kwnames, a, &extra)) return nullptr;
  // Stays an empty object when there are no further keywords, and the loop below is then skipped.
  py::object kwargs = extra ? py::reinterpret_steal<py::object>(extra) : py::object();
  return entry([&] {
    const names_t& n = N();
    PyObject* self = a[0];
    PyObject* data_fix_fn = nullptr;
    if (kwargs) {
      for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        // data_fix_fn is the one keyword let through. Any other raises the TypeError that the base
        // constructor's own signature would give, for example for foo=1.
        if (!equals(item.first, n.data_fix_fn)) {
          PyErr_Format(PyExc_TypeError, "BaseDataRequest.__init__() got an unexpected keyword argument '%U'",
                       item.first.ptr());
          throw py::error_already_set();
        }
        // Borrowed from kwargs, which outlives this lambda; init_base stores a reference of its
        // own.
        data_fix_fn = item.second.ptr();
      }
    }
    init_base(self, a[1], a[2], data_fix_fn);
    set(self, n.symbol, trans_kelpo_code(get(self, n.instrument), true));
    set(self, n.type, py::str("futures"));
    // Python raises a TypeError if __init__ returns anything but None.
    return py::none();
  });
}

template <bool Minute>
py::object future_handle(PyObject* self) {
  const names_t& n = N();
  py::object ids = global(Minute ? "FUTURE_FIELDS_ID" : "FUTURE_DAILY_REMOTE_ID");
  // The ids are joined with commas as they are, so the global has to hold strings.
  py::dict data =
      request_data(get(self, n.symbol), false, time_range(self, Minute), py::str(",").attr("join")(ids));
  py::str freq(Minute ? "m" : "d");
  // The query dict is spread into keywords: corvane_quota gets freq by position, and method, code
  // or codelist, datetime and datatype as its **params.
  return call_method(self, n.corvane_quota, {freq.ptr()}, data);
}

[[noreturn]] void futures_failure(const live::futures_answer_error& e) {
  if (e.reason == live::futures_answer_error::reported) {
    // detail is JSON text. A string is shown as it is and other values by their repr: "busy" in
    // JSON gives busy, while {"code": 5} gives {'code': 5}.
    py::object reported = global("json").attr("loads")(py::str(e.detail));
    py::object text = PyUnicode_Check(reported.ptr()) ? reported : py::repr(reported);
    py::object exc = global("APIException")(py::str("期货行情服务报错: {}").format(text));
    // Raised under the instance's own type, so handlers for APIException or a subclass of it
    // match.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  PyErr_SetString(PyExc_ValueError, e.what());
  throw py::error_already_set();
}

const fastarg::params& quota_params() {
  static const fastarg::params* p =
      new fastarg::params("FutureBaseDataRequest.corvane_quota", {"self", "freq"});
  return *p;
}

PyObject* future_quota(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  PyObject* extra = nullptr;
  if (!quota_params().parse(args, static_cast<std::size_t>(nargs), kwnames, a, &extra)) return nullptr;
  // These keywords are the query itself and are relayed unchanged.
  py::dict params = extra ? py::reinterpret_steal<py::dict>(extra) : py::dict();
  PyObject* self = a[0];
  return entry([&] {
    const names_t& n = N();
    const bool minute = equals(a[1], py::str("m").ptr());
    py::object instrument = get(self, n.instrument);
    live::json_time reading = live::json_time::general;
    // Both conditions are needed: a daily request for the same market keeps the general reading.
    if (minute && equals(get(instrument, n.market_hq), n.ugff)) reading = live::json_time::binary;
    // Chosen by freq alone, not by the datatype in params. future_handle picks its ids by the same
    // rule, and a direct caller has to ask for the matching ids, since the answer is read against
    // this list.
    py::object fields = global(minute ? "FUTURE_FIELDS_REMOTE" : "FUTURE_DAILY_REMOTE");
    py::object ids = global(minute ? "FUTURE_FIELDS_ID" : "FUTURE_DAILY_REMOTE_ID");
    // A failed relay call, an answer that is not JSON or that reports an
    // error is the attempt's failure, raised for the runner to log and retry.
    const char* service =
        equals(get(instrument, n.market_hq), n.ugff) ? "tapeline-forwards2.nexq" : "tapeline-forwards.nexq";
    py::object answer = relay(self, service, "quote", params);
    // text is a view, not a copy: it points into answer or into objects held in keep, so both must
    // live until parsing is done.
    std::vector<py::object> keep;
    std::string_view text;
    if (PyUnicode_Check(answer.ptr())) {
      text = pyvalue::ordered_utf8(answer, keep);
    } else if (PyBytes_Check(answer.ptr())) {
      text = {PyBytes_AS_STRING(answer.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(answer.ptr()))};
    } else if (PyByteArray_Check(answer.ptr())) {
      text = {PyByteArray_AS_STRING(answer.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(answer.ptr()))};
    } else {
      // Any other type, None included, is refused with its type name in the message.
      errors::raise(PyExc_TypeError, std::string("期货行情应答应为 str 或 bytes 类型, 收到的是 ") +
                                         Py_TYPE(answer.ptr())->tp_name);
    }
    // Without completion the answer goes straight into the frame's columns;
    // the rows are read where the columns cannot carry it.  The completion
    // function is looked up without raising here: a missing one fails after
    // the answer is read, as it always has.
    PyObject* found = nullptr;
    // Leaves three cases: null for a failed or missing lookup, None for no completion, or a
    // function. A pending error is cleared so that the parsing starts without one.
    if (zx::cpython::optional_attr(self, n.data_fix_fn, &found) < 0) PyErr_Clear();
    py::object fix = py::reinterpret_steal<py::object>(found);
    const std::vector<std::string> id_texts = id_list(ids);
    live::answer parsed;
    try {
      if (fix && fix.is_none()) {
        // Either step may decline by returning an empty result; control then falls through and the
        // same text is read again as rows.
        if (auto columns = live::read_futures_columns(text, id_texts, reading))
          if (auto frame = columns_frame(*columns, fields)) return *frame;
      }
      parsed = live::read_futures_json(text, id_texts, reading);
    } catch (const live::futures_answer_error& e) {
      futures_failure(e);
    } catch (const live::answer_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      throw py::error_already_set();
    }
    // Reached with null when the first lookup found nothing; get now raises the error that was
    // held back, or picks up the attribute if it has been set since.
    if (!fix) fix = get(self, n.data_fix_fn);
    return rows_frame(parsed, fields, later_reading::json_general, fix,
                      fix.is_none() ? completion::none : completion::row_only);
  });
}

// These definitions are static because the function objects made from them keep pointers to them.
PyMethodDef future_init_def = {"__init__", ZX_FASTCALL(future_init), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef quota_def = {"corvane_quota", ZX_FASTCALL(future_quota), METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---- OptionBaseDataRequest --------------------------------------------------------

void option_init(PyObject* const* a) {
  const names_t& n = N();
  PyObject* self = a[0];
  // Runs first, as in the other kinds. Here symbol keeps the plain order_book_id and the
  // translated code goes to symbol_hq, which is the one the query uses.
  init_base(self, a[1], a[2], a[3]);
  set(self, n.symbol_hq, trans_kelpo_code(get(self, n.instrument), true));
  set(self, n.fields, global("OPTION_FIELDS_REMOTE"));
  set(self, n.fields_id, global("OPTION_FIELDS_REMOTE_ID"));
  set(self, n.type, py::str("option"));
}

py::object option_params(py::handle self, py::handle fre_type) {
  const names_t& n = N();
  const bool minute = equals(fre_type, n.minute_text);
  // An unknown fre_type gives an empty dict instead of an error; option_handle passes just the two
  // known texts.
  if (!minute && !equals(fre_type, n.daily_text)) return py::dict();
  return request_data(get(self, n.symbol_hq), true, time_range(self, minute),
                      joined_ids(get(self, n.fields), get(self, n.fields_id)));
}

py::object option_parse(PyObject* self, PyObject* answer) {
  const names_t& n = N();
  // The method is not told the frequency, so times are read by their length and one parser serves
  // both minute and daily answers.
  return read_xml_answer(answer, get(self, n.fields), get(self, n.fields_id),
                         static_cast<int>(live::xml_time::by_length), get(self, n.data_fix_fn));
}

const fastarg::params& base_params() {
  static const fastarg::params* p = new fastarg::params("OptionBaseDataRequest.base", {"self"});
  return *p;
}

PyObject* option_base(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  PyObject* extra = nullptr;
  if (!base_params().parse(args, static_cast<std::size_t>(nargs), kwnames, a, &extra)) return nullptr;
  // The keywords are the query, as built by gen_params, and are sent on unchanged.
  py::dict data = extra ? py::reinterpret_steal<py::dict>(extra) : py::dict();
  PyObject* self = a[0];
  return entry([&] {
    const names_t& n = N();
    const double started = wall_seconds();
    py::object answer = relay(self, "tapeline-derivs.nexq", "vornu", data);
    log_feed_end(started, answer, get(self, n.type));
    // Parsing goes back through self, so a replaced parse_result receives the raw answer. The
    // local answer keeps the borrowed pointer valid during the call.
    return call_method(self, n.parse_result, {answer.ptr()});
  });
}

template <bool Minute>
py::object option_handle(PyObject* self) {
  const names_t& n = N();
  // One request runs gen_params, then base with the resulting dict as keywords, then parse_result
  // from within base. An overriding gen_params must therefore return a dict with string keys.
  py::object params = call_method(self, n.gen_params, {Minute ? n.minute_text : n.daily_text});
  return call_method(self, n.base, {}, params);
}

PyMethodDef base_def = {"base", ZX_FASTCALL(option_base), METH_FASTCALL | METH_KEYWORDS, nullptr};

// A method over a raw vectorcall definition (for those taking **kwargs).
py::object raw_method(PyMethodDef* def, const char* cls, py::object sig) {
  // Made without a bound self, so the C function's first parameter is unused and the instance
  // arrives as the first positional argument, a[0]. The qualified name is put together from both
  // parts, as in "FutureBaseDataRequest.corvane_quota".
  py::object fn = steal(PyCFunction_NewEx(def, nullptr, nullptr));
  return namedfn::make(fn, def->ml_name, kModule, py::none(), std::move(sig),
                       std::string(cls) + "." + def->ml_name);
}

py::object kwargs_sig(std::initializer_list<namedfn::param> params) { return namedfn::signature(params); }

}  // namespace

py::object make_base_request() {
  pyclass::class_builder b("BaseDataRequest", kModule);
  b.doc("按合约处理");
  b.method("__init__",
           {"self", "instrument", opt("extra_params", empty_dict()), opt("data_fix_fn", py::none())},
           [](PyObject* const* a) { init_base(a[0], a[1], a[2], a[3]); });
  // The bounds are stored as given, without conversion or check; the end is kept under end_dates.
  b.method("set_start", {"self", "start"}, [](PyObject* const* a) { set(a[0], N().start_date, a[1]); });
  b.method("set_end", {"self", "end"}, [](PyObject* const* a) { set(a[0], N().end_dates, a[1]); });
  // Returning null with an exception set is how a C method raises. A kind that does not override
  // this fails at the call, not at construction.
  b.method("handle_daily", {"self"}, [](PyObject* const*) -> PyObject* {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  });
  b.method("handle_minute", {"self"}, [](PyObject* const*) -> PyObject* {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  });
  return b.build();
}

// base has to be the class from make_base_request, which supplies set_start and set_end to the
// kinds.
py::object make_stock_request(py::handle base) {
  pyclass::class_builder b("StockBaseDataRequest", kModule, py::make_tuple(base));
  b.method("__init__",
           {"self", "instrument", opt("extra_params", empty_dict()), opt("data_fix_fn", py::none())},
           [](PyObject* const* a) {
             PyObject* slots[] = {a[0], a[1], a[2], a[3]};
             stock_init(slots);
           });
  // The default "m" lets callers use handle_minute() as on the other kinds, while stock_daily
  // passes "d".
  b.method("handle_minute", {"self", opt("freq", py::str("m"))},
           [](PyObject* const* a) { return stock_minute(a[0], a[1]); });
  b.method("handle_daily", {"self"}, [](PyObject* const* a) { return stock_daily(a[0]); });
  return b.build();
}

py::object make_future_request(py::handle base) {
  pyclass::class_builder b("FutureBaseDataRequest", kModule, py::make_tuple(base));
  using namedfn::param;
  // Added with put because it takes **kwargs. The signature here is descriptive and the parsing
  // follows future_init_params, so the two must be kept in step.
  b.put("__init__",
        raw_method(&future_init_def, "FutureBaseDataRequest",
                   kwargs_sig({param{"self"}, param{"instrument"},
                               param{"extra_params", namedfn::positional_or_keyword, empty_dict()},
                               param{"kwargs", namedfn::var_keyword}})));
  b.method("handle_minute", {"self"}, [](PyObject* const* a) { return future_handle<true>(a[0]); });
  b.method("handle_daily", {"self"}, [](PyObject* const* a) { return future_handle<false>(a[0]); });
  b.put("corvane_quota",
        raw_method(&quota_def, "FutureBaseDataRequest",
                   kwargs_sig({param{"self"}, param{"freq"}, param{"params", namedfn::var_keyword}})));
  return b.build();
}

py::object make_option_request(py::handle base) {
  pyclass::class_builder b("OptionBaseDataRequest", kModule, py::make_tuple(base));
  using namedfn::param;
  b.method("__init__",
           {"self", "instrument", opt("extra_params", empty_dict()), opt("data_fix_fn", py::none())},
           [](PyObject* const* a) {
             PyObject* slots[] = {a[0], a[1], a[2], a[3]};
             option_init(slots);
           });
  // gen_params, parse_result and base are registered as attributes because the option handlers
  // look them up on self by name.
  b.method("gen_params", {"self", "fre_type"}, [](PyObject* const* a) { return option_params(a[0], a[1]); });
  b.method("parse_result", {"self", "return_data"},
           [](PyObject* const* a) { return option_parse(a[0], a[1]); });
  // This is a method that happens to be called base and sends the query; it has nothing to do with
  // the base class argument.
  b.put("base", raw_method(&base_def, "OptionBaseDataRequest",
                           kwargs_sig({param{"self"}, param{"params", namedfn::var_keyword}})));
  b.method("handle_daily", {"self"}, [](PyObject* const* a) { return option_handle<false>(a[0]); });
  b.method("handle_minute", {"self"}, [](PyObject* const* a) { return option_handle<true>(a[0]); });
  return b.build();
}

}  // namespace zx::live_feed
