/*
 * Turns a list of dicts into a DataFrame by regrouping the cells into columns, sorting the columns
 * by kind and writing one two-dimensional block for each kind present. The first pass collects
 * borrowed cell pointers, classify then picks a kind from the cell types, and the fill steps rely
 * on that choice to read cells without checking their types again. Blocks carry the positions of
 * their columns, so grouping by kind does not disturb the column order. Until the frame is
 * assembled the input list is left untouched, so handing it to pandas remains possible.
 */
#include "common/records_frame.hpp"

#include <datetime.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/frame_blocks.hpp"

namespace zx::records_frame {

namespace {

// The value other has no block of its own: a single such column sends the whole list to pandas.
enum class kind { floats, times, ints, bools, texts, nones, other };

struct pandas_names {
  py::object pd, timestamp, nat, index, range_index, frame;
  PyObject* value;  // interned "value"
};

const pandas_names& names() {
  // Allocated once and not freed, so no static destructor drops Python references after the
  // interpreter has ended.
  static const pandas_names* n = [] {
    PyDateTime_IMPORT;
    py::module_ pd = py::module_::import("pandas");
    auto* p = new pandas_names{pd,
                               pd.attr("Timestamp"),
                               pd.attr("NaT"),
                               pd.attr("Index"),
                               pd.attr("RangeIndex"),
                               pd.attr("DataFrame"),
                               PyUnicode_InternFromString("value")};
    return p;
  }();
  return *n;
}

// The column's kind; nullptr cells are missing keys.
kind classify(const std::vector<PyObject*>& cells, const pandas_names& pn) {
  bool any_float = false, any_time = false, any_text = false, any_gap = false, any_missing = false,
       any_value = false;
  bool all_int = true, all_bool = true, all_float = true, all_time = true, all_text = true;
  for (PyObject* v : cells) {
    if (!v || v == Py_None) {
      any_gap = true;
      any_missing |= !v;
      // int64 and bool have no missing value, while the remaining kinds can express a gap. So
      // [1.0, None] is still floats, but [1, None] becomes other.
      all_int = all_bool = false;
      continue;
    }
    any_value = true;
    const bool f = PyFloat_Check(v);  // numpy.float64 is one too
    // The exact type test comes first because it makes the cast to the datetime layout valid. NaT
    // is a single object, so identity is enough to recognize it.
    const bool t = (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(pn.timestamp.ptr()) &&
                    !reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo) ||
                   v == pn.nat.ptr();
    any_float |= f;
    any_time |= t;
    all_float &= f;
    all_time &= t;
    // bool is a subclass of int, so the exact check keeps it out: [True, 1] is neither all ints
    // nor all bools and becomes other.
    all_int &= PyLong_CheckExact(v) != 0;
    all_bool &= PyBool_Check(v) != 0;
    const bool s = PyUnicode_CheckExact(v);
    any_text |= s;
    all_text &= s;
  }
  // Nothing but None: pandas keeps the Nones, unless a row lacks the key,
  // which makes the column NaN.
  if (!any_value) return any_missing ? kind::floats : kind::nones;
  if (all_float && any_float) return kind::floats;
  if (all_time && any_time) return kind::times;
  if (all_text && any_text) return kind::texts;
  if (!any_gap && all_int && !cells.empty()) return kind::ints;
  if (!any_gap && all_bool && !cells.empty()) return kind::bools;
  return kind::other;
}

py::array block_of(const char* dtype, std::size_t ncols, std::size_t nrows) {
  // Each frame column is one contiguous run of the row-major array. With 3 rows, the block's
  // second column starts at element 3.
  return py::array(py::dtype(dtype), {static_cast<py::ssize_t>(ncols), static_cast<py::ssize_t>(nrows)});
}

}  // namespace

py::object frame_from_rows(py::handle rows) {
  const pandas_names& pn = names();
  if (!PyList_Check(rows.ptr())) return pn.frame(rows);
  const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
  if (n == 0) return pn.frame();

  // Columns in order of first appearance; cells borrowed from the rows.
  py::dict position;
  py::list labels;
  std::vector<std::vector<PyObject*>> columns;
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
    // PyDict_Next reads the dict's storage directly and would miss what a subclass overrides, so
    // only exact dicts are walked.
    if (!PyDict_CheckExact(row)) return pn.frame(rows);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(row, &pos, &key, &value)) {
      // Gives a borrowed reference, or null both for a new key and for a failed hash or
      // comparison, which the error check tells apart. Keys that Python holds equal, such as 1 and
      // 1.0, share a column under the first label.
      PyObject* at = PyDict_GetItemWithError(position.ptr(), key);
      std::size_t c;
      if (at) {
        c = PyLong_AsSize_t(at);
      } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        c = columns.size();
        position[py::handle(key)] = py::int_(c);
        labels.append(py::handle(key));
        // Starting with n nulls marks the key as missing in rows that lack it, earlier ones
        // included. Rows {a: 1} and {b: 2} give a = [1, null] and b = [null, 2].
        columns.emplace_back(static_cast<std::size_t>(n), nullptr);
      }
      columns[c][static_cast<std::size_t>(r)] = value;
    }
  }

  std::vector<kind> kinds;
  for (const auto& col : columns) {
    kinds.push_back(classify(col, pn));
    if (kinds.back() == kind::other) return pn.frame(rows);
  }

  py::list blocks;
  const auto rows_n = static_cast<std::size_t>(n);
  auto fill = [&](kind k, const char* dtype, auto&& put) {
    // Maps block rows to frame columns. For kinds floats, texts, floats the float block gets [0,
    // 2], and with 4 rows frame column 2 is written from element 4.
    std::vector<std::int64_t> placement;
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (kinds[c] == k) placement.push_back(static_cast<std::int64_t>(c));
    if (placement.empty()) return;
    py::array block = block_of(dtype, placement.size(), rows_n);
    for (std::size_t j = 0; j < placement.size(); ++j)
      put(columns[static_cast<std::size_t>(placement[j])], block, j * rows_n);
    blocks.append(frame_blocks::make_block(block, placement));
  };
  fill(kind::floats, "float64", [](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<double*>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i)
      out[i] = (!col[i] || col[i] == Py_None) ? std::numeric_limits<double>::quiet_NaN()
                                              : PyFloat_AS_DOUBLE(col[i]);
  });
  fill(kind::times, "datetime64[ns]", [&](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<std::int64_t*>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i) {
      PyObject* v = col[i];
      if (!v || v == Py_None || v == pn.nat.ptr()) {
        // The smallest int64 is how datetime64 stores NaT.
        out[i] = std::numeric_limits<std::int64_t>::min();
        continue;
      }
      py::object ns = py::reinterpret_steal<py::object>(PyObject_GetAttr(v, pn.value));
      if (!ns) throw py::error_already_set();
      out[i] = ns.cast<std::int64_t>();
    }
  });
  bool overflow = false;
  fill(kind::ints, "int64", [&](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<std::int64_t*>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i) {
      int over = 0;
      // A number beyond 64 bits, such as 2**63, sets over without raising a Python error. The loop
      // may finish, since the block is then discarded with the rest.
      out[i] = PyLong_AsLongLongAndOverflow(col[i], &over);
      if (over) overflow = true;
    }
  });
  if (overflow) return pn.frame(rows);  // pandas picks uint64 or object there
  fill(kind::bools, "bool", [](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<bool*>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i) out[i] = col[i] == Py_True;
  });
  fill(kind::nones, "object", [](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<PyObject**>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i) {
      Py_INCREF(Py_None);
      // An object array owns a reference in each slot. A slot of the new array may still be null,
      // hence the X form.
      Py_XDECREF(out[i]);
      out[i] = Py_None;
    }
  });
  // Kept apart from the column of Nones because a missing key differs from None here: "x", None
  // and a lacking key become "x", None and NaN.
  fill(kind::texts, "object", [](const std::vector<PyObject*>& col, py::array& b, std::size_t off) {
    auto* out = static_cast<PyObject**>(b.mutable_data()) + off;
    for (std::size_t i = 0; i < col.size(); ++i) {
      PyObject* v = col[i] ? col[i] : PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
      // The cell is borrowed and needs a reference for the slot, while the new NaN already brings
      // its own.
      if (col[i]) Py_INCREF(v);
      Py_XDECREF(out[i]);
      out[i] = v;
    }
  });
  return frame_blocks::frame(blocks, pn.index(labels), pn.range_index(n));
}

}  // namespace zx::records_frame
