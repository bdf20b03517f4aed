// zantrix.mod.stock.order: the order record with its status machine, and the
// order styles.  The framework creates orders through __from_create__, moves
// them through their statuses, applies fills and persists them by their state
// mapping.  State lives in the instance __dict__ under the field names.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/records.hpp"
#include "core/market/fill_math.hpp"
#include "core/market/order_status.hpp"

namespace py = pybind11;
using namespace zx;
using market::order_event;
using market::order_status;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.order";

// In the order construction sets them.
constexpr const char* kFields[] = {
    "_order_id",        "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity",
    "_order_book_id",   "_side",               "_position_effect", "_message", "_filled_quantity",
    "_status",          "_frozen_price",       "_type",        "_avg_price", "_transaction_cost",
};

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// --- statuses ---------------------------------------------------------------

order_status classify(py::handle status) {
  if (status.is_none()) return order_status::none;
  py::object S = modattr::get("ORDER_STATUS");
  const std::pair<const char*, order_status> known[] = {
      {"PENDING_NEW", order_status::pending_new}, {"ACTIVE", order_status::active},
      {"PENDING_CANCEL", order_status::pending_cancel}, {"FILLED", order_status::filled},
      {"CANCELLED", order_status::cancelled},     {"REJECTED", order_status::rejected},
  };
  for (const auto& [name, s] : known)
    if (status.equal(S.attr(name))) return s;
  return order_status::other;
}

py::object member_of(order_status s) {
  const char* name = nullptr;
  switch (s) {
    case order_status::pending_new: name = "PENDING_NEW"; break;
    case order_status::active: name = "ACTIVE"; break;
    case order_status::pending_cancel: name = "PENDING_CANCEL"; break;
    case order_status::filled: name = "FILLED"; break;
    case order_status::cancelled: name = "CANCELLED"; break;
    case order_status::rejected: name = "REJECTED"; break;
    case order_status::none:
    case order_status::other: return py::none();  // never a transition's target
  }
  return modattr::get("ORDER_STATUS").attr(name);
}

// Applies event to the order's status; false when the status machine refuses
// it or keeps the status.
bool move(py::object self, order_event event) {
  auto next = market::next_status(classify(self.attr("_status")), event);
  if (!next) return false;
  self.attr("_status") = member_of(*next);
  return true;
}

bool is_final(py::object self) { return market::is_final(classify(self.attr("_status"))); }

// --- fills --------------------------------------------------------------------

void fill(py::object self, py::object trade) {
  py::object trading_dt = trade.attr("trading_datetime");
  py::object q = trade.attr("last_quantity");
  py::object quantity = self.attr("_quantity");
  py::object filled = self.attr("_filled_quantity");

  // Checked always and before anything changes: a refused fill leaves the
  // order exactly as it was.
  switch (market::check_fill<number>(quantity, filled, q)) {
    case market::fill_check::ok:
      break;
    case market::fill_check::overfill:
      errors::raise(PyExc_AssertionError, "fill of " + text(q) + " exceeds the unfilled quantity " +
                                              text((number(quantity) - number(filled)).v) + " of order " +
                                              text(self.attr("_order_id")));
    case market::fill_check::zero_quantity:
      errors::raise(PyExc_ValueError,
                    "fill of zero quantity for order " + text(self.attr("_order_id")) + " is refused");
    case market::fill_check::emptied:
      errors::raise(PyExc_ValueError, "fill of " + text(q) + " would leave order " +
                                          text(self.attr("_order_id")) + " with no filled quantity");
  }

  py::object price = trade.attr("last_price");
  py::object commission = trade.attr("commission");
  py::object tax = trade.attr("tax");
  auto totals = market::apply_fill<number>(filled, py::object(self.attr("_avg_price")),
                                           py::object(self.attr("_transaction_cost")), q, price, commission, tax);
  const bool complete = number(quantity) - totals.filled_quantity == number(0L);

  records::assign(self, {{"_trading_dt", trading_dt},
                         {"_avg_price", totals.avg_price.v},
                         {"_transaction_cost", totals.transaction_cost.v},
                         {"_filled_quantity", totals.filled_quantity.v}});
  move(self, complete ? order_event::fill_complete : order_event::fill_partial);
}

// --- state ----------------------------------------------------------------------

py::dict get_state(py::object self) {
  py::dict d;
  d["order_id"] = self.attr("_order_id");
  d["secondary_order_id"] = self.attr("_secondary_order_id");
  d["calendar_dt"] = self.attr("_calendar_dt");
  d["trading_dt"] = self.attr("_trading_dt");
  d["order_book_id"] = self.attr("_order_book_id");
  d["quantity"] = self.attr("_quantity");
  d["side"] = records::enum_to_str(self.attr("_side"));
  d["position_effect"] = records::name_or_none(self.attr("_position_effect"));
  d["message"] = self.attr("_message");
  d["filled_quantity"] = self.attr("_filled_quantity");
  d["status"] = records::enum_to_str(self.attr("_status"));
  d["frozen_price"] = self.attr("_frozen_price");
  d["type"] = records::enum_to_str(self.attr("_type"));
  d["transaction_cost"] = self.attr("_transaction_cost");
  d["avg_price"] = self.attr("_avg_price");
  return d;
}

void set_state(py::object self, py::object d) {
  // Every key is read (and every name looked up) before a field is written:
  // a bad mapping raises and leaves the order as it was.
  py::object order_id = d["order_id"];
  const bool has_secondary = d.contains("secondary_order_id");
  py::object secondary = has_secondary ? py::object(d["secondary_order_id"]) : py::none();
  py::object calendar_dt = d["calendar_dt"], trading_dt = d["trading_dt"], order_book_id = d["order_book_id"],
             quantity = d["quantity"];
  py::object side = records::str_to_enum(modattr::get("SIDE"), d["side"]);
  py::object effect = records::enum_or_none(modattr::get("POSITION_EFFECT"), d["position_effect"]);
  py::object message = d["message"], filled = d["filled_quantity"];
  py::object status = records::str_to_enum(modattr::get("ORDER_STATUS"), d["status"]);
  py::object frozen_price = d["frozen_price"];
  py::object type = records::str_to_enum(modattr::get("ORDER_TYPE"), d["type"]);
  py::object transaction_cost = d["transaction_cost"], avg_price = d["avg_price"];

  self.attr("_order_id") = order_id;
  if (has_secondary) self.attr("_secondary_order_id") = secondary;
  records::assign(self, {{"_calendar_dt", calendar_dt},
                         {"_trading_dt", trading_dt},
                         {"_order_book_id", order_book_id},
                         {"_quantity", quantity},
                         {"_side", side},
                         {"_position_effect", effect},
                         {"_message", message},
                         {"_filled_quantity", filled},
                         {"_status", status},
                         {"_frozen_price", frozen_price},
                         {"_type", type},
                         {"_transaction_cost", transaction_cost},
                         {"_avg_price", avg_price}});
}

py::object limit_price(py::object self) {
  if (self.attr("_type").equal(modattr::get("ORDER_TYPE").attr("MARKET"))) return py::int_(0);
  return self.attr("_frozen_price");
}

py::str order_repr(py::object self) {
  const bool sell = self.attr("_side").equal(modattr::get("SIDE").attr("SELL"));
  py::dict d;
  d["order_id"] = self.attr("_order_id");
  d["symbol"] = self.attr("symbol");
  d["created"] = self.attr("created");
  d["order_type"] = sell ? "SHORT" : "LONG";
  d["limit_price"] = self.attr("limit_price");
  d["amount"] = self.attr("amount");
  d["filled_amount"] = self.attr("filled_amount");
  d["type"] = self.attr("type");
  d["transaction_cost"] = self.attr("_transaction_cost");
  d["avg_price"] = self.attr("avg_price");
  d["status"] = self.attr("status");
  d["datetime"] = self.attr("datetime");
  d["offset_flag"] = records::name_or_none(self.attr("_position_effect"));
  return py::str("Order({})").format(d);
}

py::object field_property(const char* field, const char* doc) {
  return pyclass::class_builder::make_property(
      py::cpp_function([field](py::object self) -> py::object { return self.attr(field); }), py::none(), doc);
}

py::object make_order() {
  pyclass::class_builder b("Order", kModule);

  b.def_classmethod("order_id_gen", [](py::object cls) {
    return records::draw_id(cls, "_order_id_gen", modattr::get("id_gen"));
  });
  b.def("__init__", [](py::object self) {
    for (const char* f : kFields) self.attr(f) = py::none();
  });
  b.def_classmethod(
      "__from_create__",
      [](py::object cls, py::object order_book_id, py::object quantity, py::object side, py::object style,
         py::object position_effect) {
        py::object env = modattr::get("Environment").attr("get_instance")();
        py::object o = cls();
        o.attr("_order_id") = o.attr("order_id_gen")();
        o.attr("_calendar_dt") = env.attr("calendar_dt");
        o.attr("_trading_dt") = env.attr("trading_dt");
        o.attr("_quantity") = quantity;
        o.attr("_order_book_id") = order_book_id;
        o.attr("_side") = side;
        o.attr("_position_effect") = position_effect;
        o.attr("_message") = "";
        o.attr("_filled_quantity") = 0;
        o.attr("_status") = modattr::get("ORDER_STATUS").attr("PENDING_NEW");
        py::object types = modattr::get("ORDER_TYPE");
        // Anything but a limit style (None included) makes a market order.
        if (py::isinstance(style, modattr::get("LimitOrder"))) {
          o.attr("_frozen_price") = style.attr("get_limit_price")();
          o.attr("_type") = types.attr("LIMIT");
        } else {
          o.attr("_frozen_price") = 0.0;
          o.attr("_type") = types.attr("MARKET");
        }
        o.attr("_avg_price") = 0;
        o.attr("_transaction_cost") = 0;
        return o;
      },
      py::arg("cls"), py::arg("order_book_id"), py::arg("quantity"), py::arg("side"), py::arg("style"),
      py::arg("position_effect"));
  b.def("get_state", &get_state);
  b.def("set_state", &set_state, py::arg("self"), py::arg("d"));
  b.def_staticmethod("_enum_to_str", &records::enum_to_str, py::arg("v"));
  b.def_staticmethod("_str_to_enum", &records::str_to_enum, py::arg("enum_class"), py::arg("s"));

  const std::pair<const char*, const char*> head[] = {
      {"order_id", "_order_id"}, {"secondary_order_id", "_secondary_order_id"},
      {"datetime", "_trading_dt"}, {"created", "_calendar_dt"}, {"amount", "_quantity"}, {"quantity", "_quantity"},
  };
  const char* head_docs[] = {"唯一标识订单的id", "实盘交易中交易所产生的订单ID", "订单的交易日期（对应期货夜盘）",
                             "订单创建时间", "订单数量", nullptr};
  for (std::size_t i = 0; i < std::size(head); ++i)
    b.put(head[i].first, field_property(head[i].second, head_docs[i]));
  b.def_property_readonly(
      "unfilled_quantity",
      [](py::object self) { return (number(self.attr("_quantity")) - number(self.attr("_filled_quantity"))).v; },
      "订单未成交数量");
  const std::pair<const char*, const char*> mid[] = {
      {"symbol", "_order_book_id"},  {"order_book_id", "_order_book_id"}, {"order_type", "_side"},
      {"side", "_side"},             {"offset_flag", "_position_effect"}, {"message", "_message"},
      {"filled_amount", "_filled_quantity"}, {"filled_quantity", "_filled_quantity"}, {"status", "_status"},
  };
  const char* mid_docs[] = {"合约代码", nullptr, "订单方向", nullptr, "订单开平（期货专用）",
                            "信息。比如拒单时候此处会提示拒单原因", "订单已成交数量", "订单已成交数量", "订单状态"};
  for (std::size_t i = 0; i < std::size(mid); ++i) b.put(mid[i].first, field_property(mid[i].second, mid_docs[i]));
  b.def_property_readonly("limit_price", &limit_price, "订单价格，只有在订单类型为'限价单'的时候才有意义");
  const std::pair<const char*, const char*> tail[] = {
      {"type", "_type"}, {"avg_price", "_avg_price"}, {"transaction_cost", "_transaction_cost"},
      {"frozen_price", "_frozen_price"},
  };
  const char* tail_docs[] = {"订单类型", "成交均价", "费用", "冻结价格"};
  for (std::size_t i = 0; i < std::size(tail); ++i)
    b.put(tail[i].first, field_property(tail[i].second, tail_docs[i]));

  b.def("__repr__", &order_repr);
  b.def("is_final", [](py::object self) { return is_final(self); });
  b.def("is_active", [](py::object self) {
    return self.attr("status").equal(modattr::get("ORDER_STATUS").attr("ACTIVE"));
  });
  b.def("active", [](py::object self) { move(self, order_event::activate); });
  b.def("set_pending_cancel", [](py::object self) { move(self, order_event::pending_cancel); });
  b.def("fill", &fill, py::arg("self"), py::arg("trade"));
  b.def(
      "mark_rejected",
      [](py::object self, py::object reject_reason) {
        auto next = market::next_status(classify(self.attr("_status")), order_event::reject);
        if (!next) return;
        self.attr("_message") = reject_reason;
        self.attr("_status") = member_of(*next);
        modattr::get("user_system_log").attr("warn")(reject_reason);
      },
      py::arg("self"), py::arg("reject_reason"));
  b.def(
      "mark_cancelled",
      [](py::object self, py::object cancelled_reason, py::object user_warn) {
        auto next = market::next_status(classify(self.attr("_status")), order_event::cancel);
        if (!next) return;
        self.attr("_message") = cancelled_reason;
        self.attr("_status") = member_of(*next);
        if (py::bool_(user_warn)) modattr::get("user_system_log").attr("warn")(cancelled_reason);
      },
      py::arg("self"), py::arg("cancelled_reason"), py::arg("user_warn") = true);
  b.def(
      "set_frozen_price", [](py::object self, py::object value) { self.attr("_frozen_price") = value; },
      py::arg("self"), py::arg("value"));
  b.def(
      "set_secondary_order_id",
      [](py::object self, py::object secondary_order_id) {
        self.attr("_secondary_order_id") = py::str(secondary_order_id);
      },
      py::arg("self"), py::arg("secondary_order_id"));
  b.def("__simple_object__", [](py::object self) { return modattr::get("properties")(self); });
  return b.build();
}

// --- styles ---------------------------------------------------------------------

py::object repr_of_type(const char* name) { return py::repr(modattr::get("ORDER_TYPE").attr(name)); }

void make_styles(py::module_& m) {
  pyclass::class_builder base("OrderStyle", kModule);
  base.def("get_limit_price", [](py::object) -> py::object {
    errors::raise_with(PyExc_NotImplementedError, py::tuple());
  });
  py::object OrderStyle = base.build();
  m.attr("OrderStyle") = OrderStyle;

  pyclass::class_builder market("MarketOrder", kModule, py::make_tuple(OrderStyle));
  market.def("get_limit_price", [](py::object) { return py::none(); });
  market.def("__repr__", [](py::object) { return repr_of_type("MARKET"); });
  m.attr("MarketOrder") = market.build();

  pyclass::class_builder limit("LimitOrder", kModule, py::make_tuple(OrderStyle));
  limit.def(
      "__init__",
      // float() as the host converts: texts parsed, whole numbers widened,
      // anything else through its __float__; failures raise before a style exists.
      [](py::object self, py::object limit_price) { self.attr("limit_price") = py::float_(limit_price); },
      py::arg("self"), py::arg("limit_price"));
  limit.def("get_limit_price", [](py::object self) -> py::object { return self.attr("limit_price"); });
  limit.def("__repr__", [](py::object) { return repr_of_type("LIMIT"); });
  m.attr("LimitOrder") = limit.build();
}

py::object cal_style(py::object price, py::object style) {
  if (price.is_none() && style.is_none()) return modattr::get("MarketOrder")();
  py::object OrderStyle = modattr::get("OrderStyle");
  if (!style.is_none()) {
    if (py::isinstance(style, OrderStyle)) return style;
    errors::raise(PyExc_RuntimeError, "style must be an order style (MarketOrder or LimitOrder), got " +
                                          py::repr(style).cast<std::string>());
  }
  if (py::isinstance(price, OrderStyle)) return price;
  return modattr::get("LimitOrder")(price);
}

}  // namespace

PYBIND11_MODULE(order, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.const", "ORDER_STATUS");
  modattr::bring("qzquant.const", "ORDER_TYPE");
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "POSITION_EFFECT");
  modattr::bring("qzquant.utils", "id_gen");
  modattr::bring("qzquant.utils.repr", "properties");
  modattr::bring("qzquant.utils.logger", "user_system_log");
  modattr::bring("qzquant.environment", "Environment");
  make_styles(m);
  m.def("cal_style", &cal_style, py::arg("price"), py::arg("style"));
  m.attr("Order") = make_order();
}
