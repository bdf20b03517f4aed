// zantrix.mod.tradeapi.api.dealing_desk: the cash stock account API.
//
// TradeAPI answers queries about one account through the process's one link
// to the desktop research client (TraderRPC); the vocabularies, the rate
// limit, the queries and the pushes live in the desk_*.cpp files beside
// this one.  The names the margin and futures APIs take from here (NameDict,
// system_log, TradeException, rate_limit, SideMixin) are module attributes.
#include <pybind11/pybind11.h>

#include "common/docs.hpp"
#include "common/module_init.hpp"
#include "mod/tradeapi/api/desk_shared.hpp"

namespace py = pybind11;
using namespace zx;
using namespace zx::desk;

namespace {

// --- TraderRPC: the one link -------------------------------------------------

py::object trader_rpc_new(py::object cls) {
  // The class attribute is the shared state: None until the first successful call, then the link
  // that later calls return.
  py::object link = cls.attr("_instance");
  if (link.is_none()) {
    // Stored only after the constructor has succeeded, so a failed connection leaves _instance at
    // None and the next call tries again.
    link = g("LumoraClient")();
    cls.attr("_instance") = link;
  }
  return link;
}

// --- TradeAPI ------------------------------------------------------------------

void init(py::object self, py::object account_id) {
  // If TraderRPC() raises, the object is left with an account_id but no _trader_rpc; discard, run
  // as __del__, copes with that half-built state.
  self.attr("account_id") = account_id;
  self.attr("_trader_rpc") = g("TraderRPC")();
  self.attr("timeout") = py::int_(6);
  self.attr("_trade_type") = py::str("0");
  // None marks a token not fetched yet; the first _get_account_token call asks for it.
  self.attr("_account_token") = py::none();
}

// Serves the token kept on the object unless force is true or none is kept. A failed query leaves
// an earlier token in place, since the attribute is written only after a matching row is found.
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
  // A reply without a result or without accounts yields an empty list, so the loop is skipped and
  // control reaches the error at the end.
  py::object accounts = get(get(reply, "result", py::dict()), "Accounts", py::list());
  for (py::handle row : accounts) {
    // "AccountID" first: a row of another account is passed over unread.
    if (!equal(item(row, "AccountID"), attr(self, "account_id"))) continue;
    // Both the account and the trade type must match. With rows (A, "1") and (A, "0") for account
    // A, the first is skipped and the second supplies the token; the first full match ends the
    // search.
    if (!equal(item(row, "TradeType"), attr(self, "_trade_type"))) continue;
    py::object token = item(row, "fund_token");
    // Kept before returning, so the next unforced call needs no query. A token of None would not
    // count as kept, and the next call would ask again.
    if (PyObject_SetAttr(self.ptr(), key("_account_token"), token.ptr()) < 0) throw py::error_already_set();
    return token;
  }
  // This call must throw, because the function has no value to return after it.
  trade_error(concat("获取账户(", reply_id(reply), ")：失败(", reply_message(reply, "该账户不存在!"), ")."));
}

// Drops the object's reference to the link; the link itself stays open for
// every other object.  Never raises.
void discard(py::object self) {
  // Works on the instance dictionary directly, so no attribute hook of a subclass runs during
  // destruction. The call returns a new reference, hence the release below.
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict) {
    // The key is missing when construction failed early or __del__ has already run; that KeyError
    // is cleared, because nothing may escape from here.
    if (PyDict_DelItemString(dict, "_trader_rpc") < 0) PyErr_Clear();
    Py_DECREF(dict);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

ZX_MODULE(dealing_desk, m) {
  // Comes first because the bring calls below do not name the module they fill.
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

  // Must run before TradeAPI is built, which reads SIDE, MARKET and PRICETYPE back from the
  // module.
  define_vocabularies(m);

  pyclass::class_builder rpc("TraderRPC", kModule);
  // _instance has to exist on the class from the start, since trader_rpc_new reads it before ever
  // writing it.
  rpc.put("_instance", py::none()).staticmethod("__new__", {"cls"}, [](PyObject* const* a) {
    return trader_rpc_new(arg(a, 0));
  });
  m.attr("TraderRPC") = rpc.build();

  define_rate_limit(m);

  pyclass::class_builder api("TradeAPI", kModule);
  // Putting the tables on the class lets a derived API swap in its own, as DealingForwards does
  // with SIDE.
  api.put("SIDE", m.attr("SIDE"))
      .put("MARKET", m.attr("MARKET"))
      .put("PRICETYPE", m.attr("PRICETYPE"))
      .method("__init__", {"self", "account_id"}, [](PyObject* const* a) { init(arg(a, 0), arg(a, 1)); })
      .method("_get_account_token", {"self", fastarg::opt("force", py::bool_(false))},
              [](PyObject* const* a) { return get_account_token(a[0], a[1]); })
      .method("__del__", {"self"}, [](PyObject* const* a) { discard(arg(a, 0)); });
  // Both extend the builder, so they have to run before build() turns it into the class.
  add_queries(api);
  add_pushes(api);
  m.attr("TradeAPI") = api.build();

  // Limits only a star import; the other names stay reachable as attributes, which is how
  // dealing_forwards takes TradeException and NameDict.
  py::list all;
  all.append("TradeAPI");
  m.attr("__all__") = all;

  // Texts for help(), one table per class.
  auto text = [&](const char* name, const char* doc) { docs::set(m.attr(name), doc); };
  // The texts come last because each look-up by name needs the class to be on the module already.
  text("SideMixin", "交易方向代码枚举的混入类。");
  text("SIDE", "现金账户的交易方向代码（桌面客户端的取值）。");
  text("MARKET", "市场代码表：re_convert 把带交易所后缀的代码换成桌面客户端的市场号，re_revert 由代码得出后缀。");
  text("PRICETYPE", "委托价格类型的代码表。");
  text("TraderRPC", "进程内唯一的桌面研究客户端连接：TraderRPC() 首次调用时建立 LumoraClient，之后总返回同一个。");
  text("TradeAPI", "现金账户交易 API 的基类：经桌面研究客户端查询资金、持仓、委托与成交，并可登记委托推送。");
  docs::apply(m.attr("SideMixin"), {{"revert", "值为 num 的成员名；没有这样的成员时原样返回 num。"}});
  docs::apply(m.attr("MARKET"), {{"convert", "带后缀代码 symbol 的市场号；不认识时为 None。"},
                                 {"revert", "证券代码 symbol 的交易所后缀（\"SZ\"、\"SH\"、\"BJ\"）；不认识时为 None。"}});
  docs::apply(m.attr("PRICETYPE"), {{"revert", "价格类型代码 num 的名字（\"限价单\"、\"市价单\"）；不认识时为 None。"}});
  docs::apply(m.attr("TraderRPC"), {{"__new__", "进程内唯一的 LumoraClient 连接。"}});
  docs::apply(m, {{"rate_limit", "方法的限频装饰器：每 period 秒至多 calls 次调用（全进程共用）；超出时报错，\n"
                                 "错误信息为 raise_message。"}});
  docs::apply(m.attr("TradeAPI"),
              {{"__init__", "account_id 为资金账户号；所有对象共用进程内唯一的桌面客户端连接。"},
               {"portfolio", "账户资金（NameDict：available_cash、market_value、total_value、frozen_cash），每次读取都查询一次。"},
               {"positions", "账户持仓：以带后缀的证券代码为键、NameDict 为值的字典，每次读取都查询一次。"},
               {"get_tradelogs", "账户当日成交记录的列表。"},
               {"secondary_orders", "账户当日委托记录的列表；两次查询至少间隔 3 秒。"},
               {"get_orders", "桌面客户端指令管理中本账户的指令委托列表：order_id 给出时只取该委托，start_time、end_time 限定时间。"}});
  m.doc() =
      "现金账户的交易 API。\n\n"
      "TradeAPI(account_id) 经桌面研究客户端查询资金、持仓、委托与成交并登记委托推送；SIDE、MARKET、PRICETYPE\n"
      "为代码表，TraderRPC 为进程内唯一的客户端连接，rate_limit 为查询的限频装饰器。";
}
