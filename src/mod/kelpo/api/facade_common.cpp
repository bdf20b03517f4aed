// zantrix.mod.kelpo.api.facade_common: the strategy-API functions
// set_benchmark, enable_profile, record and record_json, and the wrappers
// that publish them (export_as_api) and make them depend on the framework's
// resume mode.
#include <pybind11/pybind11.h>

#include "common/callwrap.hpp"
#include "common/fields.hpp"
#include "common/hooked_attr.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Builds the module's Python functions at import and decides, at each call of a guarded one,
// whether its body runs. The functions made by function() can be wrapped by resume_mode_noeffect
// or backtest_mode_noeffect, whose guard reads the framework's flag and forwards the call to the
// wrapped function or to noop. export_as_api is the outermost layer of the published names: it
// lists them in __all__ and applies the framework's exception decorator. Bodies fetch their
// helpers through modattr when they run, so the module has to be bound and the names brought in
// first.
constexpr const char* module_name = "zantrix.mod.kelpo.api.facade_common";

using namedfn::param;

using modattr::environment;

// Read at every call: a change of the flag between two calls takes effect.
// The sections answer their keys through __getattr__ (read quietly).
bool resume_mode() {
  py::object config = fields::attr(environment(), ZX_NAME("config"));
  py::object base = fields::steal(hooked::attr(config.ptr(), ZX_NAME("base")));
  py::object flag = fields::steal(hooked::attr(base.ptr(), ZX_NAME("resume_mode")));
  // The truth test can itself raise and then gives -1, which has to be told apart from false
  // before the result becomes a bool.
  const int r = PyObject_IsTrue(flag.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The two guards differ only in which state of the flag lets `func` run.
template <bool RunsInResumeMode>
PyObject* guard(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  py::object target;
  try {
    // With the flag set, guard<false> compares true with false and picks noop, while guard<true>
    // picks the wrapped function. The borrowed reference becomes an owned one, so the target stays
    // alive through the call.
    target = resume_mode() == RunsInResumeMode ? py::reinterpret_borrow<py::object>(callwrap::wrapped(self))
                                               : modattr::get("noop");
  } catch (py::error_already_set& e) {
    // The interpreter calls guard as a plain C function, so a failed flag read goes back as a
    // pending Python error and nullptr, not as a C++ exception.
    e.restore();
    return nullptr;
  }
  // The arguments go on unchanged whichever target was picked, which is why noop has to accept any
  // combination of them.
  return callwrap::forward(target.ptr(), args, nargsf, kwnames);
}

py::object export_as_api(py::object func) {
  // The name comes from the object passed in, so an outer wrapper must still carry __name__.
  // Exporting the same function twice would list it twice.
  modattr::get("__all__").attr("append")(func.attr("__name__"));
  return modattr::get("decorate_api_exc")(func);
}

py::object resume_mode_noeffect(py::object func) { return callwrap::make(func, guard<false>); }
py::object backtest_mode_noeffect(py::object func) { return callwrap::make(func, guard<true>); }

void enable_profile(py::object func_list) {
  // A tuple or other sequence is only logged and ignored: the call returns None and leaves the
  // configuration as it was. Subclasses of list pass.
  if (!PyList_Check(func_list.ptr())) {
    modattr::get("log").attr("error")("enable_profile 参数不是 list() 类型");
    return;
  }
  environment().attr("config").attr("extra").attr("enable_profiler") = true;
  // The strategy's own list, so that its later changes reach the framework.
  environment().attr("config").attr("extra").attr("profiler_functions") = func_list;
}

void set_benchmark(py::object order_book_id) {
  // The check comes before the assignment, so an error raised by it leaves the configured
  // benchmark unchanged.
  modattr::get("verify_that")("order_book_id").attr("_is_valid_instrument")("set_benchmark", order_book_id);
  environment().attr("config").attr("base").attr("benchmark") = order_book_id;
  modattr::get("in_log").attr("info")(order_book_id, py::arg("type") = "BENCHMARK");
}

void record(py::kwargs call_kwargs) {
  // The copy may itself become the framework's record_dict below, so it must not be the dictionary
  // of this call.
  py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(call_kwargs.ptr()));
  py::object env = modattr::get("Environment").attr("_env");
  if (!py::bool_(env)) return;
  py::object current = env.attr("record_dict");
  // An empty dictionary counts as false just as None does, so it is replaced and not updated.
  if (py::bool_(current))
    current.attr("update")(kwargs);
  else
    env.attr("record_dict") = kwargs;
}

void record_json(py::kwargs kwargs) {
  // Every value is encoded before anything is recorded.
  py::object dumps = modattr::get("json").attr("dumps");
  // The keys are copied into a list first, because the loop assigns into the dictionary it walks.
  for (py::handle key : py::list(kwargs.attr("keys")())) kwargs[key] = dumps(kwargs[key]);
  modattr::get("record")(**kwargs);
}

// A module function with its Python face: name, module, help text and
// signature.
template <typename F, typename... Extra>
py::object function(const char* name, F&& f, py::object doc, py::object sig, const Extra&... extra) {
  return namedfn::make(py::cpp_function(std::forward<F>(f), py::name(name), extra...), name, module_name,
                       std::move(doc), std::move(sig));
}

py::object one_function_arg() { return namedfn::signature({param{"func"}}); }

}  // namespace

ZX_MODULE(facade_common, m) {
  modattr::bind(m);
  hooked::note_getattr_hook();
  m.attr("json") = py::module_::import("json");
  modattr::bring("qzquant.api.api_base", "decorate_api_exc");
  modattr::bring("qzquant.const", "EXECUTION_PHASE");
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.execution_context", "ExecutionContext");
  modattr::bring("qzquant.utils.arg_checker", "verify_that");
  modattr::bring("zantrix.mod.kelpo.utils.recorder", "log");
  modattr::bring("zantrix.mod.kelpo.utils.recorder", "in_log");

  // Has to exist before the first export_as_api call below, which appends to it. enable_profile is
  // listed by hand because it does not pass through export_as_api.
  m.attr("__all__") = py::list(py::make_tuple("enable_profile"));

  m.attr("export_as_api") =
      function("export_as_api", &export_as_api,
               py::str("把函数登记到本模块的导出列表，并套上框架的 API 异常包装。"),
               one_function_arg(), py::arg("func"));
  m.attr("noop") = function(
      "noop", [](py::args, py::kwargs) {}, py::str("什么也不做。"),
      namedfn::signature({param{"args", namedfn::var_positional}, param{"kwargs", namedfn::var_keyword}}));
  m.attr("resume_mode_noeffect") =
      function("resume_mode_noeffect", &resume_mode_noeffect,
               py::str("包装函数：只在框架不处于恢复模式时执行。"),
               one_function_arg(), py::arg("func"));
  m.attr("backtest_mode_noeffect") =
      function("backtest_mode_noeffect", &backtest_mode_noeffect,
               py::str("包装函数：只在框架处于恢复模式时执行。"), one_function_arg(),
               py::arg("func"));

  // One list serves both the displayed signature and the real default, so a call without arguments
  // stores this same object as profiler_functions.
  py::list default_functions;
  m.attr("enable_profile") = resume_mode_noeffect(
      function("enable_profile", &enable_profile,
               py::str("为列表中的函数打开框架的性能分析。"),
               namedfn::signature({param{"func_list", namedfn::positional_or_keyword, default_functions}}),
               py::arg("func_list") = default_functions));

  py::object on_init =
      m.attr("ExecutionContext").attr("enforce_phase")(m.attr("EXECUTION_PHASE").attr("ON_INIT"));
  // Layers from the inside out: mode guard, phase check, export. The phase decorator therefore
  // wraps the guard and not the bare function.
  m.attr("set_benchmark") = export_as_api(on_init(resume_mode_noeffect(
      function("set_benchmark", &set_benchmark, py::str("设置基准"),
               namedfn::signature({param{"order_book_id"}}), py::arg("order_book_id")))));

  const auto only_keywords = [] { return namedfn::signature({param{"kwargs", namedfn::var_keyword}}); };
  // Neither record function has a mode guard, so both run whatever the flag says.
  m.attr("record") = export_as_api(function(
      "record", &record, py::str("把关键字参数记入本次运行的记录字典。"), only_keywords()));
  m.attr("record_json") = export_as_api(
      function("record_json", &record_json,
               py::str("把关键字参数记入本次运行的记录字典，每个值存为其 JSON 文本。"),
               only_keywords()));
  m.doc() =
      "策略 API 的守卫与记录函数。\n\n"
      "export_as_api 登记并包装 API 函数；resume_mode_noeffect、backtest_mode_noeffect 按恢复模式决定是否执行；\n"
      "set_benchmark 设置基准，record、record_json 记录运行数据，enable_profile 打开性能分析。";
}
