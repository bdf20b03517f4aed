// Order-status pushes: register_push subscribes the account and registers a
// handler with the link; the handler turns each report of this account into
// a record (_trans_order) and hands it to the user's callback on the link's
// dispatch thread.  The link shares every push with every registration, so
// the handler keeps to its own account: a report whose "fund_token" (or,
// lacking one, "AccountID") names another account is passed over.
#include "common/namedfn.hpp"
#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

namespace {

bool has(py::handle mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool for_this_account(py::handle self, py::handle report) {
  if (has(report, "fund_token")) return equal(item(report, "fund_token"), self.attr("_account_token"));
  if (has(report, "AccountID")) return equal(item(report, "AccountID"), self.attr("account_id"));
  return true;  // names no account: it cannot be routed, so everyone gets it
}

py::object trans_order(py::object self, py::object row) {
  return record(self, row,
                {{"symbol", "SecurityID", how::symbol},
                 {"name", "SecurityName"},
                 {"secondary_order_id", "OrderID"},
                 {"amount", "OrderQty"},
                 {"side", "Side", how::side},
                 {"price", "OrderPrice"},
                 {"price_type", "OrderType"},
                 {"datetime", "OrderDate", how::stamp, "OrderEntryTime"},
                 {"status", "OrderStatusMsg", how::optional},
                 {"trade_amount", "TradeVolume"},
                 {"trade_price", "AvgPx"}});
}

void register_push(py::object self, py::object orderpush) {
  py::dict params;
  params["action"] = py::str("subscribe");
  params["Subkey"] = py::str("entrustret");
  params["fund_token"] = self.attr("_get_account_token")();
  py::dict request;
  request["ReqType"] = py::int_(1601);
  request["params"] = params;
  py::object link = self.attr("_trader_rpc");
  py::object reply = link.attr("call_rpc_json")(request);
  py::object error = get(reply, "error");
  if (truthy(error))
    trade_error("委托推送注册失败(" + reply_id(reply) + "): " + reply_message(reply, "参数输入有误"));

  py::cpp_function handler(
      [self, orderpush](py::object meta, py::object data) -> py::object {
        py::object report = item(data, "params");
        if (!for_this_account(self, report)) return py::none();
        py::object rec = call_method(self, "_trans_order", report);
        if (orderpush.is_none()) return py::none();
        return orderpush(rec);
      },
      py::name("_handler"), py::arg("m"), py::arg("d"));
  link.attr("register_callback")(handler);
}

constexpr char kTransOrder[] = "TradeAPI._trans_order";
PyMethodDef trans_order_def = self_item_def<trans_order, kTransOrder>("_trans_order");

}  // namespace

void add_pushes(pyclass::class_builder& cls) {
  cls.put("_trans_order",
          c_method(&trans_order_def, kModule, "TradeAPI", namedfn::signature({{"self"}, {"item"}})));
  py::object fn =
      namedfn::make(py::cpp_function(register_push, py::arg("self"), py::arg("orderpush") = py::none()),
                    "register_push", kModule, py::str("注册推送回调"),
                    namedfn::signature({{"self"}, {"orderpush", namedfn::positional_or_keyword, py::none()}}),
                    "TradeAPI.register_push");
  cls.put("register_push", fn);
}

}  // namespace zx::desk
