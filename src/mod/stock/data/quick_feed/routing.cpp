// Kinds, store keys and time conversions of the data source.
#include <datetime.h>

#include <vector>

#include "common/errors.hpp"
#include "common/pytime.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

// The C date-time table is a pointer local to each source file and null until imported, so it is
// loaded before the type checks use it. None becomes kNaT without reaching pandas.
std::int64_t stamp_ns(py::handle value) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  PyObject* v = value.ptr();
  if (v == Py_None) return kNaT;
  // A Python bool is also an int, so it is excluded here and left to pandas.
  if ((PyLong_Check(v) && !PyBool_Check(v)) || PyDateTime_Check(v) || PyDate_Check(v))
    return pytime::to_ns(value);
  // Texts, numpy values and the rest: pandas' own conversion (NaT included).
  return QF_G("pd").attr("Timestamp")(value).attr("value").cast<std::int64_t>();
}

py::object timestamp(std::int64_t ns) { return pytime::to_timestamp(ns); }

// Never returns, in spite of its return type, so callers need no return after it.
py::object bare_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

namespace {

// The `value` texts of a module global holding enumeration members.  Read
// again only when the global is another object than last time, or is not
// a frozenset (whose content could change in place).
class member_values {
 public:
  explicit member_values(PyObject* global_name) : name_(global_name) {}

  bool contains(py::handle type) {
    PyObject* owner = modattr::global_ref(name_).ptr();
    // The cached set is held by a strong reference, so while it is remembered no new object can
    // take its address and pass for it. A plain set or list is read again on each call.
    if (owner != owner_ || !PyFrozenSet_CheckExact(owner)) refresh(owner);
    for (const py::object& v : values_) {
      const int eq = PyObject_RichCompareBool(type.ptr(), v.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) return true;
    }
    return false;
  }

 private:
  void refresh(PyObject* owner) {
    std::vector<py::object> fresh;
    // The new list is built apart from the cached one: if reading a member raises, the old values
    // and the old owner still belong together.
    for (py::handle m : py::iter(owner)) fresh.push_back(at(m, ZX_NAME("value")));
    values_ = std::move(fresh);
    Py_XDECREF(owner_);
    owner_ = Py_NewRef(owner);
  }

  PyObject* name_;
  PyObject* owner_ = nullptr;
  std::vector<py::object> values_;
};

// True for codes starting with 5, 15, 16 or 18: "510300" and "159915" qualify, "123001" and
// "000001" do not. The length is tested before each character, so an empty code gives false.
bool starts_with_fund_prefix(py::handle code) {
  if (PyUnicode_Check(code.ptr())) {
    Py_ssize_t n = 0;
    // The text buffer belongs to the string object and must not be freed.
    const char* s = PyUnicode_AsUTF8AndSize(code.ptr(), &n);
    if (!s) throw py::error_already_set();
    if (n >= 1 && s[0] == '5') return true;
    return n >= 2 && s[0] == '1' && (s[1] == '5' || s[1] == '6' || s[1] == '8');
  }
  for (const char* p : {"5", "15", "16", "18"})  // any other code object answers for itself
    if (py::bool_(code.attr("startswith")(p))) return true;
  return false;
}

py::object lookup(py::handle self, PyObject* table, py::handle order_book_id, py::handle letter) {
  py::object kind = kind_of(self, order_book_id);
  // Joins kind and letter into the table key: kind "stock" with letter "d" gives "stock_d".
  PyObject* made = PyUnicode_FromFormat("%S_%S", kind.ptr(), letter.ptr());
  if (!made) throw py::error_already_set();
  py::object key = py::reinterpret_steal<py::object>(made);
  py::object t = at(self, table);
  PyObject* hit = PyObject_GetItem(t.ptr(), key.ptr());
  if (hit) return py::reinterpret_steal<py::object>(hit);
  // Only a missing key means no route; another failure of the table is passed on, so it is not
  // mistaken for an unsupported frequency.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace

py::object kind_of(py::handle self, py::handle order_book_id) {
  // Both caches are static and shared by all instances; they follow the module global, not self.
  static member_values futures(ZX_NAME("INST_TYPE_IN_FUTURE_ACCOUNT"));
  static member_values options(ZX_NAME("INST_TYPE_IN_OPTION_ACCOUNT"));
  static PyObject* const kinds[] = {fields::intern("futures"), fields::intern("option"),
                                    fields::intern("fund"), fields::intern("repo"), fields::intern("stock")};
  py::object view = QF_AT(self, "_instruments_dict");
  py::object get = QF_AT(view, "get");
  PyObject* found = PyObject_CallOneArg(get.ptr(), order_book_id.ptr());
  if (!found) throw py::error_already_set();
  py::object record = py::reinterpret_steal<py::object>(found);
  // A code without a record fails here, reading the type of none.
  py::object type = QF_AT(record, "type");
  // The order decides overlaps. Account types come first, so a futures type stays "futures" even
  // if its code starts with 5. The fund prefix comes before the repo type, so a repo instrument
  // coded "511000" would be routed as "fund".
  const int k = futures.contains(type)                                               ? 0
                : options.contains(type)                                             ? 1
                : starts_with_fund_prefix(order_book_id)                             ? 2
                : type.equal(QF_AT(QF_AT(QF_G("INSTRUMENT_TYPE"), "REPO"), "value")) ? 3
                                                                                     : 4;
  // The table keeps its own references to these strings, so the caller is given a new one.
  return py::reinterpret_borrow<py::object>(kinds[k]);
}

py::object bar_store(py::handle self, py::handle code, py::handle letter) {
  return lookup(self, ZX_NAME("_frequncy_bars"), code, letter);
}
py::object loader(py::handle self, py::handle code, py::handle letter) {
  return lookup(self, ZX_NAME("_frequncy_loader"), code, letter);
}

py::object letter_of(py::handle frequency) {
  const auto n = py::len(frequency);
  // An empty frequency yields an empty letter instead of an index error; the look-up then uses a
  // key such as "stock_".
  if (n == 0) return py::str("");
  return frequency[py::int_(-1)];
}

// Everything before the last character goes to int(): "15m" gives 15. A bare "d" leaves nothing to
// convert and raises ValueError, so the count must be written out, as in "1d".
py::object count_of(py::handle frequency) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(
      frequency[py::slice(py::none(), py::int_(-1), py::none())]);
}

}  // namespace zx::quick_feed
