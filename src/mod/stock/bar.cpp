// zantrix.mod.stock.bar: the bar handed to strategies (BarObject) and the
// bar dictionary of one bar time (BarMap).
#include <pybind11/pybind11.h>

#include <limits>

#include "common/cpython_layout.hpp"
#include "common/docs.hpp"
#include "common/fields.hpp"
#include "common/hooked_attr.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "mod/stock/bar_shared.hpp"

namespace py = pybind11;
using namespace zx;

namespace zx::stockbar {


// Provides small helpers for reading instruments and bar records, and sets up the module that
// exposes BarObject and BarMap. The helpers turn failures of the C API into C++ exceptions, so a
// false or fallback result means a real answer and not a hidden error. Module setup binds the
// module first, then brings in the names it needs, publishes the field list with its NaN record,
// builds the two classes and finally attaches their help texts.
bool equals_text(py::handle obj, const char* text) {
  if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
  return py::reinterpret_borrow<py::object>(obj).equal(py::str(text));
}

// The set is looked up by name on each call rather than cached, so a rebound name takes effect at
// once. An instrument without enum_type raises instead of counting as not contained.
bool kind_in(PyObject* set_name, py::handle instrument) {
  py::object kind = fields::attr(instrument, ZX_NAME("enum_type"));
  const int r = PySequence_Contains(modattr::global_ref(set_name).ptr(), kind.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// An exact dict is read directly, and other records through their own get method. The fallback
// stands in only for an absent key: a stored None is returned as it is. The caller receives its
// own reference either way.
py::object record_get(py::handle record, PyObject* key, py::handle fallback) {
  if (PyDict_CheckExact(record.ptr())) {
    PyObject* v = PyDict_GetItemWithError(record.ptr(), key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
  }
  PyObject* const args[] = {record.ptr(), key, fallback.ptr()};
  // The count of 3 includes the record itself, which is the receiver of the call.
  return fields::steal(PyObject_VectorcallMethod(ZX_NAME("get"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Record types differ in how they report an unknown field: a dict raises KeyError, while a numpy
// structured array raises ValueError. Other exceptions are not treated as a missing field.
bool is_missing_key(const py::error_already_set& e) {
  return e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError);
}

// NaN is unequal even to itself, so a result has to be tested with an isnan check and not with ==.
py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

}  // namespace zx::stockbar

namespace {

// The 16 bar fields; the NaN record maps each of them to NaN.
constexpr const char* bar_names[] = {"open",          "close",         "low",           "high",
                                     "settle",        "high_limit",    "low_limit",     "volume",
                                     "turnover",      "discount_rate", "acc_net_value", "unit_net_value",
                                     "open_interest", "basis_spread",  "prev_settle",   "datetime"};

}  // namespace

ZX_PYMODULE(bar, m) {
  // Help texts are the members' documentation as the host shows it.
  py::options options;
  // The setting lasts as long as the options object, which restores the previous one when it is
  // destroyed. It therefore has to stay in scope while the classes are built below.
  options.disable_function_signatures();
  modattr::bind(m);
  hooked::note_getattr_hook();

  m.attr("six") = py::module_::import("six");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");

  modattr::bring("qzquant.execution_context", "ExecutionContext");
  modattr::bring("qzquant.environment", "Environment");
  modattr::bring("qzquant.const", "RUN_TYPE");
  modattr::bring("zantrix.mod.stock.utils.i18n", "gettext");
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring("qzquant.utils.exception", "patch_user_exc");
  modattr::bring("qzquant.const", "EXECUTION_PHASE");
  modattr::bring("qzquant.const", "BAR_STATUS");
  modattr::bring("zantrix.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
  modattr::bring("zantrix.mod.stock.model", "INST_TYPE_IN_STOCK_ACCOUNT");
  modattr::bring("zantrix.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");

  py::list names;
  for (const char* n : bar_names) names.append(py::str(n));
  m.attr("NAMES") = names;
  py::dict nan_record;
  // All fields share the one np.nan object, read back from the module attribute set above.
  py::object np_nan = m.attr("np").attr("nan");
  for (auto n : names) nan_record[n] = np_nan;
  m.attr("NANDict") = nan_record;

  m.attr("BarObject") = stockbar::make_bar_object();
  m.attr("BarMap") = stockbar::make_bar_map();

  // Texts for help(); the members that carry their own help texts keep them.
  py::object bar_object = m.attr("BarObject"), bar_map = m.attr("BarMap");
  // The texts are attached to finished class objects, so this has to follow the two make calls.
  docs::set(bar_object, "一个合约在一个 bar 时间的 bar：价格、成交量等字段取自 bar 记录，涨跌停、昨收、均价等按需计算。");
  docs::apply(bar_object, {{"__init__", "instrument 为合约记录，data 为 bar 记录（None 为 NaN bar），dt 为 bar 时间。"}});
  docs::set(bar_map, "交给策略的 bar 字典：以合约代码或简称为键，每个 bar 时间缓存一次取到的 BarObject。");
  docs::apply(bar_map, {{"__init__", "data_proxy 为数据代理，frequency 为 bar 频率。"},
                        {"update_dt", "移到新的 bar 时间 dt，并清空缓存。"},
                        {"dt", "当前的 bar 时间；第一次 update_dt 之前为 None。"},
                        {"keys", "当前股票池中的合约代码（惰性、只能遍历一次）。"},
                        {"values", "当前股票池中各合约的 BarObject（惰性、只能遍历一次）。"},
                        {"items", "当前股票池中的 (合约代码, BarObject) 对（惰性、只能遍历一次）。"}});
  m.doc() =
      "bar 与 bar 字典：BarObject 为一个合约在一个 bar 时间的 bar，BarMap 为框架交给策略的 bar 字典。";
}
