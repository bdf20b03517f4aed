// The account queries of TradeAPI: funds, holdings, fills, broker orders and
// instruction orders, all through one routine.  The request (with the
// account token) is built before the guarded section, so a token failure
// reaches the caller as itself; inside it, the reply is tested, the success
// record written before any row is read, and every failure recorded and
// raised again as a TradeException carrying the formatted report.  No
// record holds the token.
#include <functional>
#include <initializer_list>
#include <string>

#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

namespace {

using namespace pybind11::literals;

// The fixed parts of one query, kept apart from the call's own data. Each query function holds one
// as a static const, built on its first call and shared by all accounts, so the callables capture
// no account and get `self` passed in. `reply_error` is asked only when the reply has no usable
// result. `build` runs inside run_query's guarded section, so whatever Exception it raises counts
// as a failed query.
struct query {
  const char* ok_key;
  const char* fail_key;
  const char* fail_pattern;  // holds one %s
  std::function<py::str(py::handle reply)> reply_error;
  std::function<py::object(py::handle self, py::handle result)> build;
};

// A new mapping: "status", then the request's entries in order, "params"
// copied without "fund_token".  The request itself is left as it is.
py::dict details(py::handle request, const char* status) {
  py::dict out;
  put(out, "status", py::str(status));
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references and needs the dict unchanged during the walk, so the loops
  // write only to `out` and `params`.
  while (PyDict_Next(request.ptr(), &pos, &name, &value)) {
    if (PyUnicode_Compare(name, key("params")) != 0) {
      if (PyDict_SetItem(out.ptr(), name, value) < 0) throw py::error_already_set();
      continue;
    }
    // A fresh dict, because the request's own "params" still holds the token, and the caller's
    // request must keep it. {"FunID": 500016, "fund_token": t} is recorded as {"FunID": 500016}.
    py::dict params;
    PyObject *pname, *pvalue;
    Py_ssize_t ppos = 0;
    while (PyDict_Next(value, &ppos, &pname, &pvalue))
      if (PyUnicode_Compare(pname, key("fund_token")) != 0 && PyDict_SetItem(params.ptr(), pname, pvalue) < 0)
        throw py::error_already_set();
    if (PyDict_SetItem(out.ptr(), name, params.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

// Sends the request and turns the reply into the caller's value through `q`. Both records are made
// from the same request, which is why details() copies and never edits it.
py::object run_query(py::handle self, py::dict request, const query& q) {
  try {
    py::object reply = call_method(attr(self, "_trader_rpc"), "call_rpc_json", request);
    py::object result = get(reply, "result");
    // An absent, null or empty "result" is a failure, while {"Array": []} is non-empty and goes on
    // to `build`. The exception raised here is caught just below, so the caller gets its report
    // inside a second TradeException.
    if (!truthy(result)) trade_error(q.reply_error(reply));
    // A row that `build` cannot read therefore leaves two records for one call: this one, then the
    // failure.
    log_record("info", q.ok_key, details(request, "success"));
    return q.build(self, result);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit derive from BaseException alone and leave unrecorded and
    // unwrapped.
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt is not a failed query
    log_record("error", q.fail_key, details(request, "fail"));
    // The report is a str, not a tuple, so it fills the single %s whole; percent signs inside it
    // are plain text.
    py::object text = steal(PyUnicode_Format(py::str(q.fail_pattern).ptr(), formatted_report(e).ptr()));
    py::object error = g("TradeException")(text);
    // Python links the handled exception by itself only within an except block; from C++ the link
    // is set by hand, so the cause stays reachable.
    error.attr("__context__") = e.value();
    errors::raise_instance(error);
  }
}

// The label opens the bracket that the lambda closes: reply id 7 without an error text gives
// "账号资金查询失败(7): 参数输入有误". Only the pointer is captured, so pass a string literal or other text that
// outlives the query.
std::function<py::str(py::handle)> labelled(const char* label) {
  return [label](py::handle reply) {
    return concat(label, reply_id(reply), "): ", reply_message(reply, "参数输入有误"));
  };
}

py::dict broker_request(py::handle self, int req_type, int fun_id) {
  py::dict params;
  put(params, "FunID", py::int_(fun_id));
  put(params, "fund_token", call_method(self, "_get_account_token"));
  py::dict request;
  put(request, "ReqType", py::int_(req_type));
  put(request, "method", py::str("stockqfs"));
  put(request, "params", params);
  return request;
}

// Subtracts as Python does, so the operands keep their own number type and unsuitable ones raise
// TypeError.
py::object subtract(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Builds one holding's record. The required fields are all read first, so a missing one raises
// KeyError before anything is computed.
py::object holding(py::handle self, py::handle row) {
  py::object symbol = suffixed(self, item(row, "SecurityID"));
  py::object name = item(row, "SecurityName");
  py::object amount = item(row, "ActualAmt");
  py::object frozen = item(row, "FrozenQty");
  py::object available = item(row, "AvailableStockBalance");
  py::object value = item(row, "MarketValue");
  py::object cost = item(row, "CostPrice");
  py::object last = item(row, "MarketPrice");

  // A NetMoney that is absent, null or zero gives way to the computed figure: last 11, cost 10,
  // amount 200 gives (11 - 10) * 200 = 200.
  py::object net = optional_item(row, "NetMoney");
  py::object pnl;
  if (truthy(net)) {
    pnl = round4(net);
  } else {
    PyObject* r = PyNumber_Multiply(subtract(last, cost).ptr(), amount.ptr());
    if (!r) throw py::error_already_set();
    pnl = round4(py::reinterpret_steal<py::object>(r));
  }
  // Stays None when the cost is zero or null, which avoids a division by zero. With last 11 and
  // cost 10 the rate is 0.1, a fraction and not a percentage.
  py::object rate = py::none();
  if (truthy(cost)) {
    PyObject* r = PyNumber_TrueDivide(subtract(last, cost).ptr(), cost.ptr());
    if (!r) throw py::error_already_set();
    rate = round4(py::reinterpret_steal<py::object>(r));
  }
  py::dict out;
  put(out, "symbol", symbol);
  put(out, "name", name);
  put(out, "amount", amount);
  put(out, "frozen_amount", frozen);
  put(out, "available_amount", available);
  put(out, "market_value", value);
  put(out, "cost_basis", cost);
  put(out, "last_price", last);
  put(out, "pnl", pnl);
  put(out, "profit_rate", rate);
  return name_dict(out);
}

// --- the queries ----------------------------------------------------------

py::object portfolio(py::object self) {
  static const query q{"portfolio_success", "portfolio_fail", "账号资金查询失败: %s",
                       labelled("账号资金查询失败("), [](py::handle, py::handle result) {
                         // Only the first row is read. An empty list raises IndexError here, which
                         // run_query reports as a failed query.
                         py::object row = item(result, "Array")[py::int_(0)];
                         py::dict out;
                         put(out, "available_cash", item(row, "AvailableValue"));
                         put(out, "market_value", item(row, "MarketValue"));
                         put(out, "total_value", item(row, "TotalAssets"));
                         put(out, "frozen_cash", item(row, "FrozenValue"));
                         return name_dict(out);
                       }};
  return run_query(self, broker_request(self, 1201, 500016), q);
}

py::object positions(py::object self) {
  static const query q{"positions_success", "positions_fail", "账号持仓查询失败: %s",
                       labelled("账号持仓查询失败("), [](py::handle self, py::handle result) {
                         py::dict out;
                         // The empty list stands in only for an absent "Array", giving an empty
                         // dict.
                         for (py::handle row : get(result, "Array", py::list())) {
                           py::object rec = holding(self, row);
                           // Keyed by the record's symbol, which has been through suffixed(), not
                           // by the row's bare SecurityID.
                           out[rec["symbol"]] = rec;  // a later duplicate replaces the earlier
                         }
                         return py::object(out);
                       }};
  return run_query(self, broker_request(self, 1202, 500015), q);
}

py::object get_tradelogs(py::object self) {
  static const query q{"tradelogs_success", "tradelogs_fail", "账号成交查询失败: %s",
                       labelled("账号成交查询失败("), [](py::handle self, py::handle result) {
                         // Entries without a conversion are required as they stand: one row
                         // lacking, say, "Commission" fails the whole query.
                         return records(self, get(result, "Array", py::list()),
                                        {{"symbol", "SecurityID", how::symbol},
                                         {"name", "SecurityName"},
                                         {"secondary_order_id", "OrderID"},
                                         {"amount", "TradeVolume"},
                                         {"side", "Side", how::side},
                                         {"trade_price", "AvgPx"},
                                         {"datetime", "SettleDate", how::stamp_no_date, "TransactTime"},
                                         {"commission", "Commission"}});
                       }};
  return run_query(self, broker_request(self, 1203, 500014), q);
}

py::object secondary_orders(py::object self) {
  static const query q{
      "orders_success", "orders_fail", "账号委托查询失败: %s", labelled("账号委托查询失败("),
      [](py::handle self, py::handle result) {
        py::list out;
        // Shares broker_order with the pushes, but accepts a row without a date, where a push
        // requires one.
        for (py::handle row : get(result, "Array", py::list()))
          out.append(broker_order(self, row, "OrderTypeMsg", how::stamp_no_date, "OrderTime"));
        return py::object(out);
      }};
  return run_query(self, broker_request(self, 1204, 500013), q);
}

// Converts one instruction row. Only "statusmsg" and "msg" may be absent, and then read as None.
py::object trans_inst(py::object self, py::object row) {
  return record(self, row,
                {{"symbol", "security", how::symbol},
                 {"order_id", "instructionid"},
                 {"secondary_order_id", "orderid"},
                 {"amount", "qty"},
                 {"side", "side", how::side},
                 {"price", "price"},
                 {"price_type", "pricetype", how::price_type},
                 {"datetime", "date", how::stamp, "time"},
                 {"status", "statusmsg", how::optional},
                 {"cancel_amount", "qtycancel"},
                 {"trade_amount", "qtytrade"},
                 {"trade_price", "avgpx"},
                 {"message", "msg", how::optional}});
}

// A date given without a time becomes midnight, "00:00:00".
py::object as_date_text(py::handle t) {
  return g("pd").attr("Timestamp")(t).attr("strftime")(py::str("%Y-%m-%d %H:%M:%S"));
}

py::object get_orders(py::object self, py::object order_id, py::object start_time, py::object end_time) {
  static const query q{"get_orders_success", "get_orders_fail", "委托查询失败: %s",
                       [](py::handle reply) {
                         // This service's error text is read from "msg", not from "error" as in
                         // the broker queries, so labelled() does not fit.
                         py::object msg = get(reply, "msg");
                         return concat("委托查询失败: ", truthy(msg) ? str_of(msg) : py::str("参数输入有误"));
                       },
                       [](py::handle self, py::handle result) {
                         py::list out;
                         for (py::handle row : get(result, "orders", py::list())) {
                           // Keeps only this account's rows. The token is asked for again at each
                           // row, inside the guarded section, so a failure here arrives as a
                           // TradeException, unlike one while the request is built.
                           if (!equal(item(row, "fund_token"), call_method(self, "_get_account_token")))
                             continue;
                           // Called through the object, so a derived class's own _trans_inst is
                           // used.
                           out.append(call_method(self, "_trans_inst", row));
                         }
                         return py::object(out);
                       }};
  py::dict params;
  put(params, "action", py::str("query"));
  put(params, "instructionid", order_id);
  put(params, "fund_token", call_method(self, "_get_account_token"));
  put(params, "type", py::int_(1));
  // The range is sent only when both ends are given. A time pandas cannot read raises its own
  // error here, before run_query, with no record written.
  if (truthy(start_time) && truthy(end_time)) {
    put(params, "startdate", as_date_text(start_time));
    put(params, "enddate", as_date_text(end_time));
  }
  py::dict request;
  put(request, "ReqType", py::int_(151553));
  put(request, "method", py::str("new_instmanage"));
  put(request, "params", params);
  return run_query(self, request, q);
}

}  // namespace

void add_queries(pyclass::class_builder& cls) {
  using fastarg::opt;
  // The getters keep no result: each read of `portfolio` or `positions` sends a new request.
  cls.getter("portfolio", [](PyObject* self) { return portfolio(py::reinterpret_borrow<py::object>(self)); })
      .getter("positions", [](PyObject* self) { return positions(py::reinterpret_borrow<py::object>(self)); })
      .method("get_tradelogs", {"self"}, [](PyObject* const* a) { return get_tradelogs(arg(a, 0)); });
  // Looked up while the class is being built, so the module must already have `rate_limit` by
  // then.
  py::object limited = g("rate_limit")(1, 3, "该查询函数使用最小间隔为3秒，请稍后重试。");
  py::object plain = fastfn::function(cls.meta("secondary_orders"), {"self"},
                                      [](PyObject* const* a) { return secondary_orders(arg(a, 0)); });
  // The limiter returns a finished Python object, hence put() and not method(). It is wrapped once
  // per class, not once per account object.
  cls.put("secondary_orders", limited(plain))
      .method("_trans_inst", {"self", "item"},
              [](PyObject* const* a) { return trans_inst(arg(a, 0), arg(a, 1)); })
      .method(
          "get_orders",
          {"self", opt("order_id", py::none()), opt("start_time", py::none()), opt("end_time", py::none())},
          [](PyObject* const* a) { return get_orders(arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3)); });
}

}  // namespace zx::desk
