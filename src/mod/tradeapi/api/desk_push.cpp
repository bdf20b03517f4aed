// Order-status pushes: register_push subscribes the account and registers a
// handler with the link; the handler turns each report of this account into
// a record (_trans_order) and hands it to the user's callback on the link's
// dispatch thread.  The link shares every push with every registration, so
// the handler keeps to its own account: a report whose "fund_token" (or,
// lacking one, "AccountID") names another account is passed over.
#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

namespace {

bool has(py::handle mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool for_this_account(py::handle self, py::handle report) {
  if (has(report, "fund_token")) return equal(item(report, "fund_token"), attr(self, "_account_token"));
  if (has(report, "AccountID")) return equal(item(report, "AccountID"), attr(self, "account_id"));
  return true;  // names no account: it cannot be routed, so everyone gets it
}

py::object trans_order(py::object self, py::object row) {
  return broker_order(self, row, "OrderType", how::stamp, "OrderEntryTime");
}

void register_push(py::object self, py::object orderpush) {
  py::dict params;
  put(params, "action", py::str("subscribe"));
  put(params, "Subkey", py::str("entrustret"));
  put(params, "fund_token", call_method(self, "_get_account_token"));
  py::dict request;
  put(request, "ReqType", py::int_(1601));
  put(request, "params", params);
  py::object link = attr(self, "_trader_rpc");
  py::object reply = call_method(link, "call_rpc_json", request);
  py::object error = get(reply, "error");
  if (truthy(error))
    trade_error(concat("委托推送注册失败(", reply_id(reply), "): ", reply_message(reply, "参数输入有误")));

  // Bound to this object and its callback, both fixed now (the handler's data).
  py::object handler = fastfn::function(
      {"_handler", "TradeAPI.register_push.<locals>._handler", kModule}, {"m", "d"},
      [](PyObject* const* a, PyObject* data) -> py::object {
        py::handle self = PyTuple_GET_ITEM(data, 0);
        py::handle orderpush = PyTuple_GET_ITEM(data, 1);
        py::object report = item(a[1], "params");
        if (!for_this_account(self, report)) return py::none();
        py::object rec = call_method(self, "_trans_order", report);
        if (orderpush.is_none()) return py::none();
        return steal(PyObject_CallOneArg(orderpush.ptr(), rec.ptr()));
      },
      py::make_tuple(self, orderpush));
  call_method(link, "register_callback", handler);
}

}  // namespace

void add_pushes(pyclass::class_builder& cls) {
  cls.method("_trans_order", {"self", "item"},
             [](PyObject* const* a) { return trans_order(arg(a, 0), arg(a, 1)); })
      .method(
          "register_push", {"self", fastarg::opt("orderpush", py::none())},
          [](PyObject* const* a) { register_push(arg(a, 0), arg(a, 1)); }, "注册推送回调");
}

}  // namespace zx::desk
