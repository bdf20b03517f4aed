// zantrix.mod.realtime.equity_facade: the strategy function sync_trade_api,
// which mirrors the broker account bound to the mod's relay into the
// strategy's stock account, and the list of names the mod publishes.
#include <pybind11/pybind11.h>

#include "common/docs.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;
using fields::steal;

namespace {

// Copies the broker's funds and positions into the strategy's portfolio on request and reports
// success as True or False. The call finds the relay on the current environment, declines with a
// warning when no API is bound or signal mode is off, and otherwise lets the relay do the writing.
// The function is registered in __all__ and wrapped while the module loads, so the list has to
// exist before the exporter runs.
constexpr const char* kModule = "zantrix.mod.realtime.equity_facade";
constexpr const char* kNoApi = "暂未绑定trade_api接口, 同步不生效.";
constexpr const char* kNoSignal = "非signal_mode时, 同步不生效.";
constexpr const char* kFailed = "同步资金和持仓失败,请检查绑定trade_api是否正常.";
constexpr const char* kFailedWhy = "同步资金和持仓失败,失败原因: {}";

// Takes the logger's global name, not the logger itself, so a logger replaced on the module is
// used from the next warning on.
void warn(PyObject* logger, py::handle text) {
  PyObject* args[] = {modattr::global_ref(logger).ptr(), text.ptr()};
  steal(PyObject_VectorcallMethod(ZX_NAME("warn"), args, 2, nullptr));
}

py::object sync_trade_api() {
  py::object env = modattr::current_environment();
  py::object relay = fields::attr(env, ZX_NAME("_dealing_relay"));
  // These two checks stand outside the try below: a missing relay or attribute raises to the
  // caller instead of being reported as a failed sync.
  if (fields::attr(relay, ZX_NAME("trade_api")).is_none()) {
    warn(ZX_NAME("user_system_log"), py::str(kNoApi));
    return py::bool_(false);
  }
  const int on = PyObject_IsTrue(fields::attr(relay, ZX_NAME("signal_mode")).ptr());
  if (on < 0) throw py::error_already_set();
  if (!on) {
    warn(ZX_NAME("user_system_log"), py::str(kNoSignal));
    return py::bool_(false);
  }
  try {
    py::object portfolio = fields::attr(env, ZX_NAME("portfolio"));
    PyObject* args[] = {relay.ptr(), portfolio.ptr()};
    py::object synced = steal(PyObject_VectorcallMethod(ZX_NAME("sync_to_portfolio"), args, 2, nullptr));
    // The relay hands back the portfolio it was given, and that result becomes the environment's
    // portfolio. It is stored only after the sync has returned without error.
    fields::write(env, ZX_NAME("portfolio"), synced);
    return py::bool_(true);
  } catch (py::error_already_set& e) {
    // An interrupt or an exit of the process passes on.
    if (!e.matches(PyExc_Exception)) throw;
    // The strategy's log gets a general hint, while the cause goes to the system log only.
    warn(ZX_NAME("user_system_log"), py::str(kFailed));
    py::object why = py::str(kFailedWhy).attr("format")(e.value());
    warn(ZX_NAME("system_log"), why);
    return py::bool_(false);
  }
}

// Appends the function's name to __all__ and hands back the framework's
// API-error wrapper of it.
py::object export_as_api(PyObject* func) {
  // The name is taken from the bare function before wrapping, so the entry in __all__ doesn't
  // depend on what the wrapper calls itself.
  py::object names = fields::attr(modattr::self(), ZX_NAME("__all__"));
  py::object name = fields::attr(func, ZX_NAME("__name__"));
  if (PyList_Append(names.ptr(), name.ptr()) < 0) throw py::error_already_set();
  PyObject* wrap = modattr::global_ref(ZX_NAME("decorate_api_exc")).ptr();
  return steal(PyObject_CallOneArg(wrap, func));
}

}  // namespace

ZX_PYMODULE(equity_facade, m) {
  modattr::bind(m);
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.api.api_base", "decorate_api_exc");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.utils.logger", "system_log");

  m.attr("__all__") = py::list();
  py::object exporter = fastfn::function({"export_as_api", "", kModule}, {"func"},
                                         [](PyObject* const* a) { return export_as_api(a[0]); });
  m.attr("export_as_api") = exporter;
  py::object sync = fastfn::function({"sync_trade_api", "", kModule}, {},
                                     [](PyObject* const*) { return sync_trade_api(); });
  // Calling the exporter here both fills __all__ and yields the wrapped function. The attribute
  // must keep the same name as the entry, since the mod looks functions up on this module by the
  // names in that list.
  m.attr("sync_trade_api") = exporter(sync);
  docs::apply(m, {{"export_as_api", "把函数登记到本模块的导出列表，并套上框架的 API 异常包装。"}});
  docs::set(m.attr("sync_trade_api"), "策略函数：把券商的资金与持仓同步到策略的股票账户（仅在信号模式下）。");
  m.doc() = "实盘交易模块发布给策略的函数：sync_trade_api 同步券商资金与持仓。";
}
