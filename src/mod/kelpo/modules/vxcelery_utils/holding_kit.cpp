// holding_kit: the measure factory.  A task worker asks it for a new measure
// object by market name; every market it knows scores with the stock-market
// variant.
#include <pybind11/pybind11.h>

#include <string>

#include "common/docs.hpp"
#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Market_Holding_Scorer[market]() with the table read at each call; a name
// it lacks is the table's own KeyError.
struct factory_body {
  PyObject* operator()(PyObject* const* a) const {
    PyObject* table = modattr::global(ZX_NAME("Market_Holding_Scorer"));
    if (!table) return nullptr;
    PyObject* cls = PyObject_GetItem(table, a[0]);
    if (!cls) return nullptr;
    PyObject* made = PyObject_CallNoArgs(cls);
    Py_DECREF(cls);
    return made;
  }
};

}  // namespace

ZX_MODULE(holding_kit, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  const std::string module = m.attr("__name__").cast<std::string>();

  py::object stock = modattr::bring(modattr::sibling("HoldingScorerQZ").c_str(), "HoldingScorerSTOCK");
  py::dict table;
  for (py::object market : {py::object(py::none()), py::object(py::str("STOCK")),
                            py::object(py::str("FUTURES")), py::object(py::str("STKFUS"))})
    table[market] = stock;
  m.attr("Market_Holding_Scorer") = table;
  m.attr("get_holding_scorer") =
      fastfn::function({"get_holding_scorer", "", module.c_str()},
                       {fastarg::param("market", py::str("STOCK"))}, factory_body{});
  docs::apply(m, {{"get_holding_scorer", "市场 market（None、\"STOCK\"、\"FUTURES\"、\"STKFUS\"）的一个新指标计算对象。"}});
  m.doc() = "指标计算对象的工厂：get_holding_scorer(market) 按市场名从 Market_Holding_Scorer 取类并新建对象。";
}
