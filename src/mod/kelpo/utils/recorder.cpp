// zantrix.mod.kelpo.utils.recorder: the two run logs of the system (the
// internal-computation log `in_log` and the user-display log `log`), both
// writing through the framework's run log, and the trade-log JSON encoder.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/kelpo/log_gate.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* module_name = "zantrix.mod.kelpo.utils.recorder";
constexpr const char* encode_failed = "回测标示编码失败！";
// Written once in place of the info line that reaches the cap; that line's own text is lost.
constexpr const char* limit_notice = "日志条数超过限制,以下日志省略";

bool silent(py::handle self) {
  // An empty back-test mark writes; any other mark keeps the object quiet.
  py::object key = self.attr("key");
  // The comparison gives -1 when it raises. Without the check below, !empty would turn that into
  // "not silent" while a Python error is still pending.
  const int empty = PyObject_RichCompareBool(key.ptr(), py::bytes("").ptr(), Py_EQ);
  if (empty < 0) throw py::error_already_set();
  return !empty;
}

// A field as a 64-bit integer when it is a plain int in range: the fast path.
// Anything else a host may have set takes Python's own operators.
std::optional<long long> small_int(py::handle v) {
  // The exact check sends bool and other int subclasses down the slow path, since they may define
  // their own comparison or addition.
  if (!PyLong_CheckExact(v.ptr())) return std::nullopt;
  int overflow = 0;
  // An int beyond 64 bits sets overflow and raises nothing, so returning nullopt leaves no error
  // to clear.
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) return std::nullopt;
  return x;
}

// not (self.limited > level)
bool shown(py::handle self, long long level) {
  // Read at each call, so a set_limited between two lines applies to the next one. A line whose
  // level equals the threshold is shown.
  py::object limited = self.attr("limited");
  if (auto v = small_int(limited)) return runlog::shown(*v, level);
  return !pyvalue::greater(limited, py::int_(level));
}

// The cap on info lines: the text to write (the given one or the notice), or
// nothing when the line is dropped; log_num is advanced as Python's
// `self.log_num += 1` would.
std::optional<py::str> count_info_line(py::handle self, py::str text) {
  py::object num = self.attr("log_num");
  if (auto v = small_int(num)) {
    const runlog::info_step step = runlog::count_info(true, *v, runlog::info_line_cap);
    // Returning before the store leaves log_num where it is, so dropped lines do not push it any
    // higher.
    if (step.action == runlog::info_step::drop) return std::nullopt;
    self.attr("log_num") = step.log_num;
    return step.action == runlog::info_step::notice ? py::str(limit_notice) : text;
  }
  py::int_ cap(runlog::info_line_cap);
  // With a cap of N and log_num starting at 0, counts 0 to N-1 write their own text, count N
  // writes the notice and moves log_num to N+1, and from then on this test drops the line.
  if (pyvalue::greater(num, cap)) return std::nullopt;
  const bool at_cap = pyvalue::equal(num, cap);
  self.attr("log_num") = num + py::int_(1);
  return at_cap ? py::str(limit_notice) : text;
}

// Each value goes through its own str(), so an error raised there reaches the caller of the log.
// No values give an empty line.
py::str line_of(const py::args& values) {
  py::list parts;
  for (py::handle v : values) parts.append(py::str(v));
  return py::str(" ").attr("join")(parts);
}

py::object framework_log() { return modattr::get("user_normal_log"); }

// Lets the error that the caller is handling propagate again, unchanged.
// Outside any handler there is nothing to pass on, and the call returns.
void reraise_handled() {
  // Asks for the exception an enclosing except block is handling, not the pending error indicator,
  // which is clear while such a block runs.
  PyObject* exc = PyErr_GetHandledException();
  if (!exc || exc == Py_None) {
    Py_XDECREF(exc);
    return;
  }
  // PyErr_Restore takes over one reference to each argument. exc and the traceback are already new
  // references, while the type is borrowed and needs Py_NewRef. Passing the traceback keeps the
  // original raise point visible.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
  throw py::error_already_set();
}

// The error operations of both logs, once the line (if any) is written: the
// first keyed call passes the handled error on and marks the object; later
// keyed calls return quietly.
void keyed_error(py::handle self) {
  if (py::bool_(self.attr("has_error"))) return;
  // Set before the re-raise, which leaves by throwing. It is also set when no exception is being
  // handled, and set_key does not clear it.
  self.attr("has_error") = true;
  reraise_handled();
}

// The count and the cap switch are reset before the key is checked, so a rejected key still resets
// them while the old mark stays in force.
void set_key(py::object self, py::object key) {
  self.attr("log_num") = 0;
  self.attr("is_limit") = true;
  py::object mark;
  if (PyBytes_Check(key.ptr())) {
    mark = key;
  } else if (PyUnicode_Check(key.ptr())) {
    // A str that UTF-8 cannot hold, such as one with a lone surrogate, leaves mark null and so
    // ends in the same failure as a key of another type.
    try {
      mark = key.attr("encode")("utf-8");
    } catch (py::error_already_set&) {
    }
  }
  if (!mark) {
    modattr::get("system_log").attr("error")(encode_failed);
    errors::raise(PyExc_Exception, encode_failed);
  }
  self.attr("key") = mark;
}

void set_limited(py::object self, py::object values, py::object is_limit) {
  // Comes first so that a value without lower() raises before any field has changed.
  py::object lowered = values.attr("lower")();
  self.attr("is_limit") = is_limit;
  // lowered == "info", ...: compared as Python compares, never encoded
  for (const char* name : {"info", "warn", "error"}) {
    // A name that matches none of the three leaves the threshold alone, though is_limit has
    // already been stored.
    if (!pyvalue::equal(lowered, py::str(name))) continue;
    if (auto level = runlog::threshold_of(name)) self.attr("limited") = *level;
    return;
  }
}

py::object set_tofile(py::object self, py::object filename) {
  if (silent(self)) return py::bool_(false);
  return modattr::get("log_tofile")(framework_log(), filename);
}

py::object make_log() {
  pyclass::class_builder b("Log", module_name);
  b.doc("运行日志的基类：回测标示 key、显示级别和信息日志条数上限。");
  b.put("topic", py::str("Log"));
  // A class-level default; keyed_error stores true on the instance, so one log's mark does not
  // show on the other.
  b.put("has_error", py::bool_(false));
  py::dict limits;
  limits["ALL"] = runlog::level_all;
  limits["INFO"] = runlog::level_info;
  limits["WARN"] = runlog::level_warn;
  limits["ERROR"] = runlog::level_error;
  b.put("LIMIT_MSG", limits);
  b.put("LOG_LIMIT_NUM", py::int_(runlog::info_line_cap));
  // The subclasses define no __init__ of their own, so both logs start from this state.
  b.def(
      "__init__",
      [](py::object self) {
        self.attr("key") = py::bytes("");
        self.attr("limited") = runlog::level_all;
        self.attr("log_num") = 0;
        self.attr("is_limit") = true;
      },
      py::arg("self"), py::doc("空的回测标示，显示全部级别，信息日志计数为 0 且受条数上限约束。"));
  b.def("set_key", &set_key, py::arg("self"), py::arg("key"),
        py::doc("设置回测标示（编码为 bytes）；标示非空时日志不再写出。"));
  b.def("set_limited", &set_limited, py::arg("self"), py::arg("values"), py::arg("is_limit") = true,
        py::doc("按级别名 values（\"info\"、\"warn\"、\"error\" 等）设置显示级别，is_limit 决定是否限制信息日志条数。"));
  b.def("set_tofile", &set_tofile, py::arg("self"), py::arg("filename"),
        py::doc("把框架的用户日志同时写到文件 filename；标示非空时不做并返回 False。"));
  b.def(
      "info",
      [](py::object, py::object, py::args, py::kwargs) { errors::raise(PyExc_NotImplementedError, "log.info"); },
      py::arg("self"), py::arg("message"), "写一条信息日志；由子类实现，这里总是报 NotImplementedError。");
  b.def(
      "error",
      [](py::object, py::object, py::args, py::kwargs) { errors::raise(PyExc_NotImplementedError, "log.error"); },
      py::arg("self"), py::arg("message"), "写一条错误日志；由子类实现，这里总是报 NotImplementedError。");
  return b.build();
}

// This log consults neither the threshold nor the cap, so set_limited has no effect on its output.
// The message is handed over as the object it is, without str().
py::object make_backtest_log(py::object base) {
  pyclass::class_builder b("BacktestLog", module_name, py::make_tuple(base));
  b.doc("内部计算日志 in_log：消息原样写入框架的运行日志。");
  b.def(
      "info",
      [](py::object self, py::object message, py::args, py::kwargs) {
        if (!silent(self)) framework_log().attr("info")(message);
      },
      py::arg("self"), py::arg("message"), py::doc("写一条信息日志 message；其余参数忽略。"));
  b.def(
      "error",
      [](py::object self, py::object message, py::args, py::kwargs) {
        // Without a mark the line is written and the call returns normally, even inside an except
        // block; ShowLog.error re-raises there.
        if (!silent(self)) {
          framework_log().attr("error")(message);
          return;
        }
        keyed_error(self);
      },
      py::arg("self"), py::arg("message"), py::doc("写一条错误日志 message；标示非空时首次调用让正在处理的异常继续抛出。"));
  return b.build();
}

py::object make_show_log(py::object base) {
  pyclass::class_builder b("ShowLog", module_name, py::make_tuple(base));
  b.doc("用户显示日志 log：按级别过滤，信息日志有条数上限。");
  b.def("info", [](py::object self, py::args values, py::kwargs) {
    // Lines filtered out by level return before counting, so they use up none of the cap.
    if (!shown(self, runlog::level_info)) return;
    py::str text = line_of(values);
    // Counting comes before the silent check, so log_num advances for a keyed object too, although
    // nothing is written.
    if (py::bool_(self.attr("is_limit"))) {
      auto counted = count_info_line(self, text);
      if (!counted) return;
      text = *counted;
    }
    if (!silent(self)) framework_log().attr("info")(text);
  }, py::doc("把各个值以空格连接写成一条信息日志；关键字参数忽略。"));
  b.def("error", [](py::object self, py::args values, py::kwargs) {
    // An error line hidden by the threshold returns here, so the handled exception is not passed
    // on either.
    if (!shown(self, runlog::level_error)) return;
    py::str text = line_of(values);
    if (!silent(self)) {
      framework_log().attr("error")(text);
      // Runs after the line is written, because it may throw. has_error is not touched on this
      // path, so each unkeyed call inside an except block re-raises.
      reraise_handled();
      return;
    }
    keyed_error(self);
  }, py::doc("把各个值以空格连接写成一条错误日志，然后让正在处理的异常继续抛出。"));
  // Warnings are filtered by level but never counted against the cap.
  b.def("warn", [](py::object self, py::args values, py::kwargs) {
    if (!shown(self, runlog::level_warn)) return;
    py::str text = line_of(values);
    if (!silent(self)) framework_log().attr("warn")(text);
  }, py::doc("把各个值以空格连接写成一条警告日志；关键字参数忽略。"));
  return b.build();
}

py::object make_log_encoder() {
  py::object base = py::module_::import("json").attr("JSONEncoder");
  pyclass::class_builder b("LogEncoder", module_name, py::make_tuple(base));
  b.doc("交易日志的 JSON 编码器：没有 JSON 形式的值写成它的文本。");
  // json calls default only for values it cannot serialise itself. Dictionary keys do not pass
  // through it, so an unsupported key type still raises TypeError.
  b.def(
      "default", [](py::object, py::object obj) { return py::str(obj); }, py::arg("self"), py::arg("obj"),
      py::doc("没有 JSON 形式的值 obj 的文本 str(obj)。"));
  return b.build();
}

}  // namespace

ZX_MODULE(recorder, m) {
  // Must come first: bring stores the framework's names as attributes of the bound module, where
  // modattr::get finds them at each call.
  modattr::bind(m);
  modattr::bring("qzquant.utils.logger", "user_normal_log");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring("qzquant.utils.logger", "log_tofile");

  py::object Log = make_log();
  py::object BacktestLog = make_backtest_log(Log);
  py::object ShowLog = make_show_log(Log);
  m.attr("Log") = Log;
  m.attr("BacktestLog") = BacktestLog;
  m.attr("ShowLog") = ShowLog;
  m.attr("LogEncoder") = make_log_encoder();
  // The two shared instances keep separate key, threshold and count, so setting a key on one does
  // not silence the other.
  m.attr("in_log") = BacktestLog();
  m.attr("log") = ShowLog();
  // A star import takes just the two instances; the classes and the encoder have to be imported by
  // name.
  m.attr("__all__") = py::list(py::make_tuple("in_log", "log"));
  m.doc() =
      "系统的两个运行日志和交易日志编码器。\n\n"
      "in_log（BacktestLog）记内部计算，log（ShowLog）给用户显示，都写到框架的运行日志；\n"
      "LogEncoder 为交易日志的 JSON 编码器。";
}
