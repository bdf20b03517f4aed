// zantrix.mod.stock.trade: the fill record.  The framework creates one per
// fill through __from_create__, persists it by its state mapping and hands it
// to orders, tax deciders and positions, which read its properties.  State
// lives in the instance __dict__ under the field names, numbers kept as the
// framework passed them.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"
#include "common/records.hpp"
#include "core/market/fill_math.hpp"
#include "core/num/decimal_round.hpp"

namespace py = pybind11;
using namespace zx;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.trade";

// In the order a new trade sets them.
constexpr const char* kFields[] = {
    "_calendar_dt", "_trading_dt", "_price",          "_amount",     "_order_id",
    "_commission",  "_tax",        "_trade_id",       "_close_today_amount",
    "_side",        "_position_effect", "_order_book_id", "_frozen_price",
};

py::object field_getter(const char* field) {
  return py::cpp_function([field](py::object self) -> py::object { return self.attr(field); });
}

// A signed real quantity is shown to two decimals; whole numbers stay as they are.
py::object round_quantity(py::object q) {
  if (!PyFloat_Check(q.ptr())) return q;
  return py::float_(num::round_decimal(PyFloat_AS_DOUBLE(q.ptr()), 2));
}

py::object absolute(py::handle x) {
  PyObject* r = PyNumber_Absolute(x.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object instrument_of(py::handle env, py::handle order_book_id) {
  py::object inst = env.attr("data_proxy").attr("instruments")(order_book_id);
  if (inst.is_none())
    errors::raise(PyExc_AttributeError,
                  "no instrument for order_book_id " + py::repr(order_book_id).cast<std::string>() +
                      ": its account kind cannot be read");
  return inst;
}

py::dict output_json(py::object self) {
  py::object SIDE = modattr::get("SIDE");
  // The instrument model is needed only here, so the module loads without it.
  py::module_ model = py::module_::import("zantrix.mod.stock.model");
  py::object in_future = model.attr("INST_TYPE_IN_FUTURE_ACCOUNT");
  py::object in_option = model.attr("INST_TYPE_IN_OPTION_ACCOUNT");
  py::object env = modattr::get("Environment").attr("get_instance")();

  py::object q = self.attr("last_quantity");
  py::object price = self.attr("last_price");
  py::object order_book_id = self.attr("order_book_id");
  const bool buy = self.attr("side").equal(SIDE.attr("BUY"));
  const number sign(buy ? 1L : -1L);

  py::dict rec;
  rec["symbol_ty"] = "CUSTOM";
  rec["dt"] = self.attr("trading_datetime");
  rec["order_id"] = self.attr("exec_id");  // the fill's own id
  rec["asset_code"] = order_book_id;
  rec["trade_price"] = price;
  rec["commissions"] = self.attr("commission");
  rec["trade_amount"] = round_quantity(buy ? q : (number(q) * sign).v);
  rec["trade_value"] = market::trade_value<number>(q, price, sign).v;
  rec["operation_type"] = buy ? "BUY" : "SALE";
  rec["cost"] = buy ? py::none() : absolute(self.attr("tax"));

  py::object inst = instrument_of(env, order_book_id);
  py::object kind = inst.attr("enum_type");
  // An instrument type in both collections is a futures one.
  if (in_future.contains(kind)) {
    py::object rate = env.attr("broker").attr("get_margin_rate")(order_book_id, buy ? "long" : "short");
    rec["margin"] = market::futures_margin<number>(q, py::object(self.attr("frozen_price")), rate).v;
  } else if (in_option.contains(kind)) {
    rec["trade_value"] =
        market::option_trade_value<number>(q, price, py::object(inst.attr("contract_multiplier")), sign).v;
  }
  return rec;
}

py::object make_trade() {
  pyclass::class_builder b("Trade", kModule);

  b.def_classmethod("trade_id_gen", [](py::object cls) {
    return records::draw_id(cls, "_trade_id_gen", modattr::get("id_gen"));
  });
  b.def("__init__", [](py::object self) {
    for (const char* f : kFields) self.attr(f) = py::none();
  });
  b.def_classmethod(
      "__from_create__",
      [](py::object cls, py::object order_id, py::object price, py::object amount, py::object side,
         py::object position_effect, py::object order_book_id, py::object commission, py::object tax,
         py::object trade_id, py::object close_today_amount, py::object frozen_price) {
        py::object env = modattr::get("Environment").attr("get_instance")();
        py::object t = cls();
        t.attr("_calendar_dt") = env.attr("calendar_dt");
        t.attr("_trading_dt") = env.attr("trading_dt");
        t.attr("_price") = price;
        t.attr("_amount") = amount;
        t.attr("_order_id") = order_id;
        t.attr("_commission") = commission;
        t.attr("_tax") = tax;
        // Any given id counts, 0 and "" included; only a missing one is drawn.
        t.attr("_trade_id") = trade_id.is_none() ? t.attr("trade_id_gen")() : trade_id;
        t.attr("_close_today_amount") = close_today_amount;
        t.attr("_side") = side;
        t.attr("_position_effect") = position_effect;
        t.attr("_order_book_id") = order_book_id;
        t.attr("_frozen_price") = frozen_price;
        return t;
      },
      py::arg("cls"), py::arg("order_id"), py::arg("price"), py::arg("amount"), py::arg("side"), py::arg("position_effect"),
      py::arg("order_book_id"), py::arg("commission") = 0.0, py::arg("tax") = 0.0,
      py::arg("trade_id") = py::none(), py::arg("close_today_amount") = 0, py::arg("frozen_price") = 0);
  b.def_staticmethod("_enum_to_str", &records::enum_to_str, py::arg("v"));
  b.def_staticmethod("_str_to_enum", &records::str_to_enum, py::arg("enum_class"), py::arg("s"));

  b.def("get_state", [](py::object self) {
    py::dict d;
    d["order_id"] = self.attr("_order_id");
    d["calendar_dt"] = self.attr("_calendar_dt");
    d["trading_dt"] = self.attr("_trading_dt");
    d["order_book_id"] = self.attr("_order_book_id");
    d["price"] = self.attr("_price");
    d["amount"] = self.attr("_amount");
    d["side"] = records::enum_to_str(self.attr("_side"));
    d["position_effect"] = records::name_or_none(self.attr("_position_effect"));
    d["frozen_price"] = self.attr("_frozen_price");
    d["commission"] = self.attr("_commission");
    d["tax"] = self.attr("_tax");
    d["trade_id"] = self.attr("_trade_id");
    d["close_today_amount"] = self.attr("_close_today_amount");
    return d;
  });
  b.def(
      "set_state",
      [](py::object self, py::object d) {
        // Every key is read (and every name looked up) before a field is
        // written: a bad mapping raises and leaves the trade as it was.
        py::object order_id = d["order_id"], calendar_dt = d["calendar_dt"], trading_dt = d["trading_dt"],
                   order_book_id = d["order_book_id"], price = d["price"], amount = d["amount"];
        py::object side = records::str_to_enum(modattr::get("SIDE"), d["side"]);
        py::object effect = records::enum_or_none(modattr::get("POSITION_EFFECT"), d["position_effect"]);
        py::object frozen_price = d["frozen_price"], commission = d["commission"], tax = d["tax"],
                   trade_id = d["trade_id"], close_today_amount = d["close_today_amount"];
        records::assign(self, {{"_order_id", order_id},
                               {"_calendar_dt", calendar_dt},
                               {"_trading_dt", trading_dt},
                               {"_order_book_id", order_book_id},
                               {"_price", price},
                               {"_amount", amount},
                               {"_side", side},
                               {"_position_effect", effect},
                               {"_frozen_price", frozen_price},
                               {"_commission", commission},
                               {"_tax", tax},
                               {"_trade_id", trade_id},
                               {"_close_today_amount", close_today_amount}});
      },
      py::arg("self"), py::arg("d"));

  const std::pair<const char*, const char*> props[] = {
      {"order_book_id", "_order_book_id"}, {"trading_datetime", "_trading_dt"}, {"datetime", "_calendar_dt"},
      {"order_id", "_order_id"},           {"last_price", "_price"},            {"last_quantity", "_amount"},
      {"commission", "_commission"},       {"tax", "_tax"},
  };
  for (const auto& [name, field] : props)
    b.put(name, pyclass::class_builder::make_property(field_getter(field), py::none(), nullptr));
  b.def_property_readonly("transaction_cost", [](py::object self) {
    return (number(self.attr("_tax")) + number(self.attr("_commission"))).v;
  });
  const std::pair<const char*, const char*> more[] = {
      {"side", "_side"},         {"position_effect", "_position_effect"},
      {"exec_id", "_trade_id"},  {"frozen_price", "_frozen_price"},
      {"close_today_amount", "_close_today_amount"},
  };
  for (const auto& [name, field] : more)
    b.put(name, pyclass::class_builder::make_property(field_getter(field), py::none(), nullptr));

  b.def("__simple_object__", [](py::object self) { return modattr::get("properties")(self); });
  b.def("output_json", &output_json,
        "输出到web展示的字段\n"
        "symbol_ty: 'CUSTOM'代表定制直接字段展示\n"
        "dt: 必须字段为datetime");
  b.def("__repr__", [](py::object self) { return modattr::get("property_repr")(self); });
  return b.build();
}

}  // namespace

PYBIND11_MODULE(trade, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.const", "SIDE");
  modattr::bring("qzquant.const", "POSITION_EFFECT");
  modattr::bring("qzquant.utils", "id_gen");
  modattr::bring("qzquant.utils.repr", "property_repr");
  modattr::bring("qzquant.utils.repr", "properties");
  modattr::bring("qzquant.environment", "Environment");
  m.attr("Trade") = make_trade();
}
