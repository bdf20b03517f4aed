// Read answers to result rows and frames: the cells of src/core/live become
// Python values (times boxed in one go), each live row passes through the
// completion function, and the rows become the live data frame.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/errors.hpp"
#include "common/frame_blocks.hpp"
#include "common/pyvalue.hpp"
#include "common/records_frame.hpp"
#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

namespace {

// Timestamps for every time cell of the answer, in cell order, boxed by
// pandas in one call.
std::vector<py::object> box_times(const live::answer& a) {
  std::vector<std::int64_t> ns;
  for (const live::bar& b : a.bars)
    for (const live::cell& c : b.cells)
      if (c.kind == live::cell_kind::time) ns.push_back(c.ns);
  std::vector<py::object> out;
  if (ns.empty()) return out;
  py::array_t<std::int64_t> raw(static_cast<py::ssize_t>(ns.size()));
  std::memcpy(raw.mutable_data(), ns.data(), ns.size() * sizeof(std::int64_t));
  py::object boxed =
      global("pd").attr("arrays").attr("DatetimeArray")(raw.attr("view")("M8[ns]")).attr("astype")("O");
  py::array objects = boxed;
  auto* items = static_cast<PyObject**>(objects.mutable_data());
  out.reserve(ns.size());
  for (std::size_t i = 0; i < ns.size(); ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
  return out;
}

// A value left to Python's own readers; an ordinary error gives None.
py::object read_later(const live::cell& c, bool is_time, later_reading reading) {
  try {
    py::object text = py::str(c.text);
    if (c.text_is_json) text = py::str(global("json").attr("loads")(text));
    if (!is_time) return py::float_(text);
    py::object pd = global("pd");
    switch (reading) {
      case later_reading::decimal_minute:
        return convert_dt(py::int_(text), false);
      case later_reading::by_length:
        if (py::len(text) == 8)
          return pd.attr("Timestamp")(
              py::module_::import("datetime").attr("datetime").attr("strptime")(text, "%Y%m%d"));
        return convert_dt(py::int_(text), false);
      case later_reading::general:
      case later_reading::json_general:
        return pd.attr("Timestamp")(text);
    }
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  return py::none();
}

py::object code_object(const live::code_value& c) {
  switch (c.kind) {
    case live::code_value::text:
      return py::str(c.value);
    case live::code_value::json:
      return global("json").attr("loads")(py::str(c.value));
    case live::code_value::none:
      break;
  }
  return py::none();
}

// The frame's labels: "ticker", then the names of the fields in `order`;
// nullopt where pandas would label otherwise (a name that is no exact text,
// or one that repeats).
std::optional<py::list> labels_of(const py::list& field_names, const std::vector<std::size_t>& order) {
  const names_t& n = names();
  py::dict seen;
  seen[py::handle(n.ticker)] = py::none();
  py::list labels;
  labels.append(py::handle(n.ticker));
  for (std::size_t field : order) {
    py::handle name = field_names[field];
    if (!PyUnicode_CheckExact(name.ptr()) || seen.contains(name)) return std::nullopt;
    seen[name] = py::none();
    labels.append(name);
  }
  return labels;
}

// The frame of a ticker column and columns of floats and times: `is_time`
// tells, for each column after the ticker, which block holds it; `fill`
// writes the float block (columns x rows) and the time block.
template <class Fill>
py::object assemble(const py::list& labels, const std::vector<bool>& is_time, std::size_t rows,
                    const std::vector<py::object>& codes, const std::vector<std::size_t>& code_of_row, Fill fill) {
  std::vector<std::int64_t> float_cols, time_cols;
  std::vector<std::size_t> slot(is_time.size());
  for (std::size_t j = 0; j < is_time.size(); ++j) {
    auto& cols = is_time[j] ? time_cols : float_cols;
    slot[j] = cols.size();
    cols.push_back(static_cast<std::int64_t>(j + 1));
  }
  const auto shape = [&](std::size_t k) {
    return std::vector<py::ssize_t>{static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(rows)};
  };
  py::array floats(py::dtype("float64"), shape(float_cols.size()));
  py::array times(py::dtype("datetime64[ns]"), shape(time_cols.size()));
  py::array tickers(py::dtype("O"), shape(1));
  auto* ov = static_cast<PyObject**>(tickers.mutable_data());
  for (std::size_t r = 0; r < rows; ++r) {
    PyObject* code = codes[code_of_row.empty() ? 0 : code_of_row[r]].ptr();
    Py_INCREF(code);
    Py_XDECREF(ov[r]);
    ov[r] = code;
  }
  fill(static_cast<double*>(floats.mutable_data()), static_cast<std::int64_t*>(times.mutable_data()), slot);
  py::list blocks;
  blocks.append(frame_blocks::make_block(tickers, {0}));
  if (!float_cols.empty()) blocks.append(frame_blocks::make_block(floats, float_cols));
  if (!time_cols.empty()) blocks.append(frame_blocks::make_block(times, time_cols));
  // The labels are texts: an object Index made from an object array skips
  // pandas' inference of what they are.
  py::array label_array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(py::len(labels))});
  auto* lv = static_cast<PyObject**>(label_array.mutable_data());
  for (std::size_t j = 0; j < py::len(labels); ++j) {
    PyObject* label = labels[j].ptr();
    Py_INCREF(label);
    Py_XDECREF(lv[j]);
    lv[j] = label;
  }
  py::object pd = global("pd");
  py::object columns = pd.attr("Index")(label_array, py::arg("dtype") = py::str("object"), py::arg("copy") = false);
  return frame_blocks::frame(blocks, columns, pd.attr("RangeIndex")(rows));
}

// Without completion the frame comes straight from the cells: the frame
// pandas makes of the rows, without a Python value per cell.  Answers it
// cannot take so (codes that are no text, values left to Python, columns of
// unreadable values only, names that repeat) go the way of the rows.
std::optional<py::object> direct_frame(const live::answer& a, const py::list& field_names) {
  const std::size_t rows = a.bars.size();
  for (const live::code_value& c : a.codes)
    if (c.kind != live::code_value::text) return std::nullopt;
  // Field positions in order of first appearance, and what each holds.
  std::vector<std::size_t> order;
  std::vector<int> column_of(py::len(field_names), -1);
  std::vector<bool> is_time, has_value;
  for (const live::bar& b : a.bars) {
    for (const live::cell& c : b.cells) {
      if (c.kind == live::cell_kind::later) return std::nullopt;
      if (column_of[c.field] < 0) {
        column_of[c.field] = static_cast<int>(order.size());
        order.push_back(c.field);
        is_time.push_back(c.is_time);
        has_value.push_back(false);
      }
      if (c.kind != live::cell_kind::none) has_value[static_cast<std::size_t>(column_of[c.field])] = true;
    }
  }
  for (bool v : has_value)
    if (!v) return std::nullopt;
  std::optional<py::list> labels = labels_of(field_names, order);
  if (!labels) return std::nullopt;

  std::vector<py::object> codes;
  std::vector<std::size_t> code_of_row;
  for (const live::code_value& c : a.codes) codes.push_back(py::str(c.value));
  for (const live::bar& b : a.bars) code_of_row.push_back(b.code);
  return assemble(*labels, is_time, rows, codes, code_of_row,
                  [&](double* fv, std::int64_t* tv, const std::vector<std::size_t>& slot) {
                    std::size_t floats = 0, times = 0;
                    for (bool t : is_time) ++(t ? times : floats);
                    std::fill(fv, fv + floats * rows, std::numeric_limits<double>::quiet_NaN());
                    std::fill(tv, tv + times * rows, std::numeric_limits<std::int64_t>::min());
                    for (std::size_t r = 0; r < rows; ++r) {
                      for (const live::cell& c : a.bars[r].cells) {
                        const std::size_t j = static_cast<std::size_t>(column_of[c.field]);
                        if (is_time[j]) {
                          tv[slot[j] * rows + r] =
                              c.kind == live::cell_kind::time ? c.ns : std::numeric_limits<std::int64_t>::min();
                        } else {
                          fv[slot[j] * rows + r] = c.kind == live::cell_kind::number
                                                       ? c.number
                                                       : std::numeric_limits<double>::quiet_NaN();
                        }
                      }
                    }
                  });
}

// The field names of a request's table, checked against the positions an
// answer uses (a position past the names fails, as indexing does).
py::list field_names_for(py::handle fields) {
  return py::reinterpret_borrow<py::list>(py::list(py::reinterpret_borrow<py::object>(fields)));
}

}  // namespace

std::vector<std::string> id_list(py::handle fields_id) {
  std::vector<std::string> ids;
  for (py::handle id : py::iter(fields_id)) {
    std::vector<py::object> keep;
    if (PyUnicode_Check(id.ptr()))
      ids.emplace_back(pyvalue::ordered_utf8(id, keep));  // a lone surrogate matches no attribute
    else
      ids.emplace_back(1, '\0');  // never an attribute value
  }
  return ids;
}

py::object rows_frame(const live::answer& a, py::handle fields, later_reading reading, py::handle data_fix_fn,
                      completion how) {
  const names_t& n = names();
  // The name of every field position the answer uses, as the request's table
  // gives it (a position past the names fails the answer, as indexing does).
  py::list field_names = field_names_for(fields);
  const std::size_t count = py::len(field_names);
  for (const live::bar& b : a.bars)
    for (const live::cell& c : b.cells)
      if (c.field >= count) throw py::index_error("list index out of range");

  if (how == completion::none && !a.bars.empty() && a.failure.empty())
    if (auto frame = direct_frame(a, field_names)) return *frame;

  std::vector<py::object> codes;
  for (const live::code_value& c : a.codes) codes.push_back(code_object(c));
  const std::vector<py::object> times = box_times(a);
  py::object nat = global("pd").attr("NaT");

  py::list results;
  py::object previous = py::dict();
  std::size_t next_time = 0;
  for (const live::bar& b : a.bars) {
    py::dict row;
    if (PyDict_SetItem(row.ptr(), n.ticker, codes[b.code].ptr()) < 0) throw py::error_already_set();
    for (const live::cell& c : b.cells) {
      py::object value;
      switch (c.kind) {
        case live::cell_kind::none:
          value = py::none();
          break;
        case live::cell_kind::number:
          value = py::float_(c.number);
          break;
        case live::cell_kind::time:
          value = times[next_time++];
          break;
        case live::cell_kind::nat:
          value = nat;
          break;
        case live::cell_kind::later:
          value = read_later(c, c.is_time, reading);
          break;
      }
      if (PyDict_SetItem(row.ptr(), field_names[c.field].ptr(), value.ptr()) < 0)
        throw py::error_already_set();
    }
    if (how == completion::none) {
      results.append(row);
      continue;
    }
    try {
      py::object result;
      if (how == completion::with_previous) {
        PyObject* args[] = {nullptr, row.ptr(), previous.ptr()};
        result = steal(PyObject_Vectorcall(data_fix_fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           n.kw_last_symbol_dict));
      } else {
        PyObject* args[] = {nullptr, row.ptr()};
        result = steal(
            PyObject_Vectorcall(data_fix_fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      }
      results.append(result);
      previous = result;
    } catch (py::error_already_set& e) {
      // A row the completion function rejects is dropped silently.
      if (!ordinary(e)) throw;
    }
  }
  if (!a.failure.empty()) {
    PyErr_SetString(PyExc_ValueError, a.failure.c_str());
    throw py::error_already_set();
  }
  return records_frame::frame_from_rows(results);
}

std::optional<py::object> columns_frame(const live::answer_columns& a, py::handle fields) {
  if (a.rows == 0) return std::nullopt;  // the empty frame of no rows
  py::list field_names = field_names_for(fields);
  const std::size_t count = py::len(field_names);
  std::vector<std::size_t> order;
  std::vector<bool> is_time;
  for (const live::answer_columns::column& c : a.columns) {
    if (c.field >= count || !c.has_value) return std::nullopt;
    order.push_back(c.field);
    is_time.push_back(c.is_time);
  }
  std::optional<py::list> labels = labels_of(field_names, order);
  if (!labels) return std::nullopt;
  const std::vector<py::object> codes{py::str(a.code)};
  return assemble(*labels, is_time, a.rows, codes, {},
                  [&](double* fv, std::int64_t* tv, const std::vector<std::size_t>& slot) {
                    for (std::size_t j = 0; j < a.columns.size(); ++j) {
                      const live::answer_columns::column& c = a.columns[j];
                      if (c.is_time)
                        std::copy(c.ns.begin(), c.ns.end(), tv + slot[j] * a.rows);
                      else
                        std::copy(c.numbers.begin(), c.numbers.end(), fv + slot[j] * a.rows);
                    }
                  });
}

py::object read_xml_answer(py::handle answer, py::handle fields, py::handle fields_id, int reading,
                           py::handle data_fix_fn) {
  Py_buffer view;
  if (!PyObject_CheckBuffer(answer.ptr()) || PyObject_GetBuffer(answer.ptr(), &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    errors::raise(PyExc_TypeError,
                  std::string("行情应答应为 bytes 类型, 收到的是 ") + Py_TYPE(answer.ptr())->tp_name);
  }
  // GB2312 leaves ASCII as it is: only an answer with other bytes needs the
  // codec (and its UTF-8 form for the reader).
  const auto* bytes = static_cast<const unsigned char*>(view.buf);
  bool ascii = true;
  Py_ssize_t i = 0;
  for (; i + 8 <= view.len && ascii; i += 8) {  // eight bytes at a time
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    ascii = (w & 0x8080808080808080ULL) == 0;
  }
  for (; i < view.len && ascii; ++i) ascii = bytes[i] < 0x80;
  py::object text;
  const char* utf8 = static_cast<const char*>(view.buf);
  Py_ssize_t size = view.len;
  if (!ascii) {
    text = py::reinterpret_steal<py::object>(PyUnicode_Decode(utf8, size, "gb2312", "strict"));
    if (!text) {
      PyBuffer_Release(&view);
      throw py::error_already_set();
    }
    utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
      PyBuffer_Release(&view);
      throw py::error_already_set();
    }
  }

  const auto how = static_cast<live::xml_time>(reading);
  live::answer a;
  try {
    a = live::read_quote_xml({utf8, static_cast<std::size_t>(size)}, id_list(fields_id), how);
  } catch (const live::answer_error& e) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, e.what());
    throw py::error_already_set();
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  const later_reading later = how == live::xml_time::minute    ? later_reading::decimal_minute
                              : how == live::xml_time::general ? later_reading::general
                                                               : later_reading::by_length;
  const bool complete = truthy(data_fix_fn);
  return rows_frame(a, fields, later, data_fix_fn, complete ? completion::with_previous : completion::none);
}

}  // namespace zx::live_feed
