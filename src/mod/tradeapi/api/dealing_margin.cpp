// zantrix.mod.tradeapi.api.dealing_margin: the margin (credit) account API,
// DealingMargin on the stock trading API's TradeAPI, with its own market
// codes, request types and reply fields.
//
// Its query routine differs from the cash account's in what it reports: the
// success record is written once every record is built (a bad row leaves
// the failure record alone), and the caller's TradeException carries the
// label once, on one line: the reply's own error text, or the label with
// the failure's kind and text.  The full trace goes to the failure record's
// details as "reason", which, like every record, never holds the token.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "common/docs.hpp"
#include "common/module_init.hpp"
#include "core/num/decimal_round.hpp"
#include "mod/tradeapi/api/desk_shared.hpp"

namespace py = pybind11;
using namespace zx;
using namespace zx::desk;
using namespace pybind11::literals;

namespace {

constexpr const char* kMarginModule = "zantrix.mod.tradeapi.api.dealing_margin";
constexpr const char* kLimitText = "该查询函数使用最小间隔为3秒，请稍后重试。";

// One row of the table that drives run_query: the two request numbers, the wording for failures,
// the log keys, and the function that shapes the answer. A new query needs a new constant and a
// build function, with no change to run_query.
struct query {
  int req_type;
  int fun_id;
  const char* label;  // "账号资金查询失败": "(id): message" follows on a refused reply
  const char* ok_key;
  const char* fail_key;
  // Called with a result that has already tested true, and inside run_query's guard, so a Python
  // exception raised here becomes the query's failure.
  py::object (*build)(py::handle self, py::handle result);
};

// Builds a fresh params dict for the log instead of reusing the request's. The request's dict also
// carries fund_token, so sharing it would put the token into the records.
py::dict details(int req_type, int fun_id, const char* status) {
  py::dict params;
  put(params, "FunID", py::int_(fun_id));
  py::dict out;
  put(out, "status", py::str(status));
  put(out, "ReqType", py::int_(req_type));
  put(out, "method", py::str("stockqfs"));
  put(out, "params", params);
  return out;
}

// Sends one request and returns what q.build makes of the reply. A refusal and an exception share
// one catch block for logging, then part ways: the refusal's own exception goes on as it is, while
// other exceptions are wrapped in a TradeException.
py::object run_query(py::handle self, const query& q) {
  py::dict params;
  put(params, "FunID", py::int_(q.fun_id));
  put(params, "fund_token",
      call_method(self, "_get_account_token"));  // outside the guard: its failure passes unchanged
  py::dict request;
  put(request, "ReqType", py::int_(q.req_type));
  put(request, "method", py::str("stockqfs"));
  put(request, "params", params);

  // Lives outside the try so that the catch block can tell a refused reply from a failure in the
  // call or in building.
  bool refused = false;
  try {
    py::object reply = call_method(attr(self, "_trader_rpc"), "call_rpc_json", request);
    // A result that is absent, None or empty counts as a refusal. A result holding an empty Array
    // is still a non-empty dict, so it passes and reaches the build function.
    if (!truthy(get(reply, "result"))) {
      refused = true;
      // With id 7 and no error entry in the reply, the portfolio query's text is "账号资金查询失败(7):
      // 参数输入有误". The flag is set first because the exception raised here lands in the catch block
      // below.
      trade_error(concat(q.label, "(", reply_id(reply), "): ", reply_message(reply, "参数输入有误")));
    }
    py::object built = q.build(self, get(reply, "result"));
    log_record("info", q.ok_key, details(q.req_type, q.fun_id, "success"));
    return built;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception; they pass through without a
    // failure record and without being turned into a TradeException.
    if (!e.matches(PyExc_Exception)) throw;
    py::dict extra = details(q.req_type, q.fun_id, "fail");
    put(extra, "reason", formatted_report(e));
    log_record("error", q.fail_key, extra);
    // The refusal already carries the label and the reply's text, so wrapping it again would
    // repeat the label.
    if (refused) throw;
    py::object error = g("TradeException")(concat(q.label, ": ", kind_text(e)));
    // Does by hand what "raise ... from" does in Python, so the original exception stays reachable
    // from the TradeException.
    error.attr("__cause__") = e.value();
    errors::raise_instance(error);
  }
}

// 4 decimal places on the exact binary value, ties to even; a whole number
// stays whole and other kinds round as Python's round() rounds them (a text
// fails the query).
py::object round_exact(py::handle x) {
  // Only an exact float takes this path; a float subclass goes to round4 with the other kinds. For
  // example 0.03125 is an exact tie and gives 0.0312, while 0.09375 gives 0.0938.
  if (PyFloat_CheckExact(x.ptr())) return py::float_(num::round_decimal(PyFloat_AS_DOUBLE(x.ptr()), 4));
  return round4(x);
}

// Takes ownership of the new reference a PyNumber_ call returns. Null means that a Python error is
// already set, and it is thrown on as a C++ exception.
py::object number_op(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// --- bodies -------------------------------------------------------------------

py::object funds(py::handle, py::handle result) {
  // Only the first row is read. An empty list raises IndexError here, which run_query reports as a
  // failed query.
  py::object row = item(result, "Array")[py::int_(0)];
  // Supplies 0 for a key the row lacks. In a plain dict a key that is present with None stays
  // None, so the default does not hide it.
  auto lenient = [&](const char* key) { return get(row, key, py::int_(0)); };
  py::dict out;
  put(out, "available_cash", item(row, "EnableBalance"));
  put(out, "market_value", lenient("MarketValue"));
  put(out, "total_value", item(row, "FundAsset"));
  put(out, "frozen_cash", lenient("FrozenBalance"));
  put(out, "finance_debt", lenient("FinCompactalance"));
  put(out, "stock_debt", lenient("SloCompactBalance"));
  put(out, "total_debt", lenient("TotalDebit"));
  put(out, "net_assets", lenient("WT_ZJ_JZC"));
  put(out, "finance_available", lenient("FinEnableQuota"));
  put(out, "available_margin", lenient("AvailableMargin"));
  return name_dict(out);
}

// Turns one position row into a record. Profit comes from the reply when it gives a usable figure
// and is otherwise worked out from the prices; the rate is worked out from the prices in either
// case.
py::object holding(py::handle self, py::handle row) {
  py::dict out;
  put(out, "symbol", suffixed(self, item(row, "SecurityID")));
  put(out, "name", item(row, "Symbol"));
  put(out, "amount", item(row, "ActualAmt"));
  put(out, "frozen_amount", item(row, "FrozenAmt"));
  put(out, "available_amount", item(row, "AvailableAmt"));
  put(out, "market_value", item(row, "OutMainCntryUIndex"));
  py::object cost = item(row, "AvgPx");
  py::object last = item(row, "LastPx");
  put(out, "cost_basis", cost);
  put(out, "last_price", last);
  py::object net = get(row, "NetMoney");
  // A NetMoney of zero tests false just as a missing one does, so it also leads to the computed
  // figure. With cost 10.0, last price 10.5 and 200 held, that is 0.5 * 200 = 100.0.
  if (truthy(net)) {
    put(out, "pnl", round_exact(net));
  } else {
    py::object change = number_op(PyNumber_Subtract(last.ptr(), cost.ptr()));
    put(out, "pnl", round_exact(number_op(PyNumber_Multiply(change.ptr(), item(row, "ActualAmt").ptr()))));
  }
  // A zero cost would divide by zero, so the rate is None then. Otherwise it is a fraction, not a
  // percentage: cost 10.0 and last price 10.5 give 0.05.
  if (truthy(cost)) {
    py::object change = number_op(PyNumber_Subtract(last.ptr(), cost.ptr()));
    put(out, "profit_rate", round_exact(number_op(PyNumber_TrueDivide(change.ptr(), cost.ptr()))));
  } else {
    put(out, "profit_rate", py::none());
  }
  return name_dict(out);
}

// Keys each record by its suffixed symbol. A reply without Array gives an empty dict, but one row
// that fails to convert fails the whole query.
py::object holdings(py::handle self, py::handle result) {
  py::dict out;
  for (py::handle row : get(result, "Array", py::list())) {
    py::object rec = holding(self, row);
    out[rec["symbol"]] = rec;  // a later duplicate replaces the record in its first place
  }
  return out;
}

// Here amount is the quantity ordered and trade_amount the quantity filled. Price type and status
// may be missing from a row and are then None.
py::object orders(py::handle self, py::handle result) {
  return records(self, get(result, "Array", py::list()),
                 {{"symbol", "SecurityID", how::symbol},
                  {"name", "Symbol"},
                  {"secondary_order_id", "OrderID"},
                  {"amount", "OrderQty"},
                  {"side", "Side", how::side},
                  {"price", "Price"},
                  {"price_type", "OrderTypeMsg", how::optional},
                  {"datetime", "TradeDate", how::stamp_as_text, "OrderEntryTime"},
                  {"status", "OrderStatusMsg", how::optional},
                  {"trade_amount", "TradeVolume"},
                  {"trade_price", "AvgPx"}});
}

// Here amount is read from TradeVolume, the key that orders reports as trade_amount, so the two
// lists use the same name for different quantities.
py::object fills(py::handle self, py::handle result) {
  return records(self, get(result, "Array", py::list()),
                 {{"symbol", "SecurityID", how::symbol},
                  {"name", "Symbol"},
                  {"secondary_order_id", "OrderID"},
                  {"amount", "TradeVolume"},
                  {"side", "Side", how::side},
                  {"trade_price", "AvgPx"},
                  {"datetime", "SettleDate", how::stamp_as_text, "TransactTime"}});
}

py::object stocks(py::handle self, py::handle result) {
  return records(self, get(result, "Array", py::list()),
                 {{"symbol", "SecurityID", how::symbol}, {"name", "Symbol"}, {"market", "MarketName"}});
}

// These constants sit at namespace scope so that the captureless lambdas in the module setup can
// name them, and so that they outlive every call.
const query kPortfolio{1205, 501001, "账号资金查询失败", "portfolio_success", "portfolio_fail", funds};
const query kPositions{1206, 501002, "账号持仓查询失败", "positions_success", "positions_fail", holdings};
const query kOrders{1204, 500013, "账号委托查询失败", "orders_success", "orders_fail", orders};
const query kFills{1208, 501004, "账号成交查询失败", "tradelogs_success", "tradelogs_fail", fills};
const query kStocks{1435, 501005, "标的查询失败", "stocks_success", "stocks_fail", stocks};

// The base constructor runs first, so the trade type set afterwards holds even if the base assigns
// one of its own.
void init(py::object self, py::object account_id) {
  call_method(g("TradeAPI"), "__init__", self, account_id);
  if (PyObject_SetAttr(self.ptr(), key("_trade_type"), key("2")) < 0) throw py::error_already_set();
}

}  // namespace

ZX_MODULE(dealing_margin, m) {
  modattr::bind(m);
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("pd") = py::module_::import("pandas");
  for (const char* name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
    modattr::bring("zantrix.mod.tradeapi.api.dealing_desk", name);

  py::object base = g("TradeAPI");
  // Credit market codes; the reverse table stays the base's.
  py::dict credit_codes;
  // Each key is a pattern for a suffixed code: 000001.SZ maps to 81 and 600000.SH to 82. An .OF
  // code is split by its first digit, 1 to 81 and 5 to 82, and matches nothing here with another
  // first digit. No code can match two patterns, so their order does not matter.
  for (const auto& [pattern, code] : {std::pair{R"(^(.+)\.SZ$)", 81}, std::pair{R"(^(.+)\.SH$)", 82},
                                      std::pair{R"(^(1.+)\.OF$)", 81}, std::pair{R"(^(5.+)\.OF$)", 82}})
    credit_codes[py::str(pattern)] = py::int_(code);
  pyclass::class_builder market("MARKET", kMarginModule, py::make_tuple(base.attr("MARKET")));
  market.put("re_convert", credit_codes);
  m.attr("MARKET") = market.build();

  pyclass::class_builder cls("DealingMargin", kMarginModule, py::make_tuple(base));
  // Stored on the class because suffixed reads MARKET through the instance; the record builders
  // thus use this table class.
  cls.put("MARKET", m.attr("MARKET"))
      .method("__init__", {"self", "account_id"}, [](PyObject* const* a) { init(arg(a, 0), arg(a, 1)); })
      .getter("portfolio", [](PyObject* self) { return run_query(self, kPortfolio); })
      .getter("positions", [](PyObject* self) { return run_query(self, kPositions); })
      .method("get_tradelogs", {"self"}, [](PyObject* const* a) { return run_query(a[0], kFills); });
  // The limiter is made once, when the function is wrapped during module setup, so all instances
  // share one allowance of a call per 3 seconds. The period must agree with the seconds named in
  // kLimitText.
  py::object limited = g("rate_limit")("calls"_a = 1, "period"_a = 3, "raise_message"_a = kLimitText);
  cls.put("secondary_orders",
          limited(fastfn::function(cls.meta("secondary_orders"), {"self"},
                                   [](PyObject* const* a) { return run_query(a[0], kOrders); })))
      .method("get_stocks", {"self"}, [](PyObject* const* a) { return run_query(a[0], kStocks); });
  m.attr("DealingMargin") = cls.build();

  py::list all;
  all.append("DealingMargin");
  m.attr("__all__") = all;

  py::object margin = m.attr("DealingMargin");
  docs::set(m.attr("MARKET"), "信用账户的市场代码表：re_convert 把带交易所后缀的代码换成信用账户的市场号。");
  docs::set(margin, "信用（融资融券）账户的查询 API：资金、持仓、委托、成交与可融资融券标的，经桌面研究客户端查询。");
  docs::apply(margin, {{"__init__", "account_id 为信用账户号。"},
                       {"portfolio", "账户资金（NameDict）。"},
                       {"positions", "账户持仓：以带后缀的证券代码为键的 NameDict 字典。"},
                       {"get_tradelogs", "账户当日成交记录的列表。"},
                       {"secondary_orders", "账户当日委托记录的列表；两次查询至少间隔 3 秒。"},
                       {"get_stocks", "可融资融券标的的列表。"}});
  m.doc() = "信用（融资融券）账户的查询 API：DealingMargin 在股票交易 API 之上换用信用账户的请求与应答字段。";
}
