// zantrix.mod.realtime.mod: RealtimeTradeMod, the framework mod that puts the
// dealing relay on the environment, keeps the trade log (opening records at
// user initialisation, one line per fill) and, in signal mode, forwards each
// fill as a broker order through the relay.
#include <pybind11/pybind11.h>

#include <string>

#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/fs/line_log.hpp"

namespace py = pybind11;
using namespace zx;
using fields::steal;

namespace {

// Connects a running strategy to its broker relay and keeps a trade log of JSON lines. Start-up
// stores the settings, builds the relay, subscribes two listeners and exports the facade's
// functions. From then on the event bus drives the work: the user-initialisation event starts a
// new log from the open positions, and each fill event appends a line and then, in signal mode,
// becomes an order. The listeners share the environment, path and mode kept on the instance, so
// start-up must have run before either is called. Failures in logging a fill or placing an order
// end as warnings, not as errors in the strategy.
constexpr const char* kModule = "zantrix.mod.realtime.mod";
constexpr const char* kNoApi = "暂未绑定trade_api接口, 订单信号执行不生效.";
constexpr const char* kPlaced = "realtime_trade订单({} 数量:{} 价格:{})执行成功,订单编号: {}";
constexpr const char* kFailed = "realtime_trade订单({} 数量:{} 价格:{})执行失败,失败原因: {}";
constexpr const char* kWriteFailed = "写入交易日志失败,失败原因: {}";
constexpr const char* kNoPath = "未配置persist_path";
constexpr const char* kNoNumber = "未返回订单编号";

py::object global(PyObject* name) { return py::reinterpret_borrow<py::object>(modattr::global_ref(name)); }

py::object call(py::handle fn, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> v(args);
  return steal(PyObject_Vectorcall(fn.ptr(), v.data(), v.size(), nullptr));
}

// The receiver goes first in the argument vector, as the vectorcall method protocol wants it, so
// the count passed includes self.
py::object call_method(py::handle self, PyObject* name, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> v{self.ptr()};
  v.insert(v.end(), args);
  return steal(PyObject_VectorcallMethod(name, v.data(), v.size(), nullptr));
}

// template.format(*values), as the texts are filled ("{}" is format(value)).
py::object fill(const char* text, std::initializer_list<PyObject*> values) {
  py::str t(text);
  return call_method(t, ZX_NAME("format"), values);
}

// logger.<level>(text), the logger a module global looked up now.
void log(PyObject* logger, PyObject* level, py::handle text) {
  call_method(global(logger), level, {text.ptr()});
}

py::object item(py::handle mapping, PyObject* key) { return steal(PyObject_GetItem(mapping.ptr(), key)); }

// mapping.get(key), None when absent.
py::object item_or_none(py::handle mapping, PyObject* key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), key);
  if (v) return steal(v);
  // Only KeyError means absent. Another error, such as a TypeError from a row that is no mapping,
  // still reaches the caller.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// ---- the trade log -------------------------------------------------------------

// One line of the log: json.dumps(record, cls=LogEncoder) and "\n".
std::string line_of(py::handle record) {
  py::object json = global(ZX_NAME("json"));
  py::object dumps = fields::attr(json, ZX_NAME("dumps"));
  // Two values but a positional count of 1: the second belongs to the keyword named in kw, so the
  // encoder arrives as cls. Adding a positional argument means raising the count and keeping the
  // keyword value last.
  PyObject* args[] = {record.ptr(), modattr::global_ref(ZX_NAME("LogEncoder")).ptr()};
  py::tuple kw = py::make_tuple(py::reinterpret_borrow<py::object>(ZX_NAME("cls")));
  py::object text = steal(PyObject_Vectorcall(dumps.ptr(), args, 1, kw.ptr()));
  std::string out(pyvalue::utf8(text));
  out += '\n';
  return out;
}

// <persist_path>/trade_logs, joined as os.path.join joins.
py::object log_path(py::handle persist_path) {
  py::object path = fields::attr(global(ZX_NAME("os")), ZX_NAME("path"));
  py::str name("trade_logs");
  return call_method(path, ZX_NAME("join"), {persist_path.ptr(), name.ptr()});
}

[[noreturn]] void raise_os_error(int err, py::handle path, py::handle other = py::handle()) {
  // The CPython call reads errno to build the exception, so the saved code is put back right
  // before it. Python then picks the matching OSError subclass, for example FileNotFoundError for
  // ENOENT.
  errno = err;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, path.ptr(), other ? other.ptr() : nullptr);
  throw py::error_already_set();
}

void write_log(py::handle path, const std::string& text, bool append) {
  try {
    // With append true the text goes after what the log holds, as for fills; the opening records
    // pass false to begin a fresh log. File errors become Python OSErrors, so callers handle one
    // kind of exception.
    fs::write_text(pyvalue::fs_path(path), text, append);
  } catch (const fs::file_error& e) {
    raise_os_error(e.code().value(), path);
  }
}

// A fill's line at the end of the log.  A failed write is a warning: the
// fill still goes to the broker.
void append_fill(PyObject* self, py::handle record) {
  py::object persist_path = steal(fields::get(self, ZX_NAME("_persist_path")));
  // No path leaves nothing to write to, so the fill is reported as unlogged and the function
  // returns normally; forwarding goes on.
  if (persist_path.is_none()) {
    py::str reason(kNoPath);
    log(ZX_NAME("system_log"), ZX_NAME("warn"), fill(kWriteFailed, {reason.ptr()}));
    return;
  }
  // Encoding is inside the guard as well as writing, so a record that LogEncoder can't serialise
  // costs one log line, not the order.
  try {
    const std::string line = line_of(record);
    write_log(log_path(persist_path), line, true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(ZX_NAME("system_log"), ZX_NAME("warn"), fill(kWriteFailed, {e.value().ptr()}));
  }
}

// The opening record of one position display row.  A short row is a sale:
// its quantity and value are entered negative, as a sell fill's are.
py::dict opening_record(py::handle row, Py_ssize_t index, py::handle day) {
  // A row without pos_direction gives None here, which doesn't equal SHORT, so it is entered as a
  // purchase.
  const bool short_row = item_or_none(row, ZX_NAME("pos_direction")).equal(py::str("SHORT"));
  py::object amount = item(row, ZX_NAME("pos_amount"));
  py::object value = item(row, ZX_NAME("pos_value"));
  if (short_row) {
    // For a short row with amount 300 and value 4500 the record holds -300 and -4500 with SALE; a
    // long row keeps both figures and gets BUY. The price is left as it is.
    amount = steal(PyNumber_Negative(amount.ptr()));
    value = steal(PyNumber_Negative(value.ptr()));
  }
  py::dict r;
  r["asset_code"] = item(row, ZX_NAME("asset_code"));
  r["trade_price"] = item(row, ZX_NAME("avg_price"));
  r["trade_amount"] = amount;
  r["operation_type"] = short_row ? "SALE" : "BUY";
  r["cost"] = py::none();
  r["trade_value"] = value;
  // Opening positions have no broker order, so the row's index stands in as the id: "0", "1" and
  // so on, across all accounts.
  r["order_id"] = py::str(std::to_string(index));
  r["dt"] = day;
  r["commissions"] = py::int_(0);
  r["symbol_ty"] = "INIT";
  return r;
}

// Everything is read and encoded before the file is touched; then a former
// log is set aside under its own name and the opening records start a new one.
void process_init(PyObject* self) {
  py::object env = steal(fields::get(self, ZX_NAME("_env")));
  py::object start = fields::attr(fields::attr(fields::attr(env, ZX_NAME("config")), ZX_NAME("base")),
                                  ZX_NAME("start_date"));
  // The opening records carry the trading day before the start date, which places them ahead of
  // the fills of the run.
  py::object day = call_method(fields::attr(env, ZX_NAME("data_proxy")), ZX_NAME("get_previous_trading_date"),
                               {start.ptr()});
  py::str day_text = py::str(day);

  py::object accounts = fields::attr(fields::attr(env, ZX_NAME("portfolio")), ZX_NAME("accounts"));
  py::list rows;
  for (py::handle account : steal(PyMapping_Values(accounts.ptr()))) {
    py::object positions = fields::attr(account, ZX_NAME("positions"));
    for (py::handle position : steal(PyMapping_Values(positions.ptr()))) {
      // A position's output_json is walked as a sequence of rows, so one position can give several
      // records, unlike a trade's output_json, which is used as a single record.
      py::object out = call_method(position, ZX_NAME("output_json"), {});
      for (py::handle row : out) rows.append(row);
    }
  }
  // The whole text is built in memory first. If a row lacks a field or can't be encoded, the error
  // leaves here with the former log still in place; with no positions the text is empty and the
  // new log starts empty.
  std::string text;
  Py_ssize_t i = 0;
  for (py::handle row : rows) text += line_of(opening_record(row, i++, day_text));

  py::object persist_path = steal(fields::get(self, ZX_NAME("_persist_path")));
  // Only a missing path is turned into a warning here. Other errors in this listener, file errors
  // included, are raised, unlike in append_fill.
  if (persist_path.is_none()) {
    py::str reason(kNoPath);
    log(ZX_NAME("system_log"), ZX_NAME("warn"), fill(kWriteFailed, {reason.ptr()}));
    return;
  }
  py::object path = log_path(persist_path);
  py::object now =
      call_method(fields::attr(global(ZX_NAME("datetime")), ZX_NAME("datetime")), ZX_NAME("now"), {});
  // Year to second in fourteen digits, so the names of logs set aside sort by time.
  py::str format("%Y%m%d%H%M%S");
  py::object stamp = call_method(now, ZX_NAME("strftime"), {format.ptr()});
  const std::string target = pyvalue::fs_path(path);
  try {
    // Must come before write_log below, which doesn't append and would otherwise replace the
    // former log's contents.
    fs::set_aside(target, std::string(pyvalue::utf8(stamp)));
  } catch (const fs::set_aside_error& e) {
    raise_os_error(e.code().value(), path, pyvalue::fs_text(e.to));
  }
  write_log(path, text, false);
}

// ---- forwarding --------------------------------------------------------------

bool placed(PyObject* outcome) { return outcome != Py_None && !PyExceptionInstance_Check(outcome); }

// "1: 10001; 2: <error text>; 3: 未返回订单编号", one entry per bound object.
py::object outcomes_text(py::handle outcomes) {
  py::list parts;
  Py_ssize_t i = 0;
  for (py::handle o : outcomes) {
    // Numbers start at 1 and follow the order of the bound API list, so an entry can be matched to
    // its API.
    py::str n(std::to_string(++i) + ": ");
    py::object what = o.is_none() ? py::str(kNoNumber) : py::str(o);
    parts.append(steal(PyUnicode_Concat(n.ptr(), what.ptr())));
  }
  return py::str("; ").attr("join")(parts);
}

void signal_execute(PyObject* self, PyObject* event) {
  py::object trade = fields::attr(event, ZX_NAME("trade"));
  py::object record = call_method(trade, ZX_NAME("output_json"), {});
  // Logged before the mode and relay checks, so a fill is recorded even when it is never
  // forwarded.
  append_fill(self, record);

  py::object mode = steal(fields::get(self, ZX_NAME("_signal_mode")));
  const int on = PyObject_IsTrue(mode.ptr());
  if (on < 0) throw py::error_already_set();
  if (!on) return;
  py::object env = steal(fields::get(self, ZX_NAME("_env")));
  py::object relay = fields::attr(env, ZX_NAME("_dealing_relay"));
  if (fields::attr(relay, ZX_NAME("trade_api")).is_none()) {
    log(ZX_NAME("user_system_log"), ZX_NAME("warn"), py::str(kNoApi));
    return;
  }
  // Read outside the try because the failure message needs all three values; a record without one
  // of them raises to the caller.
  py::object code = item(record, ZX_NAME("asset_code"));
  py::object amount = item(record, ZX_NAME("trade_amount"));
  py::object price = item(record, ZX_NAME("trade_price"));
  try {
    py::object result = call_method(relay, ZX_NAME("order"), {code.ptr(), amount.ptr(), price.ptr()});
    py::object reason;
    // Both tests are needed: a single API may itself return a list, which is then its order
    // result. Only when trade_apis is set does the list hold one outcome per API, with errors
    // stored as exception objects instead of raised.
    if (PyList_Check(result.ptr()) && !fields::attr(relay, ZX_NAME("trade_apis")).is_none()) {
      bool all = true;
      for (py::handle o : result) all = all && placed(o.ptr());
      // One bad outcome is enough for the warning. With 10001 from the first API and an error "x"
      // from the second, the reason reads "1: 10001; 2: x", so the order that was placed remains
      // visible.
      if (!all) reason = outcomes_text(result);
    } else if (result.is_none()) {
      reason = py::str(kNoNumber);
    }
    // A default-constructed py::object holds null and tests false, so an unset reason means the
    // order went through.
    if (reason) {
      log(ZX_NAME("user_system_log"), ZX_NAME("warn"),
          fill(kFailed, {code.ptr(), amount.ptr(), price.ptr(), reason.ptr()}));
      return;
    }
    log(ZX_NAME("user_system_log"), ZX_NAME("info"),
        fill(kPlaced, {code.ptr(), amount.ptr(), price.ptr(), result.ptr()}));
  } catch (py::error_already_set& e) {
    // Reached when a single bound API raises, or when the relay itself fails. KeyboardInterrupt
    // and SystemExit aren't Exceptions and are rethrown.
    if (!e.matches(PyExc_Exception)) throw;
    log(ZX_NAME("user_system_log"), ZX_NAME("warn"),
        fill(kFailed, {code.ptr(), amount.ptr(), price.ptr(), e.value().ptr()}));
  }
}

// ---- start-up ------------------------------------------------------------------

void start_up(PyObject* self, PyObject* env, PyObject* config) {
  fields::write(self, ZX_NAME("_env"), env);
  fields::write(self, ZX_NAME("_persist_path"), fields::attr(config, ZX_NAME("persist_path")));
  fields::write(self, ZX_NAME("_signal_mode"), fields::attr(config, ZX_NAME("signal_mode")));
  py::object api = fields::attr(config, ZX_NAME("trade_api"));
  py::object mode = fields::attr(config, ZX_NAME("signal_mode"));
  // An empty API list raises IndexError in the relay's constructor, which stops start-up before
  // any listener is added. A None API is accepted and only leads to warnings later.
  py::object relay = call(global(ZX_NAME("DealingRelay")), {api.ptr(), mode.ptr()});
  fields::write(steal(fields::get(self, ZX_NAME("_env"))), ZX_NAME("_dealing_relay"), relay);

  py::object persist_path = fields::attr(config, ZX_NAME("persist_path"));
  // A path that is None or otherwise false leaves the environment's persist provider as it was.
  const int has_path = PyObject_IsTrue(persist_path.ptr());
  if (has_path < 0) throw py::error_already_set();
  if (has_path) {
    py::object provider = call(global(ZX_NAME("DiskPersistProvider")), {persist_path.ptr()});
    call_method(env, ZX_NAME("set_persist_provider"), {provider.ptr()});
  }
  py::object bus = fields::attr(env, ZX_NAME("event_bus"));
  py::object events = global(ZX_NAME("EVENT"));
  // The listener names must match the methods registered in make_mod. They are looked up on the
  // instance, so an override in a subclass is the one subscribed.
  for (auto [event, listener] :
       {std::pair{"POST_USER_INIT", "_process_init"}, {"TRADE", "_signal_execute"}}) {
    py::object kind = fields::attr(events, fields::intern(event));
    py::object bound = fields::attr(self, fields::intern(listener));
    call_method(bus, ZX_NAME("add_listener"), {kind.ptr(), bound.ptr()});
  }
  py::object facade = global(ZX_NAME("equity_facade"));
  py::object names = fields::attr(facade, ZX_NAME("__all__"));
  // Importing the facade has already filled __all__, so a function added there through its
  // exporter reaches the framework without a change here. The attribute fetched is the wrapped
  // function.
  for (py::handle name : names) {
    py::object fn = steal(PyObject_GetAttr(facade.ptr(), name.ptr()));
    call(global(ZX_NAME("export_as_api")), {fn.ptr()});
  }
}

py::object make_mod() {
  // The base class is read from the module's globals at this point, so AbstractMod has to be
  // brought in before make_mod runs.
  pyclass::class_builder b("RealtimeTradeMod", kModule, py::make_tuple(global(ZX_NAME("AbstractMod"))));
  // Gives the instance its fields before start_up replaces them with the configured values.
  b.method("__init__", {"self"}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("_env"), Py_None);
    fields::write(a[0], ZX_NAME("_persist_path"), Py_None);
    fields::write(a[0], ZX_NAME("_signal_mode"), Py_True);
  });
  b.method("start_up", {"self", "env", "mod_config"}, [](PyObject* const* a) { start_up(a[0], a[1], a[2]); });
  b.method("_process_init", {"self", "event"}, [](PyObject* const* a) { process_init(a[0]); });
  b.method("_signal_execute", {"self", "event"}, [](PyObject* const* a) { signal_execute(a[0], a[1]); });
  // The exception argument is optional, so the framework may call this with the exit code alone.
  // Listeners stay subscribed, as nothing is undone.
  b.method("tear_down", {"self", "code", fastarg::opt("exception", py::none())}, [](PyObject* const*) {});
  b.doc("框架的实盘交易模块：把策略成交转给绑定的交易 API，写交易日志，把券商持仓同步到策略组合。");
  b.docs({{"__init__", "尚未启动的模块。"},
          {"start_up", "由框架的模块加载器调用：按 mod_config 在 env 上放置 DealingRelay，订阅初始化与成交事件。"},
          {"tear_down", "由框架在运行结束时调用；什么也不做。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(mod, m) {
  modattr::bind(m);
  modattr::bring("qzquant.interface", "AbstractMod");
  modattr::bring("qzquant.events", "EVENT");
  modattr::bring("qzquant", "export_as_api");
  modattr::bring("qzquant.utils.disk_persist_provider", "DiskPersistProvider");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring("zantrix.mod.kelpo.utils.recorder", "LogEncoder");
  modattr::bring("zantrix.mod.realtime.dealing_relay", "DealingRelay");
  // Imported as a module, not as single names, because start_up needs both its __all__ and the
  // functions listed there.
  m.attr("equity_facade") = py::module_::import("zantrix.mod.realtime.equity_facade");
  // json, os and datetime become module attributes because the log helpers look them up by name at
  // each use.
  for (const char* name : {"json", "os", "datetime"}) m.attr(name) = py::module_::import(name);

  m.attr("RealtimeTradeMod") = make_mod();
  m.doc() = "实盘交易模块 RealtimeTradeMod：信号模式下把成交转为券商委托，并记录交易日志 trade_logs。";
}
