// zantrix.mod.stock.decider.tax: the tax deciders the framework asks for the
// tax of each fill.  Only stock sales are taxed, at a fraction of the traded
// value; futures and option fills never are.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/pyclass.hpp"
#include "common/pynum_fast.hpp"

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

py::object make_stock(py::object base) {
  using fastarg::opt;
  pyclass::class_builder b("StockTax", kModule, py::make_tuple(base));
  b.method("__init__", {"self", opt("rate", py::none())}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("rate"),
                  a[1] == Py_None ? py::float_(0.001) : py::reinterpret_borrow<py::object>(a[1]));
  });
  b.method("get_tax", {"self", "trade"}, [](PyObject* const* a) -> py::object {
    py::handle trade = a[1];
    PyObject* slots[6] = {nullptr, a[0], nullptr, nullptr, nullptr, nullptr};  // slot 0: for the callee
    PyObject** args = slots + 1;
    py::object order_book_id = fields::attr(trade, ZX_NAME("order_book_id"));
    py::object last_price = fields::attr(trade, ZX_NAME("last_price"));
    py::object side = fields::attr(trade, ZX_NAME("side"));
    py::object last_quantity = fields::attr(trade, ZX_NAME("last_quantity"));
    args[1] = order_book_id.ptr();
    args[2] = last_price.ptr();
    args[3] = last_quantity.ptr();
    args[4] = side.ptr();
    // Through the object, so a subclass's cal_tax decides.
    return fields::steal(
        PyObject_VectorcallMethod(ZX_NAME("cal_tax"), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  });
  b.method("cal_tax", {"self", "symbol", "price", "amount", "side"},
           [](PyObject* const* a) { return cal_tax(a[0], a[1], a[2], a[3], a[4]); });
  return b.build();
}

// Futures and option fills carry no tax; the rate is kept for the host only.
py::object make_untaxed(const char* name, py::object base) {
  using fastarg::opt;
  pyclass::class_builder b(name, kModule, py::make_tuple(base));
  b.method("__init__", {"self", opt("rate", py::int_(0))},
           [](PyObject* const* a) { fields::write(a[0], ZX_NAME("rate"), a[1]); });
  b.method("get_tax", {"self", "trade"}, [](PyObject* const*) { return py::int_(0); });
  return b.build();
}

}  // namespace

PYBIND11_MODULE(tax, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.const", "SIDE");
  py::object base = make_base();
  m.attr("BaseTax") = base;
  m.attr("StockTax") = make_stock(base);
  m.attr("FutureTax") = make_untaxed("FutureTax", base);
  m.attr("OptionTax") = make_untaxed("OptionTax", base);
}
