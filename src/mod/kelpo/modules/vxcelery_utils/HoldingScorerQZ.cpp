// HoldingScorerQZ: the stock-market variant of the measure class.  A
// subclass of HoldingScorer built at import on the class that the sibling
// module hands out (no C++ type is shared between the two modules); it
// changes only where benchmark closes and trading days come from.
#include <pybind11/pybind11.h>

#include <string>

#include "common/fastfn.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* cls = "HoldingScorerSTOCK";

py::object global(PyObject* name) { return py::reinterpret_borrow<py::object>(modattr::global_ref(name)); }

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object field(py::handle self, PyObject* name) { return steal(fields::get(self.ptr(), name)); }

void set_field(py::handle self, PyObject* name, py::handle value) {
  if (fields::set(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// HoldingScorer.<name>(self, args...), the base's own operation.
py::object base_call(PyObject* name, std::initializer_list<py::handle> args) {
  py::object fn = fields::attr(modattr::global_ref(ZX_NAME("HoldingScorer")), name);
  PyObject* argv[4];
  std::size_t n = 0;
  for (py::handle a : args) argv[n++] = a.ptr();
  return steal(PyObject_Vectorcall(fn.ptr(), argv, n, nullptr));
}

struct init_body {
  void operator()(PyObject* const* a) const {
    base_call(ZX_NAME("__init__"), {a[0]});
    set_field(a[0], ZX_NAME("hq_api"), global(ZX_NAME("get_price_stock")));
    set_field(a[0], ZX_NAME("fq"), py::str("pre"));
  }
};

// get_price_stock always answers a mapping by code: the code goes in as a
// one-element list and its own frame comes out.
struct index_price_body {
  py::object operator()(PyObject* const* a) const {
    py::handle self = a[0], symbol = a[1];
    py::object hq = field(self, ZX_NAME("hq_api"));
    py::list codes;
    codes.append(symbol);
    py::list fields_asked;
    fields_asked.append(py::str("close"));
    py::object frames =
        hq(codes, py::arg("start_date") = py::handle(a[2]), py::arg("end_date") = py::handle(a[3]),
           py::arg("fields") = fields_asked, py::arg("fq") = field(self, ZX_NAME("fq")));
    py::object frame = steal(PyObject_GetItem(frames.ptr(), symbol.ptr()));
    if (py::bool_(frame.attr("empty")))
      return global(ZX_NAME("pd")).attr("Series")(py::arg("dtype") = "float64");
    return steal(PyObject_GetItem(frame.ptr(), py::str("close").ptr()));
  }
};

struct trade_days_body {
  py::object operator()(PyObject* const*) const {
    return global(ZX_NAME("getAllTradeDays"))(py::str("STOCK"));
  }
};

// Pickling: the base's state, with the price function restored by reference
// when it is this module's get_price_stock (a research function need not
// pickle itself).
struct getstate_body {
  py::object operator()(PyObject* const* a) const {
    py::tuple state = base_call(ZX_NAME("__getstate__"), {a[0]});
    py::dict fields_state = state[0];
    py::list own;
    if (fields_state.contains("hq_api") &&
        py::object(fields_state["hq_api"]).is(global(ZX_NAME("get_price_stock")))) {
      fields_state["hq_api"] = py::none();
      own.append(py::str("hq_api"));
    }
    return py::make_tuple(fields_state, state[1], own);
  }
};

struct setstate_body {
  void operator()(PyObject* const* a) const {
    py::handle self = a[0], state = a[1];
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3) {
      base_call(ZX_NAME("__setstate__"), {self, state});
      return;
    }
    py::tuple parts = py::reinterpret_borrow<py::tuple>(state);
    base_call(ZX_NAME("__setstate__"), {self, py::make_tuple(parts[0], parts[1])});
    py::dict d = self.attr("__dict__");
    for (py::handle name : parts[2])
      if (py::str("hq_api").equal(name)) d[name] = global(ZX_NAME("get_price_stock"));
  }
};

}  // namespace

ZX_MODULE(HoldingScorerQZ, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  const std::string module = m.attr("__name__").cast<std::string>();

  m.attr("pd") = py::module_::import("pandas");
  py::object base = modattr::bring(modattr::sibling("HoldingScorer").c_str(), "HoldingScorer");
  modattr::bring(modattr::sibling("almanac_kit").c_str(), "getAllTradeDays");
  modattr::bring("zantrix.mod.stock.inquiry_desk", "get_price_stock");

  pyclass::class_builder b(cls, module, py::make_tuple(base));
  b.method("__init__", {"self"}, init_body{});
  b.method("get_index_price", {"self", "symbol", "start_date", "end_date"}, index_price_body{});
  b.method("get_all_trade_days", {"self"}, trade_days_body{});
  b.method("__getstate__", {"self"}, getstate_body{});
  b.method("__setstate__", {"self", "state"}, setstate_body{});
  b.doc("股票市场的指标计算类：基准收盘价取自研究 API 的 get_price_stock（前复权），交易日取股票日历。");
  b.docs({{"__init__", "与 HoldingScorer 相同的初始状态，价格函数 hq_api 为 get_price_stock。"},
          {"get_index_price", "基准 symbol 在 start_date 至 end_date 的收盘价序列（以 bar 时间为索引）。"},
          {"get_all_trade_days", "股票市场全部交易日的 \"%Y%m%d\" 文本列表（每次新列表）。"}});
  m.attr(cls) = b.build();
  m.doc() = "指标计算类的股票市场版本 HoldingScorerSTOCK：换用股票行情与股票交易日历。";
}
