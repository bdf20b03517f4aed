// zantrix.mod.stock.position_model.equity_book: the stock position.
//
// EquityBook is a class on the framework's BasePosition whose fields live in
// the instance __dict__: the real-time mod writes five of them directly, so
// every figure is computed from the fields at each read and nothing is
// cached.  Figures read the position's own properties (self.attr), so the
// five built over update_invalid_nan pass through it wherever they are used.
// The arithmetic is in core/equity; this file converts and binds.
#include <pybind11/pybind11.h>

#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/pynum_math.hpp"
#include "common/pytime.hpp"
#include "common/records.hpp"
#include "core/equity/book.hpp"

namespace py = pybind11;
using namespace zx;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.position_model.equity_book";

// --- fields ---------------------------------------------------------------

number get(py::handle self, const char* name) { return number(self.attr(name)); }
void set(py::handle self, const char* name, const number& n) { self.attr(name) = n.v; }

// a == b and a != b as the runtime evaluates them: no identity shortcut, so a
// NaN is not equal to itself.
bool compare(py::handle a, py::handle b, int op) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (!r) throw py::error_already_set();
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

bool is_nan_value(py::handle v) { return !eq(v, v); }

py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

using modattr::environment;

py::object price_board() { return environment().attr("price_board"); }

// The deprecated figures warn on every read.
void warn_abandoned(const char* qualified) {
  py::object text = modattr::get("_")(py::str("[abandon] {} is no longer valid."));
  modattr::get("user_system_log").attr("warn")(text.attr("format")(py::str(qualified)));
}

// --- booking --------------------------------------------------------------

void apply_trade(py::object self, py::object trade) {
  py::object days = self.attr("_position_days");
  bool first = days.is_none();
  if (first) days = self.attr("datetime");

  number fee(trade.attr("transaction_cost"));
  bool buy = eq(trade.attr("side"), modattr::get("SIDE").attr("BUY"));
  number q(trade.attr("last_quantity"));
  // Each branch reads and writes only the fields it changes.
  if (buy) {
    number price(trade.attr("last_price"));
    bool lock = py::bool_(self.attr("stock_t1")) &&
                ne(self.attr("_instrument").attr("type"), modattr::get("INSTRUMENT_TYPE").attr("CBOND").attr("value"));
    auto r = equity::book_buy(get(self, "_quantity"), get(self, "_avg_price"),
                              lock ? get(self, "_non_closable") : number(0), get(self, "_transaction_cost"), q,
                              price, fee, lock);
    if (first) self.attr("_position_days") = days;
    records::assign(self, {{"_transaction_cost", r.transaction_cost.v}, {"_avg_price", r.avg_price.v},
                           {"_quantity", r.quantity.v}});
    if (lock) set(self, "_non_closable", r.non_closable);
  } else {
    auto r = equity::book_sell(get(self, "_quantity"), get(self, "_avg_price"), get(self, "_frozen"),
                               get(self, "_transaction_cost"), q, fee);
    if (first) self.attr("_position_days") = days;
    records::assign(self, {{"_transaction_cost", r.transaction_cost.v}, {"_quantity", r.quantity.v},
                           {"_avg_price", r.avg_price.v}, {"_frozen", r.frozen.v}});
  }
}

void apply_settlement(py::object self) {
  py::object rate = self.attr("profit_rate");
  bool record = equity::takes_max(get(self, "_max_profit_rate"), number(rate));
  self.attr("_non_closable") = py::int_(0);
  if (record) self.attr("_max_profit_rate") = rate;
}

bool is_sell(py::handle order) { return eq(order.attr("side"), modattr::get("SIDE").attr("SELL")); }

void freeze(py::object self, py::object quantity) { set(self, "_frozen", get(self, "_frozen") + number(quantity)); }
void release(py::object self, py::object quantity) { set(self, "_frozen", get(self, "_frozen") - number(quantity)); }

void split(py::object self, py::object ratio) {
  auto r = equity::split(get(self, "_quantity"), get(self, "_frozen"), get(self, "_non_closable"),
                         get(self, "_avg_price"), get(self, "_last_price"), number(ratio));
  records::assign(self, {{"_quantity", r.quantity.v}, {"_frozen", r.frozen.v}, {"_non_closable", r.non_closable.v},
                         {"_avg_price", r.avg_price.v}, {"_last_price", r.last_price.v}});
}

void dividend(py::object self, py::object per_share) {
  number d(per_share);
  number avg = get(self, "_avg_price") - d;
  number last = get(self, "_last_price") - d;
  records::assign(self, {{"_avg_price", avg.v}, {"_last_price", last.v}});
}

// --- valuation ------------------------------------------------------------

py::object last_price(py::object self) {
  py::object stored = self.attr("_last_price");
  if (!is_nan_value(stored)) return stored;
  return price_board().attr("get_last_price")(self.attr("_order_book_id"));
}

void update_last_price(py::object self, py::object event) {
  py::object code = self.attr("_order_book_id");
  py::object price;
  if (event.is_none()) {
    price = price_board().attr("get_last_price")(code);
  } else {
    py::object type = event.attr("event_type");
    py::object EVENT = modattr::get("EVENT");
    if (eq(type, EVENT.attr("SETTLEMENT")) || eq(type, EVENT.attr("BEFORE_TRADING"))) {
      price = price_board().attr("get_close_price")(code);
    } else if (eq(type, EVENT.attr("POST_BEFORE_TRADING"))) {
      self.attr("_last_price") = nan();
      return;
    } else {
      price = price_board().attr("get_last_price")(code);
    }
  }
  if (!is_nan_value(price)) self.attr("_last_price") = price;
}

py::object avg_price(py::object self) { return equity::guard_invalid(get(self, "_avg_price")).v; }

py::object pnl(py::object self) {
  number q = get(self, "_quantity");
  number last = get(self, "last_price");
  return equity::pnl(q, last, get(self, "_avg_price")).v;
}

py::object market_value(py::object self) {
  number q = get(self, "_quantity");
  return equity::market_value(q, get(self, "last_price")).v;
}

py::object prev_close_price(py::object self) {
  py::object env = self.attr("_env");
  py::object code = self.attr("_order_book_id");
  py::object instrument = env.attr("get_instrument")(code);
  py::object calendar_dt = env.attr("calendar_dt");
  number close(env.attr("data_source").attr("get_pre_close_price")(instrument, calendar_dt));
  py::object date = calendar_dt.attr("date")();
  py::object proxy = env.attr("data_proxy");
  py::object div = proxy.attr("get_dividend_by_book_date")(code, date);
  number amount(py::getattr(div, "amount", py::int_(0)));
  py::object multiplier = proxy.attr("get_split_by_ex_date")(code, date);
  number ratio(multiplier);
  return equity::adjusted_prev_close(close, amount, py::bool_(multiplier) ? &ratio : nullptr).v;
}

py::object markup(py::object self) {
  number last = get(self, "last_price");
  return equity::markup(last, get(self, "prev_close_price")).v;
}

py::object cost(py::object self) {
  number avg = get(self, "avg_price");
  return equity::cost(avg, get(self, "_quantity")).v;
}

py::object profit_rate(py::object self) {
  number c = get(self, "cost");
  if (c == number(0)) return py::int_(0);  // no pnl to ask the board for
  return equity::profit_rate(get(self, "pnl"), c).v;
}

py::object draw_down(py::object self) {
  number rate = get(self, "profit_rate");
  return equity::draw_down(rate, get(self, "_max_profit_rate")).v;
}

py::object position_days(py::object self) {
  py::object first = self.attr("_position_days");
  if (!py::bool_(first)) return py::int_(0);
  std::int64_t now = pytime::to_ns(self.attr("datetime"));
  return py::int_(equity::whole_days(now - pytime::to_ns(first)));
}

py::object value_percent(py::object self) {
  py::object accounts = environment().attr("portfolio").attr("accounts");
  py::object key = modattr::get("DEFAULT_ACCOUNT_TYPE").attr("STOCK").attr("name");
  if (!accounts.contains(key)) return py::int_(0);
  number total(accounts[key].attr("total_value"));
  if (total == number(0)) return py::int_(0);  // no market value to ask the board for
  return equity::share_of(get(self, "market_value"), total).v;
}

// --- state, records, text -------------------------------------------------

constexpr const char* kRequired[] = {"quantity", "avg_price", "non_closable", "frozen", "transaction_cost"};
constexpr const char* kRequiredFields[] = {"_quantity", "_avg_price", "_non_closable", "_frozen",
                                           "_transaction_cost"};
constexpr const char* kOptional[] = {"positions_days", "max_profit_rate", "last_price"};
constexpr const char* kOptionalFields[] = {"_position_days", "_max_profit_rate", "_last_price"};

py::dict get_state(py::object self) {
  py::dict d;
  d["order_book_id"] = self.attr("_order_book_id");
  for (std::size_t i = 0; i < std::size(kRequired); ++i) d[kRequired[i]] = self.attr(kRequiredFields[i]);
  d["positions_days"] = self.attr("_position_days");
  d["max_profit_rate"] = self.attr("_max_profit_rate");
  d["last_price"] = self.attr("last_price");
  return d;
}

// Everything is read and checked before any field changes: a state for
// another code, or one short of a required key, leaves the position as it was.
void set_state(py::object self, py::object state) {
  py::object code = state[py::str("order_book_id")];
  py::object own = self.attr("_order_book_id");
  if (ne(own, code)) {
    errors::raise(PyExc_AssertionError, "the state of " + py::repr(code).cast<std::string>() +
                                            " cannot be restored into the position of " +
                                            py::repr(own).cast<std::string>());
  }
  py::object required[std::size(kRequired)];
  for (std::size_t i = 0; i < std::size(kRequired); ++i) required[i] = state[py::str(kRequired[i])];
  py::object optional[std::size(kOptional)];
  for (std::size_t i = 0; i < std::size(kOptional); ++i) {
    py::str key(kOptional[i]);
    if (state.contains(key)) optional[i] = state[key];
  }
  for (std::size_t i = 0; i < std::size(kRequired); ++i) self.attr(kRequiredFields[i]) = required[i];
  for (std::size_t i = 0; i < std::size(kOptional); ++i) {
    if (optional[i]) self.attr(kOptionalFields[i]) = optional[i];
  }
}

void set_equity_book(py::object self, py::object symbol_dict) {
  py::object lookup = symbol_dict.attr("get");
  self.attr("_order_book_id") = lookup("order_book_id");
  // "forzen" is the key stored mappings carry.
  static constexpr std::pair<const char*, const char*> fields[] = {
      {"transaction_cost", "_transaction_cost"}, {"last_price", "_last_price"}, {"quantity", "_quantity"},
      {"forzen", "_frozen"}, {"non_closable", "_non_closable"}, {"avg_price", "_avg_price"}};
  for (auto [key, field] : fields) self.attr(field) = lookup(key, py::int_(0));
}

py::list output_json(py::object self) {
  py::dict r;
  r["symbol_ty"] = py::str("CUSTOM");
  r["asset_code"] = self.attr("order_book_id");
  r["profit_and_loss"] = self.attr("pnl");
  r["avg_price"] = self.attr("avg_price");
  r["close_price"] = self.attr("last_price");
  r["pos_amount"] = self.attr("quantity");
  r["pos_value"] = self.attr("market_value");
  r["pos_type"] = py::str("STOCK");
  r["markup"] = self.attr("markup");
  py::list out;
  if (compare(r["pos_amount"], py::int_(0), Py_GT)) out.append(r);
  return out;
}

py::str repr(py::object self) {
  py::dict d;
  d["symbol"] = self.attr("_order_book_id");
  d["amount"] = self.attr("_quantity");
  static constexpr std::pair<const char*, const char*> props[] = {
      {"available_amount", "sellable"},     {"pnl", "pnl"},
      {"market_value", "market_value"},     {"cost_basis", "cost_basis"},
      {"last_price", "last_price"},         {"datetime", "datetime"},
      {"position_days", "position_days"},   {"profit_rate", "profit_rate"},
      {"draw_down", "draw_down"},           {"markup", "markup"},
      {"pre_price", "prev_close_price"}};
  for (auto [key, prop] : props) d[key] = self.attr(prop);
  return py::str("EquityBook({})").format(d);
}

// --- the class ------------------------------------------------------------

// Members look like the functions of a class statement: a name, the
// qualified name EquityBook.<name>, this module, and binding as a method.
py::object named(const char* name, py::cpp_function fn, const char* doc = nullptr) {
  return namedfn::make(std::move(fn), name, kModule, doc ? py::object(py::str(doc)) : py::object(py::none()),
                       py::none(), std::string("EquityBook.") + name);
}

py::object property(const char* name, py::cpp_function fget, const char* doc = nullptr) {
  return pyclass::class_builder::make_property(named(name, std::move(fget)), py::none(), doc);
}

// A property over update_invalid_nan(getter), as the package builds the
// NaN-prone figures.
py::object guarded_property(const char* name, py::cpp_function fget, const char* doc) {
  py::object wrapped = modattr::get("update_invalid_nan")(named(name, std::move(fget)));
  return pyclass::class_builder::make_property(wrapped, py::none(), doc);
}

py::cpp_function field_getter(const char* field) {
  return py::cpp_function([field](py::object self) { return self.attr(field); });
}

template <typename F, typename... Extra>
py::cpp_function fn(F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), extra...);
}

py::object make_class() {
  py::object base = modattr::get("BasePosition");
  pyclass::class_builder b("EquityBook", kModule, py::make_tuple(base));
  auto method = [&b](const char* name, py::cpp_function f, const char* doc = nullptr) {
    b.put(name, named(name, std::move(f), doc));
  };
  auto prop = [&b](const char* name, py::cpp_function f, const char* doc = nullptr) {
    b.put(name, property(name, std::move(f), doc));
  };
  auto guarded = [&b](const char* name, py::cpp_function f, const char* doc = nullptr) {
    b.put(name, guarded_property(name, std::move(f), doc));
  };

  py::list abandoned;
  for (const char* n : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"})
    abandoned.append(py::str(n));
  b.put("__abandon_properties__", abandoned);
  b.put("stock_t1", py::bool_(true));
  b.put("cash_return_by_stock_delisted", py::bool_(true));

  // pybind11 takes a function named __init__ for a constructor of its own
  // classes: the inner function carries another name.
  method("__init__", fn([base](py::object self, py::object order_book_id) {
    base.attr("__init__")(self, order_book_id);
    for (const char* f : {"_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost"})
      self.attr(f) = py::int_(0);
    self.attr("_position_days") = py::none();
    self.attr("_max_profit_rate") = py::int_(0);
  }, py::name("__init_impl__"), py::arg("self"), py::arg("order_book_id")));
  method("__repr__", fn(&repr));
  method("set_equity_book", fn(&set_equity_book, py::arg("self"), py::arg("symbol_dict")));
  prop("symbol", field_getter("_order_book_id"));
  prop("amount", field_getter("_quantity"));
  prop("available_amount", fn([](py::object self) { return self.attr("sellable"); }));
  prop("cost_basis", fn([](py::object self) { return self.attr("avg_price"); }));
  prop("datetime", fn([](py::object self) { return environment().attr("calendar_dt"); }));
  prop("position_days", fn(&position_days));
  prop("profit_rate", fn(&profit_rate));
  prop("cost", fn(&cost));
  prop("max_profit_rate", field_getter("_max_profit_rate"));
  prop("draw_down", fn(&draw_down));
  method("get_state", fn(&get_state));
  method("set_state", fn(&set_state, py::arg("self"), py::arg("state")));
  method("apply_trade", fn(&apply_trade, py::arg("self"), py::arg("trade")));
  method("apply_settlement", fn(&apply_settlement));
  method("reset_frozen", fn([](py::object self, py::object frozen) { self.attr("_frozen") = frozen; },
                            py::arg("self"), py::arg("frozen")));
  method("cal_close_today_amount", fn([](py::object self, py::args) { return 0; }));
  prop("type", fn([](py::object self) { return modattr::get("DEFAULT_ACCOUNT_TYPE").attr("STOCK").attr("name"); }));
  method("split_", fn(&split, py::arg("self"), py::arg("ratio")));
  method("dividend_", fn(&dividend, py::arg("self"), py::arg("dividend_per_share")));
  method("on_order_pending_new_", fn([](py::object self, py::object order) {
    if (is_sell(order)) freeze(self, order.attr("quantity"));
  }, py::arg("self"), py::arg("order")));
  method("on_order_creation_reject_", fn([](py::object self, py::object order) {
    if (is_sell(order)) release(self, order.attr("quantity"));
  }, py::arg("self"), py::arg("order")));
  method("on_order_cancel_", fn([](py::object self, py::object order) {
    if (is_sell(order)) release(self, order.attr("unfilled_quantity"));
  }, py::arg("self"), py::arg("order")));
  prop("quantity", field_getter("_quantity"), "[int] 当前持仓股数");
  guarded("avg_price", fn(&avg_price), "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均");
  guarded("pnl", fn(&pnl));
  prop("sellable", fn([](py::object self) {
    return equity::sellable(get(self, "_quantity"), get(self, "_non_closable"), get(self, "_frozen")).v;
  }), "[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结");
  guarded("market_value", fn(&market_value));
  prop("transaction_cost", field_getter("_transaction_cost"));
  prop("value_percent", fn(&value_percent),
       "[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]");
  prop("prev_close_price", fn(&prev_close_price), "昨日结算价\n:return: float");
  guarded("markup", fn(&markup), "当日涨跌幅\n:return: float");
  guarded("last_price", fn(&last_price));
  method("update_last_price", fn(&update_last_price, py::arg("self"), py::arg("event") = py::none()));
  method("output_json", fn(&output_json), "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");

  const char* deprecated = "[已弃用]";
  prop("bought_quantity", fn([](py::object self) {
    warn_abandoned("equity_book.bought_quantity");
    return self.attr("_quantity");
  }), deprecated);
  prop("sold_quantity", fn([](py::object self) {
    warn_abandoned("equity_book.sold_quantity");
    return py::object(py::int_(0));
  }), deprecated);
  prop("bought_value", fn([](py::object self) {
    warn_abandoned("equity_book.bought_value");
    return (get(self, "_quantity") * get(self, "_avg_price")).v;
  }), deprecated);
  prop("sold_value", fn([](py::object self) {
    warn_abandoned("equity_book.sold_value");
    return py::object(py::int_(0));
  }), deprecated);
  prop("average_cost", fn([](py::object self) {
    warn_abandoned("equity_book.average_cost");
    return self.attr("_avg_price");
  }), "[已弃用] 请使用 avg_price 获取持仓买入均价");
  return b.build();
}

}  // namespace

PYBIND11_MODULE(equity_book, m) {
  // Help texts are given exactly: no signature lines.
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);

  modattr::bring("qzquant.model.base_position", "BasePosition");
  modattr::bring("qzquant.const", "DEFAULT_ACCOUNT_TYPE");
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("zantrix.mod.stock.utils.i18n", "gettext", "_");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.events", "EVENT");
  modattr::bring("zantrix.mod.stock.utils", "update_invalid_nan");
  modattr::bring("zantrix.mod.stock.model", "INSTRUMENT_TYPE");

  m.attr("EquityBook") = make_class();
}
