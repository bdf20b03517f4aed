// Per-symbol profit statistics over trade-log records: StatisticsMixin for
// a host class that offers get_tradelogs() and capital_base, and the
// _ProfitProxy it returns (profit table, time summary, drawdown, figure).
// The walk and the drawdown are in src/core; the table is built column by
// column from the records read once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/cjk_fonts.hpp"
#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/profit/drawdown.hpp"
#include "core/profit/walk.hpp"

namespace py = pybind11;
using namespace zx;
using namespace pybind11::literals;

namespace {

// Turns a flat trade log into per-symbol profit figures and a pandas table of them.
// calcu_symbol_profit reads the log into plain numbers, lets profit::walk compute the results,
// writes four of them back into each processed record and passes the gathered cells to make_proxy.
// The resulting proxy keeps the table in _data, which df filters or sums and plot draws, while the
// drawdown is measured against its capital_asset. Cells are mostly borrowed pointers, so the
// records must stay alive until frame_of has copied them. The interned names held at file level
// are filled at module init, before a method can run.
constexpr const char* kModule = "zantrix.mod.realtime.statistics";
constexpr const char* kMixinDoc = "交易统计提供的方法Mixin";

// The position of a key here is its column number and pairs it with the label at the same position
// in kLabels. The order is relied on elsewhere: the first seven come from the trade log, while 7
// (day_profit) and 8 (total_profit) are filled by number after the walk.
constexpr const char* kKeys[] = {"asset_code",  "dt",   "operation_type", "trade_amount", "trade_price",
                                 "commissions", "cost", "day_profit",     "total_profit"};
constexpr const char* kLabels[] = {"代码",   "时间", "操作", "数量",  "价格",
                                   "手续费", "税费", "盈亏", "总盈亏"};
constexpr int kColumns = 9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These pointers are null until the module's init block interns the names. Because each holds one
// fixed object, calcu_symbol_profit can compare keys by pointer.
PyObject* s_get_tradelogs;
PyObject* s_capital_base;
PyObject* s_symbol_ty;
PyObject* s_INIT;
PyObject* s_asset_code;
PyObject* s_trade_amount;
PyObject* s_trade_value;
PyObject* s_commissions;
PyObject* s_cost;
PyObject* s_net_position;
PyObject* s_last_value;
PyObject* s_day_profit;
PyObject* s_total_profit;
PyObject* s_ProfitProxy;
PyObject* g_proxy_class;  // this module's _ProfitProxy
PyObject* s_columns_field;
PyObject* s_data_field;
PyObject* s_capital_asset;
PyObject* g_keys[kColumns];

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// record[key], the mapping's own KeyError when absent.
PyObject* item(PyObject* record, PyObject* key) {
  // Only an exact dict takes the direct lookup; a dict subclass goes through PyObject_GetItem so
  // that its own __getitem__ or __missing__ is honoured. Both paths return a new reference.
  if (PyDict_CheckExact(record)) {
    PyObject* v = PyDict_GetItemWithError(record, key);
    if (v) return Py_NewRef(v);
    // A null result without a pending exception means the key is absent; with one, hashing or
    // comparing the key failed and that error is passed on.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return PyObject_GetItem(record, key);
}

// A trade-log number: an int (whole) or a float; integers beyond 2^53 and
// other kinds are refused rather than rounded silently.
profit::num to_num(PyObject* v, PyObject* key) {
  if (PyFloat_Check(v)) return {PyFloat_AS_DOUBLE(v), false};
  if (PyLong_Check(v) || (PyIndex_Check(v) && !PyBool_Check(v))) {
    // PyNumber_Index turns integer-like objects such as numpy integers into a Python int, so they
    // share the range check below.
    py::object n = steal(PyNumber_Index(v));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // An integer too large for long long also yields -1, but sets only the overflow flag and no
    // exception, so the two cases are tested separately.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A double holds every integer up to 2^53 = 9007199254740992 exactly; 9007199254740993 would
    // already round to its neighbour, so it raises OverflowError.
    constexpr long long limit = 1LL << 53;
    if (overflow || x > limit || x < -limit) {
      errors::raise(PyExc_OverflowError, std::string("交易记录的 '") + PyUnicode_AsUTF8(key) +
                                             "' 超出可精确计算的整数范围：" + pyvalue::repr(v));
    }
    return {static_cast<double>(x), true};
  }
  errors::raise(PyExc_TypeError, std::string("交易记录的 '") + PyUnicode_AsUTF8(key) +
                                     "' 应为 int 或 float 类型, 收到的是 " + Py_TYPE(v)->tp_name);
}

profit::num read_num(PyObject* record, PyObject* key) {
  py::object v = steal(item(record, key));
  return to_num(v.ptr(), key);
}

// The whole flag decides the Python type written back: {5, true} becomes the int 5 and {5, false}
// the float 5.0.
PyObject* to_py(profit::num n) { return n.whole ? PyLong_FromDouble(n.v) : PyFloat_FromDouble(n.v); }

// ---- _ProfitProxy ----------------------------------------------------------

// The profit table's cells, column after column, each classified as it is
// put, so building a numeric column never goes back to the objects.
struct table_cells {
  std::size_t rows = 0;
  std::vector<PyObject*> cells;    // borrowed (the records hold them); null for an empty cell
  std::vector<double> numbers;     // the cell's value where it is a number
  std::vector<std::int64_t> ints;  // where it is a whole number that fits 64 bits
  // Both flags start true at reset and can only turn false in put. Whatever clears all_num clears
  // all_int too, so a column is int64, else float64, else objects. The flags cover only rows that
  // were put, which lets trailing unused rows exist until reorder drops them.
  bool all_int[kColumns];
  bool all_num[kColumns];
  py::list owned;  // what a mapping other than a dict hands out

  void reset(std::size_t n) {
    // Storage is column-major: column k starts at k * rows, so a whole column can be copied out as
    // one block. Every cell starts out empty, with NaN as its number.
    rows = n;
    cells.assign(n * kColumns, nullptr);
    numbers.assign(n * kColumns, kNaN);
    ints.assign(n * kColumns, 0);
    for (int k = 0; k < kColumns; ++k) all_int[k] = all_num[k] = true;
  }

  void put(int k, std::size_t row, PyObject* v) {
    const std::size_t at = static_cast<std::size_t>(k) * rows + row;
    // None counts as an empty cell, just like a missing key.
    if (v == Py_None) v = nullptr;
    cells[at] = v;
    if (!v) {
      // all_num is left alone here because numbers[at] is still NaN from reset. A column holding 3
      // and None therefore becomes float64 with 3.0 and NaN.
      all_int[k] = false;
    } else if (PyFloat_Check(v)) {
      all_int[k] = false;
      numbers[at] = PyFloat_AS_DOUBLE(v);
    } else if (PyLong_CheckExact(v)) {
      // An integer beyond 64 bits turns the whole column into objects, so the meaningless value
      // left in ints[at] is not used.
      int overflow = 0;
      ints[at] = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow)
        all_int[k] = all_num[k] = false;
      else
        numbers[at] = static_cast<double>(ints[at]);
    } else {
      // Exact int is required above, so a bool lands here and keeps its column as objects instead
      // of becoming 0 or 1.
      all_int[k] = all_num[k] = false;
    }
  }

  // Reads columns [from, to) of one record: a missing key is an empty cell.
  void read(std::size_t row, PyObject* r, int from = 0, int to = kColumns) {
    const bool dict = PyDict_CheckExact(r);
    for (int k = from; k < to; ++k) {
      PyObject* v;
      if (dict) {
        v = PyDict_GetItemWithError(r, g_keys[k]);
        // Unlike item(), a plain miss is accepted here; only a real lookup error is raised.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
      } else {
        v = PyObject_GetItem(r, g_keys[k]);
        if (!v) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
          PyErr_Clear();
        } else {
          // The value fetched from a non-dict mapping may have no other owner. The owned list
          // takes its own reference before ours is released, which keeps the borrowed pointer in
          // cells valid.
          const int rc = PyList_Append(owned.ptr(), v);
          Py_DECREF(v);
          if (rc < 0) throw py::error_already_set();
        }
      }
      put(k, row, v);
    }
  }

  // The first `count` rows, in the given order.
  void reorder(const std::vector<std::size_t>& order) {
    // The order may name fewer rows than the table has, as happens when initial positions were
    // skipped. Since the column offset depends on the row count, reads use the old count and
    // writes the new one, and rows is changed only after the copy.
    const std::size_t n = order.size(), old = rows;
    std::vector<PyObject*> c(n * kColumns);
    std::vector<double> d(n * kColumns);
    std::vector<std::int64_t> w(n * kColumns);
    for (int k = 0; k < kColumns; ++k) {
      const std::size_t to = static_cast<std::size_t>(k) * n, from = static_cast<std::size_t>(k) * old;
      for (std::size_t i = 0; i < n; ++i) {
        c[to + i] = cells[from + order[i]];
        d[to + i] = numbers[from + order[i]];
        w[to + i] = ints[from + order[i]];
      }
    }
    rows = n;
    cells.swap(c);
    numbers.swap(d);
    ints.swap(w);
  }
};

// Column k: int64 when every cell is a whole number, float64 when every
// cell is a number or empty, objects otherwise; an empty cell is NaN.
py::object column(const table_cells& t, int k) {
  const std::size_t n = t.rows, from = static_cast<std::size_t>(k) * n;
  // An empty table has its flags still true, so n is checked as well and an empty column gets
  // object dtype.
  if (n > 0 && t.all_int[k]) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(n));
    std::copy_n(t.ints.begin() + static_cast<std::ptrdiff_t>(from), n, a.mutable_data());
    return std::move(a);
  }
  if (n > 0 && t.all_num[k]) {
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    std::copy_n(t.numbers.begin() + static_cast<std::ptrdiff_t>(from), n, a.mutable_data());
    return std::move(a);
  }
  py::object np = py::module_::import("numpy");
  py::array a = np.attr("empty")(n, "dtype"_a = "object");
  auto** p = static_cast<PyObject**>(a.mutable_data());
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* c = t.cells[from + i];
    PyObject* v = c ? Py_NewRef(c) : PyFloat_FromDouble(kNaN);
    if (!v) throw py::error_already_set();
    // The slot's previous content is released as the new reference goes in, and the null-tolerant
    // form also copes with a slot that numpy left unset.
    Py_XSETREF(p[i], v);
  }
  return std::move(a);
}

py::object frame_of(const table_cells& t) {
  py::dict cols;
  py::list labels;
  for (int k = 0; k < kColumns; ++k) {
    cols[py::str(kLabels[k])] = column(t, k);
    labels.append(py::str(kLabels[k]));
  }
  // The columns argument fixes the order of the labels in the frame.
  return py::module_::import("pandas").attr("DataFrame")(cols, "columns"_a = labels);
}

py::object label_table() {
  py::dict d;
  for (int k = 0; k < kColumns; ++k) d[py::str(kKeys[k])] = py::str(kLabels[k]);
  return std::move(d);
}

py::object profit_table(py::handle data) {
  // The record pointers are borrowed from the lists in keep, which must live until frame_of
  // returns. Rows follow the order of the mapping's values and then of each list, the same order
  // that make_proxy produces by sorting.
  std::vector<PyObject*> records;
  py::list keep;  // holds the lists while the cells are read
  for (py::handle lst : data.attr("values")()) {
    py::list l = py::reinterpret_steal<py::list>(steal(PySequence_List(lst.ptr())).release());
    keep.append(l);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i) records.push_back(PyList_GET_ITEM(l.ptr(), i));
  }
  table_cells t;
  t.reset(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) t.read(i, records[i]);
  return frame_of(t);
}

void proxy_init(PyObject* const* a) {
  py::handle self(a[0]);
  // make_proxy sets these same three attributes without calling __init__, so a field added here
  // has to be added there too.
  self.attr(s_columns_field) = label_table();
  self.attr(s_data_field) = profit_table(a[1]);
  self.attr(s_capital_asset) = py::handle(a[2]);
}

// ---- StatisticsMixin.calcu_symbol_profit ---------------------------------

// The proxy for the walk's results.  When _ProfitProxy is still this
// module's class, its table comes from the cells gathered during the walk
// (no second pass over the records); otherwise the class is called.
py::object make_proxy(py::dict& symbols, py::object& capital, table_cells& cells,
                      const std::vector<std::int32_t>& symbol_of_row, std::size_t symbol_count) {
  PyObject* cls = modattr::global(s_ProfitProxy);
  if (!cls) throw py::error_already_set();
  // The comparison is by identity. A replaced class is called normally with the symbol lists and
  // the capital, and builds whatever it needs from them.
  if (cls != g_proxy_class)
    return steal(PyObject_CallFunctionObjArgs(cls, symbols.ptr(), capital.ptr(), nullptr));
  // Table order: symbol after symbol in order of first appearance, each in
  // processing order (a stable counting sort).
  std::vector<std::size_t> start(symbol_count + 1, 0);
  // Counts are stored one slot up so that the running sum gives each symbol's first position. For
  // symbols {0, 1, 0}, start becomes {0, 2, 3} and order becomes {0, 2, 1}: both rows of symbol 0,
  // then the row of symbol 1.
  for (std::int32_t s : symbol_of_row) ++start[static_cast<std::size_t>(s) + 1];
  for (std::size_t k = 1; k <= symbol_count; ++k) start[k] += start[k - 1];
  std::vector<std::size_t> order(symbol_of_row.size());
  for (std::size_t row = 0; row < symbol_of_row.size(); ++row)
    order[start[static_cast<std::size_t>(symbol_of_row[row])]++] = row;
  cells.reorder(order);
  py::handle c(cls);
  // Going through __new__ skips __init__, which would read all the records again to build the
  // table.
  py::object proxy = c.attr("__new__")(c);
  proxy.attr(s_columns_field) = label_table();
  proxy.attr(s_data_field) = frame_of(cells);
  proxy.attr(s_capital_asset) = capital;
  return proxy;
}

py::object calcu_symbol_profit(PyObject* self, PyObject* with_init_position) {
  const int with_init = PyObject_IsTrue(with_init_position);
  if (with_init < 0) throw py::error_already_set();
  py::object logs = steal(PyObject_CallMethodNoArgs(self, s_get_tradelogs));
  // The log is copied into a list that owns its records, so the borrowed pointers used in both
  // loops stay valid even if the host changes its own container.
  py::list records = py::reinterpret_steal<py::list>(steal(PySequence_List(logs.ptr())).release());

  // Everything is read before anything is written: a bad record fails the
  // call with the host's records as they were.
  const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
  std::vector<profit::record_in> in(static_cast<std::size_t>(n));
  py::dict symbols;              // code -> list of its profit records
  std::vector<PyObject*> lists;  // borrowed from symbols, by index
  std::unordered_map<PyObject*, std::int32_t> index_of;
  table_cells cells;  // the table's first seven columns, one row per processed record
  cells.reset(static_cast<std::size_t>(n));
  std::vector<std::int32_t> symbol_of_row;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* r = PyList_GET_ITEM(records.ptr(), i);
    profit::record_in& rec = in[static_cast<std::size_t>(i)];
    // symbol_ty is looked up only when initial positions are to be left out; otherwise a record
    // may lack it.
    if (!with_init) {
      py::object ty = steal(item(r, s_symbol_ty));
      const int init = PyObject_RichCompareBool(ty.ptr(), s_INIT, Py_EQ);
      if (init < 0) throw py::error_already_set();
      if (init) {
        rec.skip = true;
        // A skipped record still passes its trade_value to the walk, but gets no symbol, no table
        // row and no fields written back.
        rec.value = read_num(r, s_trade_value);
        continue;
      }
    }
    rec.value = read_num(r, s_trade_value);
    py::object code = steal(item(r, s_asset_code));
    // The dict's own hashing and equality decide which codes are the same symbol. The first sight
    // of a code creates its list, which also fixes the symbol's place in the table.
    PyObject* list = PyDict_GetItemWithError(symbols.ptr(), code.ptr());
    if (!list) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::list fresh;
      if (PyDict_SetItem(symbols.ptr(), code.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
      list = fresh.ptr();
      // The list's address serves as the key for the symbol's number. It stays unique because
      // symbols holds every list for the whole call.
      index_of[list] = static_cast<std::int32_t>(lists.size());
      lists.push_back(list);
    }
    rec.symbol = index_of[list];
    rec.amount = read_num(r, s_trade_amount);
    rec.commissions = read_num(r, s_commissions);
    py::object cost = steal(item(r, s_cost));
    const int truthy = PyObject_IsTrue(cost.ptr());
    if (truthy < 0) throw py::error_already_set();
    // An empty cost such as None or 0 counts as a whole zero, so it does not by itself turn an
    // integer result into a float. The table cell still shows what the record held.
    rec.cost = truthy ? to_num(cost.ptr(), s_cost) : profit::num{0, true};
    // The size of symbol_of_row is the number of the next table row, so this must run before the
    // push_back. Only the first seven columns are read, as the two profit columns do not exist
    // yet.
    cells.read(symbol_of_row.size(), r, 0, 7);  // while the record is at hand
    symbol_of_row.push_back(rec.symbol);
    // The list holds the record itself, not a copy, so the fields written after the walk show up
    // here as well.
    if (PyList_Append(list, r) < 0) throw py::error_already_set();
  }

  const profit::walk_result out = profit::walk(in, lists.size());
  // i counts all records and row only the processed ones. If the first of three records is
  // skipped, records 1 and 2 fill table rows 0 and 1, matching the numbering of the first loop.
  std::size_t row = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (in[static_cast<std::size_t>(i)].skip) continue;
    PyObject* r = PyList_GET_ITEM(records.ptr(), i);
    const profit::record_out& o = out.rows[static_cast<std::size_t>(i)];
    const std::pair<PyObject*, profit::num> fields[] = {{s_net_position, o.net_position},
                                                        {s_last_value, o.last_value},
                                                        {s_day_profit, o.day_profit},
                                                        {s_total_profit, o.total_profit}};
    for (const auto& [key, value] : fields) {
      py::object v = steal(to_py(value));
      if (PyObject_SetItem(r, key, v.ptr()) < 0) throw py::error_already_set();
      // Comparing pointers is enough because the keys in fields are these very objects. The net
      // position and last value go into the record but have no table column.
      if (key == s_day_profit) cells.put(7, row, v.ptr());  // the record now holds v
      if (key == s_total_profit) cells.put(8, row, v.ptr());
    }
    ++row;
  }
  py::object base = steal(PyObject_GetAttr(self, s_capital_base));
  // The sum is done by Python's own addition, so the type of capital_base is respected. The walk's
  // init_asset is added on top to form the capital that drawdowns are measured against.
  py::object capital = steal(PyNumber_Add(base.ptr(), steal(to_py(out.init_asset)).ptr()));
  return make_proxy(symbols, capital, cells, symbol_of_row, lists.size());
}

py::object summary_frame(py::handle table) {
  py::object pd = py::module_::import("pandas");
  py::list cols;
  for (const char* l : {"时间", "盈亏", "总盈亏"}) cols.append(py::str(l));
  if (py::len(table) == 0) return pd.attr("DataFrame")("columns"_a = cols);
  // Profits of all symbols at the same time are added up, then accumulated in time order. Rows
  // (t1, 10), (t1, -4) and (t2, 5) give sums 6 and 5 and running totals 6 and 11; the table's own
  // per-symbol totals are not used.
  py::object sums = table.attr("groupby")(py::str("时间"), "sort"_a = true)[py::str("盈亏")].attr("sum")();
  py::dict out;
  out[py::str("时间")] = sums.attr("index").attr("values");
  out[py::str("盈亏")] = sums.attr("values");
  out[py::str("总盈亏")] = sums.attr("cumsum")().attr("values");
  return pd.attr("DataFrame")(out, "columns"_a = cols);
}

py::object df_of(py::handle self, PyObject* name) {
  py::object table = self.attr(s_data_field);
  if (!name || name == Py_None) return summary_frame(table);
  // A name that matches no code gives an empty frame, not an error.
  py::object mask = table[py::str("代码")].attr("__eq__")(py::handle(name));
  return table[mask].attr("drop")("columns"_a = py::str("代码"));
}

profit::drawdown_result drawdown_of(py::handle self, py::handle values, std::vector<double>& keep) {
  py::object np = py::module_::import("numpy");
  // asarray accepts a list, an array or a Series alike and converts to float64. The values are
  // then copied into the caller's vector, which loses its former content.
  py::array_t<double, py::array::c_style | py::array::forcecast> xs =
      np.attr("asarray")(values, "dtype"_a = "float64");
  const double capital = py::float_(self.attr(s_capital_asset));
  keep.assign(xs.data(), xs.data() + xs.size());
  return profit::drawdown(keep.data(), keep.size(), capital);
}

py::object max_drawdown(PyObject* const* a) {
  std::vector<double> xs;
  return py::float_(drawdown_of(a[0], a[1], xs).max_drawdown);
}

py::object plot_of(py::handle self, PyObject* name) {
  py::object plt = py::module_::import("matplotlib.pyplot");  // loaded at the first call only
  plt.attr("style").attr("use")("ggplot");
  cjk_fonts::font_scope fonts(py::module_::import("matplotlib"));  // the Chinese labels
  // Both shapes that df_of returns have the time and total-profit columns, so the code below
  // serves a single symbol and the summary alike.
  py::object table = df_of(self, name);
  py::list keep;
  keep.append(py::str("时间"));
  keep.append(py::str("总盈亏"));
  py::object curve = table[keep].attr("set_index")(py::str("时间"));
  py::object times = curve.attr("index");
  py::object values = curve[py::str("总盈亏")];
  py::object np = py::module_::import("numpy");
  // An empty curve has no peak or trough to mark; argmax of an empty array raises ValueError,
  // which ends the call before the drawdown is computed.
  if (py::len(curve) == 0)
    np.attr("argmax")(np.attr("asarray")(values, "dtype"_a = "float64"));  // numpy's own error
  std::vector<double> xs;
  const profit::drawdown_result dd = drawdown_of(self, values, xs);
  py::object mdd = py::float_(dd.max_drawdown);

  py::tuple fig_ax = plt.attr("subplots")();
  py::object ax = fig_ax[1];
  ax.attr("plot")(times, values, "label"_a = py::str("总盈亏"));
  ax.attr("set_title")(py::str("盈亏曲线"));
  ax.attr("legend")();
  ax.attr("set_xlabel")(py::str("最大回撤: {}").attr("format")(mdd));
  py::list mx, my;
  // start and end are positions in the curve. The values are indexed by time, hence iloc, whereas
  // indexing the time index with an int is positional already.
  for (std::size_t i : {dd.end, dd.start}) {
    mx.append(times[py::int_(i)]);
    my.append(values.attr("iloc")[py::int_(i)]);
  }
  // With the line style set to None only the two triangle markers are drawn, without a line
  // joining them.
  ax.attr("plot")(mx, my, "v", "color"_a = "Green", "markersize"_a = 8, "alpha"_a = 0.7,
                  "label"_a = py::str("最大回撤区间"), "linestyle"_a = "None");
  plt.attr("show")();
  return py::none();
}

}  // namespace

ZX_PYMODULE(statistics, m) {
  modattr::bind(m);
  for (auto [slot, text] : {std::pair{&s_get_tradelogs, "get_tradelogs"},
                            {&s_capital_base, "capital_base"},
                            {&s_symbol_ty, "symbol_ty"},
                            {&s_INIT, "INIT"},
                            {&s_asset_code, "asset_code"},
                            {&s_trade_amount, "trade_amount"},
                            {&s_trade_value, "trade_value"},
                            {&s_commissions, "commissions"},
                            {&s_cost, "cost"},
                            {&s_net_position, "net_position"},
                            {&s_last_value, "last_value"},
                            {&s_day_profit, "day_profit"},
                            {&s_total_profit, "total_profit"},
                            {&s_ProfitProxy, "_ProfitProxy"},
                            {&s_columns_field, "_columns"},
                            {&s_data_field, "_data"},
                            {&s_capital_asset, "capital_asset"}})
    *slot = modattr::intern(text);
  for (int k = 0; k < kColumns; ++k) g_keys[k] = modattr::intern(kKeys[k]);
  py::module_::import("numpy");
  // Loading numpy and pybind11's table of its C functions now makes a problem with numpy surface
  // at import, not in the middle of a calculation.
  py::detail::npy_api::get();

  pyclass::class_builder mixin("StatisticsMixin", kModule);
  mixin.doc(kMixinDoc);
  mixin.method("calcu_symbol_profit", {"self", fastarg::opt("with_init_position", py::bool_(true))},
               [](PyObject* const* a) { return calcu_symbol_profit(a[0], a[1]); });
  mixin.docs({{"calcu_symbol_profit",
               "按交易日志逐个标的计算盈亏：净持仓回到 0 时记一次盈亏；with_init_position 为真时计入\n"
               "开始时的持仓记录。返回的结果可用 df(name) 列表、plot(name) 画图。"}});
  m.attr("StatisticsMixin") = mixin.build();

  pyclass::class_builder proxy("_ProfitProxy", kModule);
  proxy.method("__init__", {"self", "data", "capital_asset"}, [](PyObject* const* a) { proxy_init(a); });
  proxy.method("df", {"self", fastarg::opt("name", py::none())},
               [](PyObject* const* a) { return df_of(a[0], a[1]); });
  proxy.method("_calcu_max_drawdown", {"self", "df_cum"}, [](PyObject* const* a) { return max_drawdown(a); });
  proxy.method("plot", {"self", fastarg::opt("name", py::none())},
               [](PyObject* const* a) { return plot_of(a[0], a[1]); });
  py::object proxy_class = proxy.build();
  // The extra reference is never released, so the class stays alive even if the module attribute
  // is replaced, and make_proxy's identity test cannot match another object at a reused address.
  g_proxy_class = proxy_class.inc_ref().ptr();
  m.attr("_ProfitProxy") = proxy_class;
  m.doc() = "实盘交易日志的统计：StatisticsMixin.calcu_symbol_profit 计算每个标的的盈亏与回撤。";
}
