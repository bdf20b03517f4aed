// Kinds, store keys and time conversions of the data source.
#include <datetime.h>

#include "common/errors.hpp"
#include "common/pytime.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

std::int64_t stamp_ns(py::handle value) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  PyObject* v = value.ptr();
  if (v == Py_None) return kNaT;
  if ((PyLong_Check(v) && !PyBool_Check(v)) || PyDateTime_Check(v) || PyDate_Check(v))
    return pytime::to_ns(value);
  // Texts, numpy values and the rest: pandas' own conversion (NaT included).
  return QF_G("pd").attr("Timestamp")(value).attr("value").cast<std::int64_t>();
}

py::object timestamp(std::int64_t ns) { return pytime::to_timestamp(ns); }

py::object bare_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

namespace {

bool in_values(py::handle members, py::handle type) {
  for (py::handle m : py::iter(members)) {
    int eq = PyObject_RichCompareBool(type.ptr(), at(m, ZX_NAME("value")).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return true;
  }
  return false;
}

bool starts_with_fund_prefix(py::handle code) {
  for (const char* p : {"5", "15", "16", "18"})
    if (py::bool_(code.attr("startswith")(p))) return true;
  return false;
}

py::object lookup(py::handle self, PyObject* table, py::handle order_book_id, py::handle letter) {
  py::object key = py::str("{}_{}").format(kind_of(self, order_book_id), letter);
  py::object t = at(self, table);
  PyObject* hit = PyObject_GetItem(t.ptr(), key.ptr());
  if (hit) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace

py::object kind_of(py::handle self, py::handle order_book_id) {
  py::object record = QF_AT(self, "_instruments_dict").attr("get")(order_book_id);
  // A code without a record fails here, reading the type of none.
  py::object type = QF_AT(record, "type");
  if (in_values(QF_G("INST_TYPE_IN_FUTURE_ACCOUNT"), type)) return py::str("futures");
  if (in_values(QF_G("INST_TYPE_IN_OPTION_ACCOUNT"), type)) return py::str("option");
  if (starts_with_fund_prefix(order_book_id)) return py::str("fund");
  py::object repo = QF_AT(QF_AT(QF_G("INSTRUMENT_TYPE"), "REPO"), "value");
  if (type.equal(repo)) return py::str("repo");
  return py::str("stock");
}

py::object bar_store(py::handle self, py::handle code, py::handle letter) {
  return lookup(self, ZX_NAME("_frequncy_bars"), code, letter);
}
py::object loader(py::handle self, py::handle code, py::handle letter) {
  return lookup(self, ZX_NAME("_frequncy_loader"), code, letter);
}

py::object letter_of(py::handle frequency) {
  const auto n = py::len(frequency);
  if (n == 0) return py::str("");
  return frequency[py::int_(-1)];
}

py::object count_of(py::handle frequency) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(
      frequency[py::slice(py::none(), py::int_(-1), py::none())]);
}

}  // namespace zx::quick_feed
