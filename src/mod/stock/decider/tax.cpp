// zantrix.mod.stock.decider.tax: the tax deciders the framework asks for the
// tax of each fill.  Only stock sales are taxed, at a fraction of the traded
// value; futures and option fills never are.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pynum_fast.hpp"
#include "common/records.hpp"
#include "mod/stock/trade_fields.hpp"

namespace py = pybind11;
using namespace zx;
using number = pynum::fast;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.decider.tax";

py::object make_base() {
  py::module_ abc = py::module_::import("abc");
  pyclass::class_builder b("BaseTax", kModule);
  b.keyword("metaclass", abc.attr("ABCMeta"));
  // An abstract method carries __isabstractmethod__ in its instance dict.
  py::object get_tax =
      fastfn::function(b.meta("get_tax"), {"self", "trade"}, [](PyObject* const*) -> PyObject* {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
      });
  b.put("get_tax", abc.attr("abstractmethod")(get_tax));
  b.doc("税费计算器的抽象基类：框架对每笔成交调用 get_tax(trade) 得到该笔税费。");
  b.docs({{"get_tax", "一笔成交 trade 的税费；由子类实现，这里报 NotImplementedError。"}});
  return b.build();
}

py::object cal_tax(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side) {
  py::object env = modattr::current_environment();
  py::object inst =
      fields::steal(PyObject_CallMethodOneArg(env.ptr(), ZX_NAME("get_instrument"), symbol.ptr()));
  if (inst.is_none())
    errors::raise(PyExc_AttributeError,
                  "找不到 order_book_id " + fields::text(py::repr(symbol)) + " 的合约, 无法确定其类型");
  if (!fields::attr(inst, ZX_NAME("type")).equal(py::handle(ZX_NAME("stock")))) return py::int_(0);
  // The traded value is formed for buys too: a price or amount that cannot
  // be multiplied fails on either side.
  number cost_money = number(price) * number(amount);
  static modattr::members<1> sell(ZX_NAME("SIDE"), {"SELL"});
  if (side.equal(py::handle(sell.get()[0])))
    return (cost_money * number(fields::attr(self, ZX_NAME("rate")))).object();
  return py::int_(0);
}

// The exact StockTax class while its cal_tax is still ours.
records::member_guard g_stock_tax;

py::object get_tax(py::handle self, py::handle trade) {
  stock::trade_fields& fills = stock::trades();
  const bool direct = fills.direct(trade);
  py::object order_book_id = fills.read(direct, trade, stock::book_id);
  py::object last_price = fills.read(direct, trade, stock::price);
  py::object side = fills.read(direct, trade, stock::side);
  py::object last_quantity = fills.read(direct, trade, stock::quantity);
  // Our own cal_tax directly, unless the decider's class or the decider
  // itself has another: then through the object, as self.cal_tax(...).
  if (g_stock_tax.holds(self)) {
    if (!fields::own(self.ptr(), ZX_NAME("cal_tax"))) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return cal_tax(self, order_book_id, last_price, last_quantity, side);
    }
  }
  PyObject* slots[6] = {nullptr,          self.ptr(),          order_book_id.ptr(),
                        last_price.ptr(), last_quantity.ptr(), side.ptr()};  // slot 0: for the callee
  return fields::steal(
      PyObject_VectorcallMethod(ZX_NAME("cal_tax"), slots + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object make_stock(py::object base) {
  using fastarg::opt;
  pyclass::class_builder b("StockTax", kModule, py::make_tuple(base));
  b.method("__init__", {"self", opt("rate", py::none())}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("rate"),
                  a[1] == Py_None ? py::float_(0.001) : py::reinterpret_borrow<py::object>(a[1]));
  });
  b.method("get_tax", {"self", "trade"}, [](PyObject* const* a) { return get_tax(a[0], a[1]); });
  b.method("cal_tax", {"self", "symbol", "price", "amount", "side"},
           [](PyObject* const* a) { return cal_tax(a[0], a[1], a[2], a[3], a[4]); });
  b.doc("股票税费计算器：只对股票卖出收税，税费为 成交价 × 数量 × rate（默认千分之一）。");
  b.docs({{"__init__", "rate 为税率（成交金额的比例），省略或为 None 时取 0.001。"},
          {"get_tax", "一笔成交 trade 的税费：按成交的代码、价格、数量和方向调用 cal_tax。"},
          {"cal_tax", "股票卖出的税费 (price × amount) × rate；买入或非股票为 0。"}});
  return b.build();
}

// Futures and option fills carry no tax; the rate is kept for the host only.
py::object make_untaxed(const char* name, py::object base) {
  using fastarg::opt;
  pyclass::class_builder b(name, kModule, py::make_tuple(base));
  b.method("__init__", {"self", opt("rate", py::int_(0))},
           [](PyObject* const* a) { fields::write(a[0], ZX_NAME("rate"), a[1]); });
  b.method("get_tax", {"self", "trade"}, [](PyObject* const*) { return py::int_(0); });
  b.doc(std::string(name) == "FutureTax" ? "期货税费计算器：期货成交不收税，get_tax 总是 0。"
                                         : "期权税费计算器：期权成交不收税，get_tax 总是 0。");
  b.docs({{"__init__", "rate 为税率，只保存不使用，默认 0。"}, {"get_tax", "一笔成交的税费：总是 0。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(tax, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.const", "SIDE");
  py::object base = make_base();
  m.attr("BaseTax") = base;
  py::object stock_tax = make_stock(base);
  g_stock_tax.arm(stock_tax, {"cal_tax"});
  stock::trades().arm();
  m.attr("StockTax") = stock_tax;
  m.attr("FutureTax") = make_untaxed("FutureTax", base);
  m.attr("OptionTax") = make_untaxed("OptionTax", base);
  m.doc() =
      "税费计算器：框架为每笔成交向计算器要税费。\n\n"
      "BaseTax 为抽象基类；StockTax 对股票卖出按 rate 收税，FutureTax、OptionTax 不收税。";
}
