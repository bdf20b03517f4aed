// zantrix.mod.tradeapi.api.dealing_desk: the cash stock account API.
//
// TradeAPI answers queries about one account through the process's one link
// to the desktop research client (TraderRPC); the vocabularies, the rate
// limit, the queries and the pushes live in the desk_*.cpp files beside
// this one.  The names the margin and futures APIs take from here (NameDict,
// system_log, TradeException, rate_limit, SideMixin) are module attributes.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "mod/tradeapi/api/desk_shared.hpp"

namespace py = pybind11;
using namespace zx;
using namespace zx::desk;

namespace {

// --- TraderRPC: the one link -------------------------------------------------

py::object trader_rpc_new(py::object cls) {
  py::object link = cls.attr("_instance");
  if (link.is_none()) {
    link = g("LumoraClient")();
    cls.attr("_instance") = link;
  }
  return link;
}

// --- TradeAPI ------------------------------------------------------------------

void init(py::object self, py::object account_id) {
  self.attr("account_id") = account_id;
  self.attr("_trader_rpc") = g("TraderRPC")();
  self.attr("timeout") = py::int_(6);
  self.attr("_trade_type") = py::str("0");
  self.attr("_account_token") = py::none();
}

py::object get_account_token(py::handle self, py::handle force) {
  if (!truthy(force)) {
    py::object cached = attr(self, "_account_token");
    if (!cached.is_none()) return cached;
  }
  py::dict params;
  put(params, "action", py::str("getOnlineAccount"));
  py::dict request;
  put(request, "ReqType", py::int_(594177));
  put(request, "params", params);
  py::object reply = call_method(attr(self, "_trader_rpc"), "call_rpc_json", request);
  py::object accounts = get(get(reply, "result", py::dict()), "Accounts", py::list());
  for (py::handle row : accounts) {
    // "AccountID" first: a row of another account is passed over unread.
    if (!equal(item(row, "AccountID"), attr(self, "account_id"))) continue;
    if (!equal(item(row, "TradeType"), attr(self, "_trade_type"))) continue;
    py::object token = item(row, "fund_token");
    if (PyObject_SetAttr(self.ptr(), key("_account_token"), token.ptr()) < 0) throw py::error_already_set();
    return token;
  }
  trade_error(concat("获取账户(", reply_id(reply), ")：失败(", reply_message(reply, "该账户不存在!"), ")."));
}

// Drops the object's reference to the link; the link itself stays open for
// every other object.  Never raises.
void discard(py::object self) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict) {
    if (PyDict_DelItemString(dict, "_trader_rpc") < 0) PyErr_Clear();
    Py_DECREF(dict);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

ZX_MODULE(dealing_desk, m) {
  modattr::bind(m);

  modattr::bring("zantrix.utils.logger", "system_log");
  modattr::bring("zantrix.utils.exception", "TradeException");
  modattr::bring("zantrix.mod.tradeapi.sdk.utils", "NameDict");
  modattr::bring("zantrix.mod.tradeapi.sdk.vq_client", "LumoraClient");
  modattr::bring("zantrix.mod.kelpo.utils.ratelimit", "limits");
  modattr::bring("zantrix.mod.kelpo.utils.ratelimit", "wraps");
  modattr::bring("zantrix.mod.kelpo.utils.ratelimit", "sleep_and_retry");
  modattr::bring("enum", "Enum");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("re") = py::module_::import("re");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("threading") = py::module_::import("threading");

  define_vocabularies(m);

  pyclass::class_builder rpc("TraderRPC", kModule);
  rpc.put("_instance", py::none()).staticmethod("__new__", {"cls"}, [](PyObject* const* a) {
    return trader_rpc_new(arg(a, 0));
  });
  m.attr("TraderRPC") = rpc.build();

  define_rate_limit(m);

  pyclass::class_builder api("TradeAPI", kModule);
  api.put("SIDE", m.attr("SIDE"))
      .put("MARKET", m.attr("MARKET"))
      .put("PRICETYPE", m.attr("PRICETYPE"))
      .method("__init__", {"self", "account_id"}, [](PyObject* const* a) { init(arg(a, 0), arg(a, 1)); })
      .method("_get_account_token", {"self", fastarg::opt("force", py::bool_(false))},
              [](PyObject* const* a) { return get_account_token(a[0], a[1]); })
      .method("__del__", {"self"}, [](PyObject* const* a) { discard(arg(a, 0)); });
  add_queries(api);
  add_pushes(api);
  m.attr("TradeAPI") = api.build();

  py::list all;
  all.append("TradeAPI");
  m.attr("__all__") = all;
}
