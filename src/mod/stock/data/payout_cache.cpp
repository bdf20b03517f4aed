// The corporate-action cache: whole remote tables read through the side
// data vault, kept in one TTLCache, and the look-ups built on them (ex-date
// records, code combinations, the price-adjustment matrix).  The matrix is
// joined in src/core; this file converts frames to buffers and back.
#include <datetime.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/ndspan.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "common/pyvalue.hpp"
#include "common/with_block.hpp"
#include "core/payout/codes.hpp"
#include "core/payout/matrix.hpp"
#include "core/payout/seconds.hpp"
#include "core/time/civil.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Serves corporate-action data from whole tables, each loaded on a cache miss and kept for a
// limited time. One path turns query rows into a dictionary of records keyed by code and date; the
// other caches the raw frames, joins six of them into one matrix and cuts a symbol's rows for a
// date range out of it. Both share one cache and one lock per instance. The lock covers single
// cache accesses and not the loading, so two threads that miss together may both load, and the
// later store stays.
constexpr double entry_life = 10800;  // seconds

// ---- the cache and its lock ----------------------------------------------

// Look-ups take the lock too: a TTLCache look-up reorders its entries, and
// an unguarded one could meet a store of another thread.
template <typename F>
auto with_lock(py::handle self, F&& f) {
  // The lock is a plain threading.Lock, which is not reentrant: f must not call cached or store on
  // the same object, or it would wait for itself. f must also return a value, since the result is
  // held while the lock is released.
  py::object lock = self.attr("_clock");
  lock.attr("acquire")();
  try {
    auto r = f();
    lock.attr("release")();
    return r;
  } catch (...) {
    // The Python error travels inside the C++ exception here, so release can be called before it
    // is thrown on.
    lock.attr("release")();
    throw;
  }
}

// The cached value, or nothing when the key is not cached (the cache's
// KeyError, and only that, means a miss).
std::optional<py::object> cached(py::handle self, py::handle key) {
  py::object carrays = self.attr("_carrays");
  try {
    return with_lock(self, [&] { return std::optional<py::object>(carrays[key]); });
  } catch (py::error_already_set& e) {
    // An expired TTLCache entry raises the same KeyError, so expiry needs no test of its own and
    // simply leads to a new load.
    if (errors::is(e, PyExc_KeyError)) return std::nullopt;
    throw;
  }
}

py::object store(py::handle self, py::handle key, py::handle value) {
  // The Python method takes the lock itself and returns the value, so loaders can store and return
  // in one step. The object handed out is the cached one, not a copy: changing it in place changes
  // what later callers see.
  return self.attr("_set_carrays")(key, value);
}

// ---- reading through the vault --------------------------------------------

// with SideHDFVault() as vault: result = then(vault.read(sql))
template <typename F>
py::object read_vault(py::handle sql, F&& then) {
  py::object manager = modattr::get("SideHDFVault")();
  // `then` runs while the vault is still open, so anything it draws from the frame is finished
  // before the exit.
  auto result =
      with_block::run(manager, [&](py::object vault) -> py::object { return then(vault.attr("read")(sql)); });
  // A vault whose __exit__ swallowed the error of its read leaves no result:
  // the Python form would then meet its result variable unbound.
  if (!result) errors::raise(PyExc_UnboundLocalError, "侧数据库的 __exit__ 吞掉了读取时的错误, 没有读到数据");
  return std::move(*result);
}

py::object read_vault(py::handle sql) {
  return read_vault(sql, [](py::object frame) { return frame; });
}

py::object format(const char* pattern, py::handle a) { return py::str(pattern).attr("format")(a); }

// ---- raw tables -------------------------------------------------------------

py::object get_adjust_data(py::object self, py::object data_table) {
  // The prefix keeps frames apart from the dictionaries in the same cache: "pd_splits" holds the
  // frame of splits, plain "splits" the dictionary made by get_adjust_dict.
  py::object key = format("pd_{0}", data_table);
  if (auto hit = cached(self, key)) return *hit;
  py::object frame = read_vault(format("select * from {0} ORDER BY ex_date ASC", data_table));
  py::object int64 = modattr::get("np").attr("int64");
  // Cast before storing, so that a cache hit also yields whole numbers; get_pre_data hands this
  // column on as int64.
  frame[py::str("ex_date")] = frame[py::str("ex_date")].attr("astype")(int64);
  return store(self, key, frame);
}

py::object get_combination_data(py::object self) {
  py::object key = format("pd_{0}", py::str("stock_combination"));
  if (auto hit = cached(self, key)) return *hit;
  py::object frame = read_vault(format("select * from {0} ORDER BY date ASC", py::str("stock_combination")));
  py::object pd = modattr::get("pd");
  py::object int64 = modattr::get("np").attr("int64");
  // Dates become integers so that get_combination_with_date can compare them with a Timestamp's
  // integer value.
  frame[py::str("date")] = pd.attr("to_datetime")(frame[py::str("date")]).attr("astype")(int64);
  return store(self, key, frame);
}

py::object get_combination_with_date(py::object self, py::object dt) {
  py::object table = self.attr("_get_combination_data")();
  // The match is exact: a dt of 2024-03-05 00:00 has the value 1709596800000000000, and the same
  // day at 09:30 would not find rows stored under midnight.
  py::object on_date = table[py::str("date")].attr("__eq__")(dt.attr("value"));
  py::object rows = table[on_date];
  py::list columns;
  for (const char* c : {"symbol_src", "symbol_dst", "ratio"}) columns.append(c);
  return rows[columns];
}

// ---- ex-date dictionaries ----------------------------------------------------

struct conversions {
  // Held as members so that the objects are fetched once per table and not once per row.
  py::object one_e9 = py::float_(1e9);
  py::object nat = modattr::get("pd").attr("NaT");
  py::object timestamp = modattr::get("pd").attr("Timestamp");

  // D(v): v / 1e9 as seconds, cut to the calendar date (NaN: NaT).
  py::object seconds_date(py::handle v) const {
    // Python's own division accepts ints, floats and NumPy scalars alike. For example
    // 1709596800000000000 / 1e9 gives 1709596800.0 seconds, which is 2024-03-05. A None fails here
    // with a TypeError.
    py::object secs = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(v.ptr(), one_e9.ptr()));
    if (!secs) throw py::error_already_set();
    if (PyFloat_Check(secs.ptr())) {
      const double s = PyFloat_AS_DOUBLE(secs.ptr());
      if (std::isnan(s)) return nat;
      if (auto ns = payout::seconds_to_ns(s)) return pytime::to_date(*ns);
    }
    // beyond the fast range: pandas decides (and refuses what it cannot hold)
    py::object ts = timestamp(secs, py::arg("unit") = "s");
    return ts.attr("date")();
  }
  // T(v): the Timestamp constructor's reading of v, cut to its date.
  py::object stamp_date(py::handle v) const { return timestamp(v).attr("date")(); }
  // F(v)
  static py::object real(py::handle v) {
    const double x = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a valid result and the error signal, so the error state decides; a real -1.0
    // passes.
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(x);
  }
};

py::dict build_adjust_dict(py::object values, py::object name_tuple) {
  // The rows as one array of objects, whatever the frame handed back (its
  // pointers are read directly below).
  py::array rows = modattr::get("np").attr("asarray")(values, py::str("O"));
  if (rows.ndim() != 2) errors::raise(PyExc_ValueError, "查询结果的数据不是二维表");
  const conversions c;
  py::dict out;
  const py::ssize_t n = rows.shape(0), width = rows.shape(1);
  const auto* base = static_cast<const char*>(rows.data());
  // Strides are in bytes and need not describe a packed row-major array. In a packed one with 4
  // columns of 8-byte pointers, rs is 32 and cs is 8, so at(2, 3) reads at offset 88.
  const py::ssize_t rs = rows.strides(0), cs = rows.strides(1);
  // Returns borrowed handles that stay valid while `rows` holds the objects. Just the column is
  // checked, because the loop below bounds the row.
  auto at = [&](py::ssize_t i, py::ssize_t j) -> py::handle {
    if (j >= width)
      errors::raise(PyExc_IndexError, "index " + std::to_string(j) +
                                          " is out of bounds for axis 0 with size " + std::to_string(width));
    return *reinterpret_cast<PyObject* const*>(base + i * rs + j * cs);
  };
  for (py::ssize_t i = 0; i < n; ++i) {
    py::handle code = at(i, 0);
    py::object record, when;
    // The column count picks the record's form: symbol, ex_date and one field make 3, five fields
    // make 7. Any other width takes the last branch, which reads four columns and raises
    // IndexError if there are fewer.
    if (width == 3) {
      record = name_tuple(code, conversions::real(at(i, 2)));
      when = c.seconds_date(at(i, 1));
    } else if (width == 7) {
      py::handle first = at(i, 2);
      // Stands in column 2 for a missing date in columns 3, 5 and 6. Only None counts as missing;
      // a NaT is passed on as it is.
      auto or_first = [&](py::ssize_t j) { return at(i, j).is_none() ? first : at(i, j); };
      record = name_tuple(code, c.stamp_date(at(i, 1)), c.stamp_date(first), c.stamp_date(or_first(3)),
                          conversions::real(at(i, 4)), c.stamp_date(or_first(5)), c.stamp_date(or_first(6)));
      when = c.stamp_date(at(i, 1));
    } else {
      // The query gives symbol, ex_date, value, pay_date, while the record wants ex_date last,
      // hence the changed order.
      py::object amount = conversions::real(at(i, 2));
      py::object pay = c.seconds_date(at(i, 3));
      py::object ex = c.seconds_date(at(i, 1));
      record = name_tuple(code, amount, pay, ex);
      when = ex;
    }
    out[py::make_tuple(code, when)] = record;  // a later row of a key replaces an earlier one
  }
  return out;
}

py::object get_adjust_dict(py::object self, py::object data_table, py::object fields, py::object name_tuple) {
  // The key is the table name alone, without fields or name_tuple. A table must therefore be asked
  // for with the same fields and record type each time, since a hit returns whatever the first
  // call built.
  if (auto hit = cached(self, data_table)) return *hit;
  py::object query =
      py::str("select symbol, ex_date, {0} from {1} where ex_date IS NOT NULL ORDER BY ex_date ASC")
          .attr("format")(fields, data_table);
  // the vault is left before any row is converted
  py::object values = read_vault(query, [](py::object frame) { return frame.attr("values"); });
  py::dict table = build_adjust_dict(values, name_tuple);
  return store(self, data_table, table);
}

py::object ex_date_lookup(py::object self, const char* table, const char* fields, const char* record,
                          py::object symbol, py::object dt) {
  // Kept outside the try, so a failed load reaches the caller and does not look like a day without
  // a record.
  py::object d = self.attr("_get_adjust_dict")(table, fields, modattr::get(record));
  try {
    // The keys hold plain dates, and a Python datetime does not equal a date even at midnight, so
    // dt should be a date.
    return d[py::make_tuple(symbol, dt)];
  } catch (py::error_already_set& e) {
    if (errors::is(e, PyExc_Exception)) return py::none();  // absent, or not hashable
    throw;
  }
}

// ---- the price-adjustment matrix -------------------------------------------

struct source_layout {
  const char* table;
  // Makes get_pre_data insist that the column exists; its values do not enter the matrix.
  bool has_pay_date;
  std::vector<std::pair<const char*, int>> columns;  // value column -> matrix column
};

const std::vector<source_layout>& sources() {
  // The order of this list is the order in which the tables' code columns are joined and later
  // split again. Matrix columns 1 to 8 are assigned here; column 0 is left for the ex-date.
  static const std::vector<source_layout> s{
      {"splits", false, {{"split_ratio", 3}}},
      {"dividends", true, {{"amount", 1}}},
      {"stock_dividends", true, {{"dividend_ratio", 2}}},
      {"allotment", false, {{"allotment_price", 4}, {"allotment_num", 5}}},
      {"consideration", false, {{"consideration_cash", 6}, {"consideration_num", 7}}},
      {"share_split", false, {{"share_split_num", 8}}},
  };
  return s;
}

// Zero rows but the full width, so a caller can still select columns from an empty answer.
py::array empty_rows() { return py::array_t<double>(std::vector<py::ssize_t>{0, payout::matrix_columns}); }

struct code_numbers {
  // One number per row, running through the tables in turn, each an index into uniques. Codes B,
  // A, B give 1, 0, 1 with uniques A, B.
  std::vector<std::int64_t> codes;
  py::list uniques;  // the code objects, in code order
};

// Code objects to ordered integers.  Texts are numbered in src/core straight
// from the str objects' UTF-8 (no Python call per row); anything else in the
// column (numbers, odd missing markers) goes to pandas' factorize.
code_numbers number_codes(const std::vector<py::array>& columns) {
  std::size_t total = 0;
  for (const auto& c : columns) total += static_cast<std::size_t>(c.size());
  // The views point into UTF-8 buffers owned by the str objects, which the arrays in `columns`
  // keep alive during this call.
  std::vector<std::string_view> texts(total);
  std::vector<std::uint8_t> missing(total, 0);
  std::vector<PyObject*> objects(total);
  bool plain = true;
  std::size_t k = 0;
  for (const auto& c : columns) {
    // Walking the items by pointer needs packed object arrays; get_pre_data makes them so with
    // ascontiguousarray.
    auto* items = static_cast<PyObject* const*>(c.data());
    for (py::ssize_t i = 0; i < c.size(); ++i, ++k) {
      PyObject* o = items[i];
      objects[k] = o;
      if (PyUnicode_Check(o)) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
        if (!utf8) {
          // A str with a lone surrogate has no UTF-8 form. The error is dropped and the whole set
          // goes to pandas.
          PyErr_Clear();
          plain = false;
        } else {
          texts[k] = std::string_view(utf8, static_cast<std::size_t>(len));
        }
      } else if (o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
        // The flag tells a missing code from a text, since its view stays empty.
        missing[k] = 1;
      } else {
        plain = false;
      }
    }
  }
  code_numbers out;
  if (plain) {
    payout::factorized f = payout::factorize_sorted(texts, missing);
    out.codes = std::move(f.codes);
    for (std::size_t first : f.firsts) out.uniques.append(py::handle(objects[first]));
    return out;
  }
  py::object np = modattr::get("np");
  // One call over the joined columns gives equal codes the same number across tables. pandas marks
  // missing values with -1 and leaves them out of the uniques.
  py::tuple fz =
      modattr::get("pd").attr("factorize")(np.attr("concatenate")(py::cast(columns)), py::arg("sort") = true);
  py::array codes = np.attr("ascontiguousarray")(fz[0], np.attr("int64"));
  auto v = ndspan::view<std::int64_t>(codes);
  out.codes.assign(v.begin(), v.end());
  out.uniques = fz[1].attr("tolist")();
  return out;
}

py::object get_pre_data(py::object self) {
  py::str key("pre_data");
  if (auto hit = cached(self, key)) return *hit;

  py::object np = modattr::get("np");
  py::object pd = modattr::get("pd");
  py::object f64 = np.attr("float64"), i64 = np.attr("int64"), nan = np.attr("nan");

  // Buffers of the six tables; a missing column is pandas' KeyError.
  std::vector<py::array> keep;  // owns every buffer the spans below point into
  std::vector<py::array> symbols;
  std::vector<payout::source_table> tables;
  for (const source_layout& s : sources()) {
    py::object frame = self.attr("_get_adjust_data")(s.table);
    // Tested by hand because the column is never read below, so its absence would otherwise pass
    // unnoticed.
    if (s.has_pay_date && !py::bool_(frame.attr("columns").attr("__contains__")("pay_date")))
      errors::raise_with(PyExc_KeyError, py::make_tuple("['pay_date'] not found in axis"));
    // Gathered for all tables before numbering, as number_codes has to see every code to give out
    // ordered numbers.
    symbols.push_back(np.attr("ascontiguousarray")(
        frame[py::str("symbol")].attr("to_numpy")(py::arg("dtype") = py::str("O")), py::str("O")));
    py::array ex = np.attr("ascontiguousarray")(frame[py::str("ex_date")].attr("to_numpy")(), i64);
    keep.push_back(ex);
    payout::source_table t;
    t.ex_date = ndspan::view<std::int64_t>(ex);
    for (const auto& [name, col] : s.columns) {
      py::array v = np.attr("ascontiguousarray")(
          frame[py::str(name)].attr("to_numpy")(py::arg("dtype") = f64, py::arg("na_value") = nan));
      keep.push_back(v);
      t.values.push_back({col, ndspan::view<double>(v)});
    }
    tables.push_back(std::move(t));
  }

  // Codes as integers ordered like the code texts.
  code_numbers numbers = number_codes(symbols);
  std::size_t offset = 0;
  for (auto& t : tables) {
    const std::size_t n = t.ex_date.size();
    // With tables of 3 and 2 rows, the first gets codes 0 to 2 and the second codes 3 to 4. This
    // relies on `symbols` and `tables` being filled in the same order, and the spans need
    // `numbers` to stay alive and unchanged.
    t.code = std::span<const std::int64_t>(numbers.codes).subspan(offset, n);
    offset += n;
  }

  payout::matrix m;
  try {
    m = payout::build_matrix(tables);
  } catch (const std::invalid_argument& e) {
    errors::raise(PyExc_ValueError, e.what());
  }

  // Read before the cells are moved out below, so nothing later has to ask the matrix for its
  // size.
  const std::size_t n = m.rows();
  py::array nd;
  if (n == 0) {
    nd = empty_rows();
  } else {
    // The vector moves to the heap and the array uses its memory without copying. The capsule
    // becomes the array's base and frees the vector once the last array or view on it is gone.
    auto* cells = new std::vector<double>(std::move(m.cells));
    py::capsule owner(cells, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    nd = py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(payout::matrix_columns)},
                             cells->data(), owner);
  }

  // Row positions per code: views into one arange, one per run of rows.
  py::dict indices;
  py::object positions = np.attr("arange")(n, py::arg("dtype") = i64);
  for (std::size_t b = 0; b < n;) {
    // A run ends where the code changes: row codes 0, 0, 2 give positions[0:2] and positions[2:3].
    // Rows of a code must be adjacent, because a second run of it would replace the first in the
    // dictionary.
    std::size_t e = b;
    while (e < n && m.row_code[e] == m.row_code[b]) ++e;
    indices[numbers.uniques[static_cast<std::size_t>(m.row_code[b])]] =
        positions[py::slice(static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(e), 1)];
    b = e;
  }
  return store(self, key, py::make_tuple(indices, nd));
}

py::object get_pre_with_symbol(py::object self, py::object symbol, py::object start, py::object end) {
  // Only a code without corporate actions answers with no rows; a failed
  // build is the caller's error to see.
  py::object pair = self.attr("_get_pre_data")();
  py::object indices = pair[py::int_(0)];
  py::object nd = pair[py::int_(1)];
  py::object positions;
  try {
    positions = indices[symbol];
  } catch (py::error_already_set& e) {
    // Narrower than ex_date_lookup: an unhashable symbol raises TypeError to the caller here and
    // does not count as absent.
    if (errors::is(e, PyExc_KeyError)) return empty_rows();
    throw;
  }
  py::object rows = nd[positions];  // a gather: the caller's own copy
  py::object ex_dates = rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  py::object ensure = modattr::get("ensure_divider_fdx");
  py::object six = ensure(ex_dates, start, 1, 0);
  py::object eix = ensure(ex_dates, end, 1, 1);
  // rows[max(six, 0):eix]: the slice itself judges what the look-ups return
  py::int_ zero(0);
  // A negative start would count from the end of the slice. With 4 rows, six = -1 and eix = 2,
  // rows[-1:2] is empty, while rows[0:2] gives the first two.
  if (pyvalue::greater(zero, six)) six = zero;
  return rows[py::slice(six, eix, py::none())];
}

// ---- the class ----------------------------------------------------------------

py::object make_record(py::object namedtuple, const char* name, std::vector<const char*> fields) {
  py::list names;
  for (const char* f : fields) names.append(f);
  // namedtuple would otherwise take the module name from the calling frame. Pickle finds the class
  // by module and name, so `name` must match the attribute it is bound to.
  return namedtuple(name, names, py::arg("module") = "zantrix.mod.stock.data.payout_cache");
}

py::object make_payout_cache(py::object stock_dividend) {
  pyclass::class_builder b("PayoutCache", "zantrix.mod.stock.data.payout_cache");
  b.def(
      "__init__",
      [](py::object self, py::object symbol_cache_size) {
        self.attr("_clock") = modattr::get("threading").attr("Lock")();
        // maxsize counts entries, whatever their size, and frames, dictionaries and the matrix
        // share it. When it is full the least recently used entry goes and is loaded again at its
        // next use.
        self.attr("_carrays") =
            modattr::get("TTLCache")(py::arg("maxsize") = symbol_cache_size, py::arg("ttl") = entry_life);
      },
      py::arg("self"), py::arg("symbol_cache_size") = 10,
      "symbol_cache_size 为缓存的分红送转表个数（每张表保存 10800 秒）。");
  b.def(
      "_set_carrays",
      [](py::object self, py::object key, py::object value) {
        py::object carrays = self.attr("_carrays");
        // The 0 returned below has no meaning; with_lock needs a value to hold.
        with_lock(self, [&] {
          carrays[key] = value;
          return 0;
        });
        return value;
      },
      py::arg("self"), py::arg("key"), py::arg("value"));
  b.def("_get_adjust_data", &get_adjust_data, py::arg("self"), py::arg("data_table"));
  // The default record type is fixed when the method is defined, which is why StockDividend has to
  // exist before this class is built.
  b.def("_get_adjust_dict", &get_adjust_dict, py::arg("self"), py::arg("data_table"), py::arg("fields"),
        py::arg("name_tuple") = stock_dividend);
  b.def("_get_combination_data", &get_combination_data, py::arg("self"));
  b.def("_get_pre_data", &get_pre_data, py::arg("self"), "获取组装全复权数据");
  b.def(
      "get_splits_with_ex_date",
      [](py::object self, py::object symbol, py::object dt) {
        return ex_date_lookup(self, "splits", "split_ratio", "Splits", symbol, dt);
      },
      py::arg("self"), py::arg("symbol"), py::arg("dt"), "股票 symbol 在除权日 dt 的拆分记录 Splits，没有时为 None。");
  b.def(
      "get_dividends_with_ex_date",
      [](py::object self, py::object symbol, py::object dt) {
        // These two fields make a four-column query, so build_adjust_dict takes its last branch.
        return ex_date_lookup(self, "dividends", "amount, pay_date", "Dividend", symbol, dt);
      },
      py::arg("self"), py::arg("symbol"), py::arg("dt"), "股票 symbol 在除权日 dt 的现金分红记录 Dividend，没有时为 None。");
  b.def(
      "get_stock_dividends_with_ex_date",
      [](py::object self, py::object symbol, py::object dt) {
        return ex_date_lookup(self, "stock_dividends", "dividend_ratio, pay_date", "StockDividend", symbol,
                              dt);
      },
      py::arg("self"), py::arg("symbol"), py::arg("dt"), "股票 symbol 在除权日 dt 的送转股记录 StockDividend，没有时为 None。");
  b.def("get_combination_with_date", &get_combination_with_date, py::arg("self"), py::arg("dt"),
        "日期 dt 的代码合并记录（stock_combination 表中该日的各行）。");
  b.def("get_pre_with_symbol", &get_pre_with_symbol, py::arg("self"), py::arg("symbol"), py::arg("start"),
        py::arg("end"), "获取单支股票某段时间内的分红送转信息");
  b.doc("分红、拆分、送转与代码合并表的缓存，供价格复权使用；表取自远程 SQL 结果，按进程缓存。");
  return b.build();
}

}  // namespace

ZX_PYMODULE(payout_cache, m) {
  py::options options;
  options.disable_function_signatures();
  // Comes before the bring calls, which are given no module of their own.
  modattr::bind(m);
  // Fills this file's pointer to the datetime C API; on failure it stays null with a Python error
  // set, which the next line throws.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  m.attr("threading") = py::module_::import("threading");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("cachetools", "TTLCache");
  py::object namedtuple = modattr::bring("collections", "namedtuple");
  modattr::bring("zantrix.mod.kelpo.data.side_hdf_vault", "SideHDFVault");
  modattr::bring("zantrix.mod.kelpo.data._almanac_aids", "ensure_divider_fdx");

  // The field order must match the positional arguments in build_adjust_dict, where nothing is
  // passed by name.
  m.attr("Dividend") = make_record(namedtuple, "Dividend", {"symbol", "amount", "pay_date", "ex_date"});
  py::object stock_dividend =
      make_record(namedtuple, "StockDividend", {"symbol", "dividend_ratio", "pay_date", "ex_date"});
  m.attr("StockDividend") = stock_dividend;
  // Has no date field: the ex-date of a split appears just in the dictionary key.
  m.attr("Splits") = make_record(namedtuple, "Splits", {"symbol", "split_ratio"});
  m.attr("PayoutCache") = make_payout_cache(stock_dividend);
  m.doc() =
      "公司行为数据：现金分红、送转股、拆分与代码合并，供价格复权使用。\n\n"
      "PayoutCache 缓存各张表并按代码和除权日查询；Dividend、StockDividend、Splits 为查询结果的记录。";
}
