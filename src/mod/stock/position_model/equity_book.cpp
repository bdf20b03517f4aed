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
#include <optional>
#include <string>

#include "common/callwrap.hpp"
#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "core/equity/book.hpp"

namespace py = pybind11;
using namespace zx;
using equity::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.position_model.equity_book";

// --- numbers between Python and core -------------------------------------

number to_number(py::handle v, const char* what) {
  PyObject* o = v.ptr();
  if (PyFloat_Check(o)) return number::real(PyFloat_AS_DOUBLE(o));
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) errors::raise(PyExc_OverflowError, std::string(what) + " is too large a whole number");
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number::whole(x);
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb && nb->nb_float) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number::real(d);
  }
  errors::raise(PyExc_TypeError, std::string(what) + " must be a number, not " +
                                     py::str(py::type::of(v).attr("__name__")).cast<std::string>());
}

py::object to_py(number n) {
  if (n.is_whole()) return py::int_(n.whole_value());
  return py::float_(n.real_value());
}

number get(py::handle self, const char* name) { return to_number(self.attr(name), name); }
void set(py::handle self, const char* name, number n) { self.attr(name) = to_py(n); }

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

py::object environment() { return modattr::get("Environment").attr("get_instance")(); }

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

  equity::fill f;
  f.fee = to_number(trade.attr("transaction_cost"), "transaction_cost");
  f.buy = eq(trade.attr("side"), modattr::get("SIDE").attr("BUY"));
  f.quantity = to_number(trade.attr("last_quantity"), "last_quantity");

  // Only the fields a branch changes are read and written, so a field that
  // a branch does not touch may hold anything.
  equity::holding h;
  h.quantity = get(self, "_quantity");
  h.avg_price = get(self, "_avg_price");
  h.transaction_cost = get(self, "_transaction_cost");
  if (f.buy) {
    f.price = to_number(trade.attr("last_price"), "last_price");
    f.lock = py::bool_(self.attr("stock_t1")) &&
             ne(self.attr("_instrument").attr("type"), modattr::get("INSTRUMENT_TYPE").attr("CBOND").attr("value"));
    if (f.lock) h.non_closable = get(self, "_non_closable");
  } else {
    h.frozen = get(self, "_frozen");
  }

  equity::holding r = equity::book(h, f);
  if (first) self.attr("_position_days") = days;
  set(self, "_transaction_cost", r.transaction_cost);
  set(self, "_avg_price", r.avg_price);
  set(self, "_quantity", r.quantity);
  if (f.buy) {
    if (f.lock) set(self, "_non_closable", r.non_closable);
  } else {
    set(self, "_frozen", r.frozen);
  }
}

void apply_settlement(py::object self) {
  py::object rate = self.attr("profit_rate");
  bool record = equity::takes_max(get(self, "_max_profit_rate"), to_number(rate, "profit_rate"));
  self.attr("_non_closable") = py::int_(0);
  if (record) self.attr("_max_profit_rate") = rate;
}

bool is_sell(py::handle order) { return eq(order.attr("side"), modattr::get("SIDE").attr("SELL")); }

void shift_frozen(py::object self, py::handle quantity, const char* what, bool add) {
  number q = to_number(quantity, what);
  number frozen = get(self, "_frozen");
  set(self, "_frozen", add ? frozen + q : frozen - q);
}

void split(py::object self, py::object ratio) {
  equity::holding h;
  h.quantity = get(self, "_quantity");
  h.frozen = get(self, "_frozen");
  h.non_closable = get(self, "_non_closable");
  h.avg_price = get(self, "_avg_price");
  equity::split_result r = equity::split(h, get(self, "_last_price"), to_number(ratio, "ratio"));
  set(self, "_quantity", r.h.quantity);
  set(self, "_frozen", r.h.frozen);
  set(self, "_non_closable", r.h.non_closable);
  set(self, "_avg_price", r.h.avg_price);
  set(self, "_last_price", r.last_price);
}

void dividend(py::object self, py::object per_share) {
  number d = to_number(per_share, "dividend_per_share");
  number avg = get(self, "_avg_price") - d;
  number last = get(self, "_last_price") - d;
  set(self, "_avg_price", avg);
  set(self, "_last_price", last);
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

py::object avg_price(py::object self) { return to_py(equity::guard_invalid(get(self, "_avg_price"))); }

py::object pnl(py::object self) {
  number q = get(self, "_quantity");
  number last = get(self, "last_price");
  return to_py(equity::pnl(q, last, get(self, "_avg_price")));
}

py::object market_value(py::object self) {
  number q = get(self, "_quantity");
  return to_py(equity::market_value(q, get(self, "last_price")));
}

py::object prev_close_price(py::object self) {
  py::object env = self.attr("_env");
  py::object code = self.attr("_order_book_id");
  py::object instrument = env.attr("get_instrument")(code);
  py::object calendar_dt = env.attr("calendar_dt");
  number close = to_number(env.attr("data_source").attr("get_pre_close_price")(instrument, calendar_dt),
                           "previous close");
  py::object date = calendar_dt.attr("date")();
  py::object proxy = env.attr("data_proxy");
  py::object div = proxy.attr("get_dividend_by_book_date")(code, date);
  number amount = to_number(py::getattr(div, "amount", py::int_(0)), "dividend amount");
  py::object multiplier = proxy.attr("get_split_by_ex_date")(code, date);
  std::optional<number> ratio;
  if (py::bool_(multiplier)) ratio = to_number(multiplier, "split multiplier");
  return to_py(equity::adjusted_prev_close(close, amount, ratio));
}

py::object markup(py::object self) {
  number last = get(self, "last_price");
  return to_py(equity::markup(last, get(self, "prev_close_price")));
}

py::object cost(py::object self) {
  number avg = get(self, "avg_price");
  return to_py(equity::cost(avg, get(self, "_quantity")));
}

py::object profit_rate(py::object self) {
  number c = get(self, "cost");
  if (c == number::whole(0)) return py::int_(0);  // no figure to ask the board for
  return to_py(equity::profit_rate(get(self, "pnl"), c));
}

py::object draw_down(py::object self) {
  number rate = get(self, "profit_rate");
  return to_py(equity::draw_down(rate, get(self, "_max_profit_rate")));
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
  number total = to_number(accounts[key].attr("total_value"), "total_value");
  if (total == number::whole(0)) return py::int_(0);
  return to_py(equity::share_of(get(self, "market_value"), total));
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

PyObject* call_through(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return callwrap::forward(callwrap::wrapped(self), args, nargsf, kwnames);
}

// Members look like the functions of a class statement: a name, the
// qualified name EquityBook.<name>, this module, and binding as a method.
py::object named(const char* name, py::cpp_function fn, const char* doc = nullptr) {
  py::object f = callwrap::make(fn, &call_through, py::none(), false);
  f.attr("__name__") = py::str(name);
  f.attr("__qualname__") = py::str(std::string("EquityBook.") + name);
  f.attr("__module__") = py::str(kModule);
  f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  return f;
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
    if (is_sell(order)) shift_frozen(self, order.attr("quantity"), "quantity", true);
  }, py::arg("self"), py::arg("order")));
  method("on_order_creation_reject_", fn([](py::object self, py::object order) {
    if (is_sell(order)) shift_frozen(self, order.attr("quantity"), "quantity", false);
  }, py::arg("self"), py::arg("order")));
  method("on_order_cancel_", fn([](py::object self, py::object order) {
    if (is_sell(order)) shift_frozen(self, order.attr("unfilled_quantity"), "unfilled_quantity", false);
  }, py::arg("self"), py::arg("order")));
  prop("quantity", field_getter("_quantity"), "[int] 当前持仓股数");
  guarded("avg_price", fn(&avg_price), "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均");
  guarded("pnl", fn(&pnl));
  prop("sellable", fn([](py::object self) {
    return to_py(equity::sellable(get(self, "_quantity"), get(self, "_non_closable"), get(self, "_frozen")));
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
    return to_py(get(self, "_quantity") * get(self, "_avg_price"));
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

  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const equity::division_by_zero& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    }
  });

  m.attr("EquityBook") = make_class();
}
