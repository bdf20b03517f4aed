// The queries and the cancel of DealingForwards, all through one guarded
// routine: the remote call on the account's gateway link, make_return for
// each answer, a stream read once to its end (its empty-result answers passed
// over), every record built before the success record is written, nothing
// partial returned.  A failure is recorded with its full trace as "reason"
// and reaches the caller as one TradeException holding the label once, on
// one line: the gateway's own message for a refusal, else the failure's kind
// and text.
#include <string>
#include <utility>
#include <vector>

#include "mod/tradeapi/api/forwards_shared.hpp"

namespace zx::desk {

namespace {

// Searched for inside a failed answer's msg, so a longer message that merely contains this text
// also counts as an empty result.
constexpr const char* kEmpty = "结果为空";
// Stands in for the gateway's text when a refusal comes with a None or empty msg, so the label is
// never left without a reason.
constexpr const char* kNoReason = "参数输入有误";

// One query's fixed settings. A refusal keeps a reference to its spec, so the specs are namespace
// constants that outlive every call.
struct spec {
  const char* op;      // the remote operation
  bool stream;         // a stream of answers, empty results passed over
  const char* label;   // holds one %s
  const char* ok_key;  // system-log keys
  const char* fail_key;
};

// Puts text in place of the label's first %s. This is a plain replace, not formatting, so percent
// signs in a gateway message come through unchanged. A label without %s would make replace throw
// std::out_of_range.
std::string filled(const char* label, const std::string& text) {
  std::string out(label);
  out.replace(out.find("%s"), 2, text);
  return out;
}

py::object logger(const char* name) { return attr(g("logger"), name); }

// Builds a fresh dict, so params stays as it was sent. With status "success" and params
// {"order_no": "A7"} it gives {"status": "success", "order_no": "A7"}; a params key named "status"
// would win, because the merge comes second.
py::dict details(const char* status, py::handle params) {
  py::dict d;
  put(d, "status", py::str(status));
  if (PyDict_Update(d.ptr(), params.ptr()) < 0) throw py::error_already_set();
  return d;
}

// One answer mapping from its parts.
py::object answer_of(py::handle link, py::handle parts) {
  // The parts may be any iterable; they become the positional arguments of the link's make_return.
  py::tuple args = steal(PySequence_Tuple(parts.ptr()));
  return steal(PyObject_Call(attr(link, "make_return").ptr(), args.ptr(), nullptr));
}

bool says_empty(py::handle msg) {
  // A None or empty message is not an empty result: the caller goes on to refuse with kNoReason.
  if (!truthy(msg)) return false;
  // For a str message this is a substring test; a message that supports no "in" test raises, which
  // ends the query as a failure.
  const int in = PySequence_Contains(msg.ptr(), py::str(kEmpty).ptr());
  if (in < 0) throw py::error_already_set();
  return in != 0;
}

// A refusal, raised inside the guard with the label and the gateway's text.
class refusal {
 public:
  explicit refusal(const spec& q) : q_(q) {}
  [[noreturn]] void raise(py::handle msg) { raise_text(truthy(msg) ? text_of(msg) : std::string(kNoReason)); }
  [[noreturn]] void raise_text(const std::string& text) {
    // The raised instance is kept so that is() can later recognise this very object.
    error_ = g("TradeException")(py::str(filled(q_.label, text)));
    errors::raise_instance(error_);
  }
  // Compares identity, not type: a TradeException raised by anything else during the query is not
  // taken for this refusal, and so still gets the label.
  bool is(py::error_already_set& e) const { return error_ && e.value().ptr() == error_.ptr(); }

 private:
  const spec& q_;
  py::object error_;
};

// Runs the query: on_row(result) for every successful answer, then
// done() builds the result; the success record follows it.
template <class Row, class Done>
py::object run(py::handle self, const spec& q, py::handle params, Row on_row, Done done) {
  // Lives outside the try block because the handler must ask whether the error it caught is this
  // refusal.
  refusal refused(q);
  try {
    // Looked up inside the try, so a missing link or call_rpc is logged and labelled like a failed
    // call.
    py::object link = attr(self, "_trader_rpc");
    py::object rpc = attr(link, "call_rpc");
    py::object name = py::str(q.op);
    if (q.stream) {
      // Keyword names for the vectorcall, built once and kept for the life of the process. The
      // count of 2 passed below covers only the positional arguments; Py_True after them is the
      // value of stream.
      static PyObject* const kw = PyTuple_Pack(1, PyUnicode_InternFromString("stream"));
      PyObject* argv[] = {name.ptr(), params.ptr(), Py_True};
      py::object answers = steal(PyObject_Vectorcall(rpc.ptr(), argv, 2, kw));
      py::object it = steal(PyObject_GetIter(answers.ptr()));
      // PyIter_Next returns a new reference, which steal takes over. It returns null both at the
      // end and on an error, so the check after the loop is what keeps a broken stream from
      // passing as a complete one.
      while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object answer = answer_of(link, steal(next));
        if (truthy(get(answer, "success"))) {
          on_row(item(answer, "result"), refused);
          continue;
        }
        py::object msg = get(answer, "msg");
        // Reached only for an unsuccessful answer. Skipping it, rather than stopping, lets later
        // answers still deliver rows; a stream of nothing but empty results ends as a successful
        // query with no rows.
        if (says_empty(msg)) continue;
        // Throws out of the loop, so rows already collected from earlier answers are dropped with
        // the caller's locals.
        refused.raise(msg);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    } else {
      py::object answer = answer_of(link, rpc(name, params));
      if (!truthy(get(answer, "success"))) refused.raise(get(answer, "msg"));
      on_row(item(answer, "result"), refused);
    }
    // Must come before the success record: an error while building the result then leaves a
    // failure record instead of a success one.
    py::object out = done();
    log_record(logger("system_log"), "info", q.ok_key, details("success", params));
    return out;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and other errors outside Exception pass through unlogged and
    // unwrapped, so they can still stop the program.
    if (!e.matches(PyExc_Exception)) throw;
    py::dict extra = details("fail", params);
    put(extra, "reason", py::str(trace_text(e)));
    log_record(logger("system_log"), "error", q.fail_key, extra);
    // A refusal already carries the label; wrapping it again would print the label twice.
    if (refused.is(e)) throw;
    py::object error = g("TradeException")(py::str(filled(q.label, kind_and_text(e))));
    // PyException_SetCause steals a reference, hence the extra one taken here. The original error
    // stays reachable as __cause__.
    PyException_SetCause(error.ptr(), Py_NewRef(e.value().ptr()));
    errors::raise_instance(error);
  }
}

py::object now_text() { return py::str(call_method(attr(g("datetime"), "datetime"), "now")); }

// --- cancel ---------------------------------------------------------------------

const spec kCancel{"cancel_order", false, "撤单失败: %s", "cancel_success", "cancel_fail"};

// Both lambdas capture locals by reference, which holds because run calls them before it returns.
// The id returned is the gateway's own number when it gives one, otherwise the order_id passed in.
py::object cancel_order(py::handle self, py::handle order_id) {
  py::dict params;
  put(params, "order_no", order_id);
  py::object confirmed;
  return run(
      self, kCancel, params,
      [&](py::handle result, refusal&) {
        py::object number = get(item(result, "order"), "order_no");
        confirmed = truthy(number) ? number : py::reinterpret_borrow<py::object>(order_id);
      },
      [&] {
        // Written from done(), so the user's log gets this line only after the gateway has
        // accepted the cancel, and before the system record.
        call_method(logger("user_log"), "info",
                    py::str("Order {} 撤单成功, 撤单时间 {}").attr("format")(confirmed, now_text()));
        py::dict out;
        put(out, "order_id", confirmed);
        return name_dict(out);
      });
}

// --- orders and fills --------------------------------------------------------------

const spec kOrders{"query_order", true, "账号委托查询失败: %s", "orders_success", "orders_fail"};
const spec kFills{"query_trade", true, "账号成交查询失败: %s", "tradelogs_success", "tradelogs_fail"};

// The gateway is asked for all orders with empty params; order_id only filters the rows here. None
// or an empty id keeps every row, and an id that matches nothing gives an empty list.
py::object get_orders(py::handle self, py::handle order_id) {
  const bool filter = truthy(order_id);
  py::list out;
  return run(
      self, kOrders, py::dict(),
      [&](py::handle row, refusal&) {
        if (filter && !equal(item(row, "order_no"), order_id)) return;
        // Each entry gives the output key, then the row's field, then how to convert it; datetime
        // is made from two fields, the date and the time.
        out.append(record(self, row,
                          {{"symbol", "instrument_id", how::upper},
                           {"secondary_order_id", "order_no"},
                           {"amount", "volume_total_original"},
                           {"side", "direction", how::side},
                           {"price", "limit_price"},
                           {"price_type", "order_price_type", how::optional},
                           {"datetime", "insert_date", how::stamp_as_text, "insert_time"},
                           {"status", "order_status"},
                           {"trade_amount", "volume_traded"},
                           {"message", "message", how::optional}}));
      },
      [&] { return out; });
}

py::object get_tradelogs(py::handle self) {
  py::list out;
  return run(
      self, kFills, py::dict(),
      [&](py::handle row, refusal&) {
        out.append(record(self, row,
                          {{"symbol", "instrument_id", how::upper},
                           {"secondary_order_id", "order_no"},
                           {"amount", "volume"},
                           {"offset_flag", "offset_flag"},
                           {"side", "direction", how::side},
                           {"trade_price", "price"},
                           {"datetime", "trade_date", how::stamp_as_text, "trade_time"},
                           {"commission", "commission"}}));
      },
      [&] { return out; });
}

// --- funds ---------------------------------------------------------------------------

const spec kFunds{"query_asset", false, "账号资金查询失败: %s", "portfolio_success", "portfolio_fail"};

py::object portfolio(py::handle self) {
  // Filled by on_row, which a non-stream query calls exactly once before done() hands it back.
  py::object funds;
  return run(
      self, kFunds, py::dict(),
      [&](py::handle row, refusal&) {
        py::object available = item(row, "available");
        py::object margin = item(row, "curr_margin");
        py::dict out;
        put(out, "available_cash", available);
        put(out, "margin", margin);
        put(out, "market_value", item(row, "market_value"));
        // Cash plus margin in use: 800 available and 200 margin give 1000. market_value is
        // reported separately and is not part of this sum.
        put(out, "total_value", steal(PyNumber_Add(available.ptr(), margin.ptr())));
        put(out, "transaction_cost", item(row, "commission"));
        put(out, "frozen_cash", item(row, "frozen_cash"));
        put(out, "pnl", item(row, "position_profit"));
        put(out, "realized_pnl", optional_item(row, "close_profit"));
        funds = name_dict(out);
      },
      [&] { return funds; });
}

// --- positions -------------------------------------------------------------------------

const spec kPositions{"query_position", true, "账号持仓查询失败: %s", "positions_success", "positions_fail"};

// Output key suffix and source field of the per-direction figures: "amount" becomes long_amount or
// short_amount, summed from position. The summed avg_price is only a placeholder, replaced by the
// weighted average once all rows are in.
constexpr std::pair<const char*, const char*> kSides[] = {{"amount", "position"},
                                                          {"today_amount", "today_position"},
                                                          {"margin", "use_margin"},
                                                          {"frozen_margin", "frozen_margin"},
                                                          {"avg_price", "average_position_cost"},
                                                          {"pnl", "position_profit"}};

// record[key] += value, from 0 where the record lacks the key.
void add(py::dict& record, const std::string& key, py::handle value) {
  py::str k(key);
  // A borrowed reference, null without an error when the key is absent; base takes its own
  // reference before the entry is replaced.
  PyObject* held = PyDict_GetItemWithError(record.ptr(), k.ptr());
  if (!held && PyErr_Occurred()) throw py::error_already_set();
  py::object base = held ? py::reinterpret_borrow<py::object>(held) : py::int_(0);
  record[k] = steal(PyNumber_Add(base.ptr(), value.ptr()));
}

// One instrument's record and, per direction, the cost weighted by quantity.
struct holding {
  py::dict record;
  // Null until a row of that direction arrives, which is how the final step tells an absent
  // direction from one whose quantity is zero.
  py::object weighted[2];  // long, short
};

// 2 (or "2") is long, 3 (or "3") short; any other code refuses the query.
int direction_of(py::handle code, refusal& refused) {
  // The result indexes holding::weighted. Text is compared exactly, so "2" matches but " 2" does
  // not; a bool matches nothing and is refused.
  if (PyUnicode_Check(code.ptr())) {
    const std::string t = text_of(code);
    if (t == "2") return 0;
    if (t == "3") return 1;
  } else if (!PyBool_Check(code.ptr())) {
    if (equal(code, py::int_(2))) return 0;
    if (equal(code, py::int_(3))) return 1;
  }
  refused.raise_text("未知持仓方向: " + text_of(code));
}

// Merges rows by instrument, then averages. Long rows of 2 at 10 and 1 at 13 give a cost of 20 +
// 13 = 33 over a long_amount of 3, so long_avg_price is 11.
py::object positions(py::handle self) {
  py::dict keys;  // instrument key -> index into held, in the order first met
  std::vector<holding> held;
  return run(
      self, kPositions, py::dict(),
      [&](py::handle row, refusal& refused) {
        // Upper-cased before the lookup, so "ab1" and "AB1" fall into one record.
        py::object key = call_method(item(row, "instrument_id"), "upper");
        PyObject* at = PyDict_GetItemWithError(keys.ptr(), key.ptr());
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        std::size_t i;
        if (at) {
          i = PyLong_AsSize_t(at);
        } else {
          i = held.size();
          // Growing the vector may move its elements, so h is taken only afterwards, and keys
          // stores indexes rather than pointers.
          held.push_back({});
        }
        holding& h = held[i];
        put(h.record, "symbol", key);
        // These three totals add both directions together and do not net them: 3 long and 2 short
        // give an amount of 5.
        add(h.record, "amount", item(row, "position"));
        add(h.record, "open_amount", item(row, "open_volume"));
        add(h.record, "close_amount", item(row, "close_volume"));
        const int side = direction_of(item(row, "posi_direction"), refused);
        const std::string word = side == 0 ? "long_" : "short_";
        for (const auto& [name, field] : kSides) add(h.record, word + name, item(row, field));
        py::object cost =
            steal(PyNumber_Multiply(item(row, "average_position_cost").ptr(), item(row, "position").ptr()));
        py::object& w = h.weighted[side];
        w = w ? steal(PyNumber_Add(w.ptr(), cost.ptr())) : cost;
        // Only a new instrument is entered in keys; at serves here just as a null test.
        if (!at && PyDict_SetItem(keys.ptr(), key.ptr(), py::int_(i).ptr()) < 0)
          throw py::error_already_set();
      },
      [&] {
        py::dict out;
        PyObject *key, *index;
        Py_ssize_t pos = 0;
        // key and index are borrowed, and keys must not change during this walk; the loop writes
        // only to out and to the held records.
        while (PyDict_Next(keys.ptr(), &pos, &key, &index)) {
          holding& h = held[PyLong_AsSize_t(index)];
          for (int side = 0; side < 2; ++side) {
            // A direction without rows has no keys in the record, so reading its amount would
            // raise KeyError.
            if (!h.weighted[side]) continue;
            const std::string word = side == 0 ? "long_" : "short_";
            py::object total = h.record[py::str(word + "amount")];
            // A direction whose rows sum to zero quantity gets None, which avoids dividing by
            // zero. Assigning to the existing key keeps its place in the record.
            h.record[py::str(word + "avg_price")] =
                equal(total, py::int_(0)) ? py::none()
                                          : steal(PyNumber_TrueDivide(h.weighted[side].ptr(), total.ptr()));
          }
          if (PyDict_SetItem(out.ptr(), key, name_dict(h.record).ptr()) < 0) throw py::error_already_set();
        }
        return out;
      });
}

// --- bank transfers --------------------------------------------------------------------

const spec kTransfers{"query_transfer_serial", true, "银证转账查询失败: %s", "transfers_success",
                      "transfers_fail"};

// Accepts whatever pd.Timestamp can parse and drops the time of day: "2024-01-05 09:30" becomes
// "20240105".
py::object day_text(py::handle date) {
  py::object stamp = steal(PyObject_CallOneArg(attr(g("pd"), "Timestamp").ptr(), date.ptr()));
  return call_method(stamp, "strftime", py::str("%Y%m%d"));
}

py::object get_transfers(py::handle self, py::handle start_date, py::handle end_date) {
  // Built before the guard: a date the parser refuses fails as itself,
  // unlogged and unsent.
  py::dict params;
  // The range is sent only when both ends are given; a single date is ignored and the query goes
  // out with empty params.
  if (truthy(start_date) && truthy(end_date)) {
    py::object start = day_text(start_date);
    py::object end = day_text(end_date);
    put(params, "start_date", start);
    put(params, "end_date", end);
  }
  py::list out;
  return run(
      self, kTransfers, params,
      [&](py::handle row, refusal&) {
        // cash and total_cash both come from trade_amount.
        out.append(record(self, row,
                          {{"transfer_id", "future_serial"},
                           {"transfer_type", "trade_direction"},
                           {"transfer_status", "results"},
                           {"cash", "trade_amount"},
                           {"bank_name", "bank_name"},
                           {"currency", "currency_id"},
                           {"total_cash", "trade_amount", how::optional},
                           {"datetime", "trade_date", how::stamp_as_text, "trade_time"}}));
      },
      [&] { return out; });
}

}  // namespace

// In each body a[0] is self and the rest follow the declared parameters.
void add_forwards_queries(pyclass::class_builder& b) {
  b.getter("portfolio", [](PyObject* self) { return portfolio(self); });
  b.getter("positions", [](PyObject* self) { return positions(self); });
  b.method("get_tradelogs", {"self"}, [](PyObject* const* a) { return get_tradelogs(a[0]); });
  // Calls get_orders by name on the instance, so a subclass's override is used; without an
  // order_id it returns every order.
  b.method("secondary_orders", {"self"}, [](PyObject* const* a) { return call_method(a[0], "get_orders"); });
  b.method("get_transfers",
           {"self", fastarg::opt("start_date", py::none()), fastarg::opt("end_date", py::none())},
           [](PyObject* const* a) { return get_transfers(a[0], a[1], a[2]); });
  b.method("get_orders", {"self", fastarg::opt("order_id", py::none())},
           [](PyObject* const* a) { return get_orders(a[0], a[1]); });
  b.method("cancel_order", {"self", "order_id"}, [](PyObject* const* a) { return cancel_order(a[0], a[1]); });
}

}  // namespace zx::desk
