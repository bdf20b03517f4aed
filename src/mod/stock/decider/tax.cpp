// zantrix.mod.stock.decider.tax: the tax deciders the framework asks for the
// tax of each fill.  Only stock sales are taxed, at a fraction of the traded
// value; futures and option fills never are.
#include <pybind11/pybind11.h>

#include <string>

#include "common/callwrap.hpp"
#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/pyclass.hpp"
#include "common/pynum.hpp"

namespace py = pybind11;
using namespace zx;
using pynum::number;

namespace {

constexpr const char* kModule = "zantrix.mod.stock.decider.tax";

py::object make_base() {
  py::module_ abc = py::module_::import("abc");
  pyclass::class_builder b("BaseTax", kModule);
  b.keyword("metaclass", abc.attr("ABCMeta"));
  // An abstract method must carry __isabstractmethod__, which a bare builtin
  // function cannot: the call wrapper has an instance dict for it.
  py::cpp_function pure(
      [](py::object, py::object) -> py::object { errors::raise_with(PyExc_NotImplementedError, py::tuple()); },
      py::name("get_tax"), py::arg("self"), py::arg("trade"));
  py::object get_tax = callwrap::make(pure, [](py::handle wrapped, py::handle, py::args args, py::kwargs kw) {
    return wrapped(*args, **kw);
  });
  b.put("get_tax", abc.attr("abstractmethod")(get_tax));
  return b.build();
}

py::object cal_tax(py::object self, py::object symbol, py::object price, py::object amount, py::object side) {
  py::object env = modattr::get("Environment").attr("get_instance")();
  py::object inst = env.attr("get_instrument")(symbol);
  if (inst.is_none())
    errors::raise(PyExc_AttributeError,
                  "no instrument for order_book_id " + py::repr(symbol).cast<std::string>() +
                      ": its type cannot be read");
  if (!py::object(inst.attr("type")).equal(py::str("stock"))) return py::int_(0);
  // The traded value is formed for buys too: a price or amount that cannot
  // be multiplied fails on either side.
  number cost_money = number(price) * number(amount);
  if (side.equal(modattr::get("SIDE").attr("SELL")))
    return (cost_money * number(py::object(self.attr("rate")))).v;
  return py::int_(0);
}

py::object make_stock(py::object base) {
  pyclass::class_builder b("StockTax", kModule, py::make_tuple(base));
  b.def(
      "__init__",
      [](py::object self, py::object rate) { self.attr("rate") = rate.is_none() ? py::float_(0.001) : rate; },
      py::arg("self"), py::arg("rate") = py::none());
  b.def(
      "get_tax",
      [](py::object self, py::object trade) -> py::object {
        py::object order_book_id = trade.attr("order_book_id");
        py::object last_price = trade.attr("last_price");
        py::object side = trade.attr("side");
        py::object last_quantity = trade.attr("last_quantity");
        // Through the object, so a subclass's cal_tax decides.
        return self.attr("cal_tax")(order_book_id, last_price, last_quantity, side);
      },
      py::arg("self"), py::arg("trade"));
  b.def("cal_tax", &cal_tax, py::arg("self"), py::arg("symbol"), py::arg("price"), py::arg("amount"),
        py::arg("side"));
  return b.build();
}

// Futures and option fills carry no tax; the rate is kept for the host only.
py::object make_untaxed(const char* name, py::object base) {
  pyclass::class_builder b(name, kModule, py::make_tuple(base));
  b.def(
      "__init__", [](py::object self, py::object rate) { self.attr("rate") = rate; }, py::arg("self"),
      py::arg("rate") = 0);
  b.def(
      "get_tax", [](py::object, py::object) { return py::int_(0); }, py::arg("self"), py::arg("trade"));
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
