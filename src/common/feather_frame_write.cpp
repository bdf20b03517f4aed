// DataFrame -> Feather file.
#include <fcntl.h>
#include <unistd.h>

#include <datetime.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "common/cpython_layout.hpp"
#include "common/feather_frame.hpp"
#include "common/feather_frame_detail.hpp"
#include "common/feather_frame_text.hpp"
#include "core/feather/writer.hpp"
#include "core/time/civil.hpp"

namespace zx::feather_frame {

namespace {

using feather::array;
using feather::buffer_view;
using feather::data_type;
using feather::field;
using feather::type_id;

[[noreturn]] void type_error(const std::string& column, const std::string& what) {
  errors::raise(PyExc_TypeError, "cannot write column '" + column + "' to a Feather file: " + what);
}

// Memory that the arrays of one write refer to.
struct storage {
  std::deque<std::vector<std::uint8_t>> buffers;
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks;
  std::vector<py::object> keep;  // numpy arrays whose memory is written directly

  std::uint8_t* allocate(std::size_t n) {
    buffers.emplace_back(n ? n : 1, 0);
    return buffers.back().data();
  }
  // Not zeroed, for buffers that are filled whole: a large block costs no
  // pass of its own.
  std::uint8_t* reserve(std::size_t n) {
    blocks.emplace_back(new std::uint8_t[n ? n : 1]);
    return blocks.back().get();
  }
  buffer_view own(std::vector<std::uint8_t>&& v) {
    buffers.push_back(std::move(v));
    return {buffers.back().data(), static_cast<std::int64_t>(buffers.back().size())};
  }
  buffer_view view_of(const py::array& a) {
    keep.push_back(a);
    return {static_cast<const std::uint8_t*>(a.data()), static_cast<std::int64_t>(a.nbytes())};
  }
};

std::int64_t bitmap_bytes(std::int64_t n) { return n / 8 + (n % 8 != 0); }

// A validity bitmap from a per-row null test; sets a.null_count.
template <typename IsNull>
void build_validity(array& a, storage& st, IsNull&& is_null) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(bitmap_bytes(a.length)), 0);
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (is_null(i))
      ++nulls;
    else
      bits[static_cast<std::size_t>(i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  a.null_count = nulls;
  if (nulls) a.validity = st.own(std::move(bits));
}

struct column_out {
  field f;
  array data;
  std::optional<feather::dictionary_input> dictionary;
  std::string pandas_type;
  std::string numpy_type;
  py::object extra = py::none();  // the entry's "metadata"
};

struct numpy_kind {
  data_type type;
  const char* pandas_type;
};

std::optional<numpy_kind> numeric_kind(const py::dtype& dt) {
  const char k = dt.kind();
  const int bits = static_cast<int>(dt.itemsize()) * 8;
  static const char* int_names[] = {"int8", "int16", "int32", "int64"};
  static const char* uint_names[] = {"uint8", "uint16", "uint32", "uint64"};
  const int idx = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
  if (k == 'b') return numpy_kind{data_type::of(type_id::boolean), "bool"};
  if (k == 'i') return numpy_kind{data_type::int_(bits, true), int_names[idx]};
  if (k == 'u') return numpy_kind{data_type::int_(bits, false), uint_names[idx]};
  if (k == 'f' && (bits == 16 || bits == 32 || bits == 64))
    return numpy_kind{data_type::float_(bits), bits == 16 ? "float16" : bits == 32 ? "float32" : "float64"};
  return std::nullopt;
}

class converter {
 public:
  explicit converter(storage& st)
      : st_(st),
        np_(py::module_::import("numpy")),
        pd_(py::module_::import("pandas")),
        na_(pd_.attr("NA")),
        nat_(pd_.attr("NaT")),
        np_integer_(np_.attr("integer")),
        np_bool_(np_.attr("bool_")) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
  }

  // values: what the column holds (a numpy array or a pandas extension array).
  column_out convert(py::handle values, const std::string& name, std::int64_t dict_id) {
    column_out c;
    c.f.name = name;
    py::object dtype = values.attr("dtype");
    // The file is little-endian: a big-endian column goes in as a swapped copy.
    if (py::isinstance<py::dtype>(dtype) && py::str(dtype.attr("byteorder")).equal(py::str(">"))) {
      py::object native = dtype.attr("newbyteorder")("=");
      py::object copy = values.attr("astype")(native);
      return convert(copy, name, dict_id);
    }
    c.numpy_type = detail::str_of(dtype);
    if (py::isinstance<py::dtype>(dtype)) {
      const py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
      py::array a = np_.attr("ascontiguousarray")(values);
      if (auto k = numeric_kind(dt)) {
        c.f.type = k->type;
        c.pandas_type = k->pandas_type;
        numeric(c, a);
      } else if (dt.kind() == 'M' || dt.kind() == 'm') {
        times(c, a, dt);
      } else if (dt.kind() == 'O') {
        objects(c, a, name);
      } else {
        type_error(name, "its dtype " + c.numpy_type + " is not supported");
      }
      return c;
    }
    const std::string kind = detail::str_of(dtype.attr("name"));
    if (py::isinstance(dtype, pd_.attr("CategoricalDtype"))) {
      categorical(c, values, name, dict_id);
    } else if (py::isinstance(dtype, pd_.attr("DatetimeTZDtype"))) {
      c.numpy_type = "datetime64[ns]";
      c.pandas_type = "datetimetz";
      const std::string tz = tz_name(dtype.attr("tz"), name);
      py::array a = np_.attr("ascontiguousarray")(values.attr("asi8"));
      c.f.type = data_type::timestamp(feather::time_unit::nano, tz);
      nat_validity(c, a);
      py::dict extra;
      extra["timezone"] = tz;
      c.extra = extra;
    } else if (py::hasattr(values, "_mask") && py::hasattr(values, "_data")) {
      // pandas' nullable Int*/UInt*/Float*/boolean arrays: values and a mask.
      py::array data = np_.attr("ascontiguousarray")(values.attr("_data"));
      py::array mask = np_.attr("ascontiguousarray")(values.attr("_mask"));
      auto k = numeric_kind(data.dtype());
      if (!k) type_error(name, "its dtype " + c.numpy_type + " is not supported");
      c.f.type = k->type;
      c.pandas_type = k->pandas_type;
      numeric(c, data);
      const auto* m = static_cast<const std::uint8_t*>(mask.data());
      build_validity(c.data, st_, [m](std::int64_t i) { return m[i] != 0; });
    } else if (kind == "string") {
      py::array a = np_.attr("asarray")(values, "object");
      objects(c, a, name, true);
      c.numpy_type = "string";
    } else {
      type_error(name, "its dtype " + c.numpy_type + " is not supported");
    }
    return c;
  }

 private:
  void numeric(column_out& c, const py::array& a) {
    c.data.length = a.size();
    if (c.f.type.id == type_id::boolean) {
      const auto* v = static_cast<const std::uint8_t*>(a.data());
      std::uint8_t* bits = st_.allocate(static_cast<std::size_t>(bitmap_bytes(c.data.length)));
      for (std::int64_t i = 0; i < c.data.length; ++i)
        if (v[i]) bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
      c.data.values = {bits, bitmap_bytes(c.data.length)};
    } else {
      c.data.values = st_.view_of(a);
    }
  }

  void nat_validity(column_out& c, const py::array& a) {
    c.data.length = a.size();
    c.data.values = st_.view_of(a);
    const auto* v = static_cast<const std::int64_t*>(a.data());
    constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();
    bool any = false;
    for (std::int64_t i = 0; i < c.data.length; ++i) any |= v[i] == nat;
    if (any) build_validity(c.data, st_, [v](std::int64_t i) { return v[i] == nat; });
  }

  void times(column_out& c, const py::array& a, const py::dtype& dt) {
    const std::string unit = np_.attr("datetime_data")(dt).cast<py::tuple>()[0].cast<std::string>();
    feather::time_unit u;
    if (unit == "s")
      u = feather::time_unit::second;
    else if (unit == "ms")
      u = feather::time_unit::milli;
    else if (unit == "us")
      u = feather::time_unit::micro;
    else if (unit == "ns")
      u = feather::time_unit::nano;
    else
      type_error(c.f.name, "its time unit " + unit + " is not supported");
    if (dt.kind() == 'M') {
      c.f.type = data_type::timestamp(u);
      c.pandas_type = "datetime";
    } else {
      c.f.type = data_type::of(type_id::duration);
      c.f.type.bit_width = 64;
      c.f.type.unit = u;
      c.pandas_type = "timedelta";
    }
    nat_validity(c, a.attr("view")("int64"));
  }

  std::string tz_name(py::handle tz, const std::string& column) {
    py::object zone = py::getattr(tz, "zone", py::none());
    if (!zone.is_none()) return std::string(pyvalue::utf8(zone));
    py::object key = py::getattr(tz, "key", py::none());
    if (!key.is_none() && py::isinstance<py::str>(key)) return std::string(pyvalue::utf8(key));
    // Fixed offsets (datetime.timezone, pytz.FixedOffset): "+HH:MM".
    py::object dtmod = py::module_::import("datetime");
    if (py::isinstance(tz, dtmod.attr("tzinfo"))) {
      py::object off = tz.attr("utcoffset")(py::none());
      if (!off.is_none() && (py::isinstance(tz, dtmod.attr("timezone")) || py::hasattr(tz, "_minutes"))) {
        const double secs = PyFloat_AsDouble(py::object(off.attr("total_seconds")()).ptr());
        if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (secs == 0 && py::isinstance(tz, dtmod.attr("timezone"))) return "UTC";
        const int m = static_cast<int>(std::lround(std::abs(secs) / 60)) % (24 * 60);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", secs < 0 ? '-' : '+', m / 60, m % 60);
        return buf;
      }
    }
    type_error(column, "its time zone " + pyvalue::repr(tz) + " has no name that Arrow knows");
  }

  void categorical(column_out& c, py::handle values, const std::string& name, std::int64_t dict_id) {
    py::array codes = np_.attr("ascontiguousarray")(values.attr("codes"));
    const py::dtype cdt = codes.dtype();
    if (cdt.kind() != 'i') type_error(name, "its category codes are not signed integers");
    const int bits = static_cast<int>(cdt.itemsize()) * 8;
    py::object cats = values.attr("categories");
    column_out v = convert(cats.attr("_values"), name, -1);
    if (v.dictionary) type_error(name, "its categories are categorical themselves");
    if (v.data.null_count) type_error(name, "its categories hold a missing value");
    const bool ordered = py::bool_(values.attr("ordered"));
    c.f.type = v.f.type;
    c.f.children = v.f.children;
    c.f.dictionary = feather::dictionary_encoding{dict_id, data_type::int_(bits, true), ordered};
    c.dictionary = feather::dictionary_input{dict_id, v.data};
    c.data.length = codes.size();
    c.data.values = st_.view_of(codes);
    const auto* raw = static_cast<const std::uint8_t*>(codes.data());
    const std::size_t w = cdt.itemsize();
    build_validity(c.data, st_, [raw, w](std::int64_t i) {
      std::int64_t code = 0;
      switch (w) {
        case 1:
          code = reinterpret_cast<const std::int8_t*>(raw)[i];
          break;
        case 2:
          code = reinterpret_cast<const std::int16_t*>(raw)[i];
          break;
        case 4:
          code = reinterpret_cast<const std::int32_t*>(raw)[i];
          break;
        default:
          code = reinterpret_cast<const std::int64_t*>(raw)[i];
          break;
      }
      return code < 0;
    });
    c.pandas_type = "categorical";
    c.numpy_type = detail::str_of(cdt);
    py::dict extra;
    extra["num_categories"] = py::len(cats);
    extra["ordered"] = ordered;
    c.extra = extra;
  }

  bool is_null(PyObject* o) const {
    if (o == Py_None || o == na_.ptr() || o == nat_.ptr()) return true;
    return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
  }

  // A validity bitmap for n rows whose first null is row i: rows before it set.
  std::uint8_t* first_null(std::int64_t i, std::int64_t n) {
    std::uint8_t* bits = st_.allocate(static_cast<std::size_t>(bitmap_bytes(n)));
    std::memset(bits, 0xFF, static_cast<std::size_t>(i >> 3));
    bits[i >> 3] = static_cast<std::uint8_t>((1u << (i & 7)) - 1);
    return bits;
  }

  // 64-bit offsets of a column of str (text) or bytes values, every other
  // value a null, for a column too large for 32-bit ones; its total size.
  static std::int64_t take_sizes(PyObject* const* items, std::int64_t n, bool text, std::int64_t* offsets) {
    std::int64_t size = 0;
    offsets[0] = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      PyObject* o = items[i];
      Py_ssize_t len = 0;
      if (text && PyUnicode_Check(o)) {
        if (!detail::utf8_of(o, len)) throw py::error_already_set();
      } else if (!text && PyBytes_Check(o)) {
        len = PyBytes_GET_SIZE(o);
      }
      offsets[i + 1] = size += len;
    }
    return size;
  }

  enum class okind { none, text, bytes, date, boolean, integer, floating };

  okind kind_of(PyObject* o) const {
    if (PyUnicode_Check(o)) return okind::text;
    if (PyBytes_Check(o)) return okind::bytes;
    if (PyBool_Check(o) || PyObject_IsInstance(o, np_bool_.ptr()) == 1) return okind::boolean;
    if (PyLong_Check(o) || PyObject_IsInstance(o, np_integer_.ptr()) == 1) return okind::integer;
    if (PyFloat_Check(o)) return okind::floating;
    if (PyDate_Check(o) && !PyDateTime_Check(o)) return okind::date;
    return okind::none;
  }

  static const char* kind_name(okind k) {
    switch (k) {
      case okind::text:
        return "text";
      case okind::bytes:
        return "bytes";
      case okind::date:
        return "dates";
      case okind::boolean:
        return "booleans";
      case okind::integer:
        return "integers";
      case okind::floating:
        return "floats";
      case okind::none:
        break;
    }
    return "nothing";
  }

  // What one pass over an object column finds.
  struct object_scan {
    okind kind = okind::none;
    std::int64_t nulls = 0;
    std::uint8_t* valid = nullptr;    // validity bits (rows before the first null set), or null
    std::int32_t* offsets = nullptr;  // text and bytes: their offsets, unless they are too large
    std::int64_t size = 0;            // bytes of all text or bytes values
    bool wide = false;                // beyond 32-bit offsets: none taken
    std::uint8_t* values = nullptr;   // the values, when they are copied already
  };

  // The kind of the values (the first value of a kind that does not fit
  // raises), the nulls and, for text and bytes, the offsets of the values (and
  // for a large column of ASCII text, the values themselves).  A
  // text UTF-8 cannot hold raises only once every value has been seen to be
  // text.
  object_scan scan(PyObject* const* items, std::int64_t n, const std::string& name, bool text_only) {
    object_scan r;
    r.offsets = reinterpret_cast<std::int32_t*>(st_.reserve(static_cast<std::size_t>(n + 1) * 4));
    r.offsets[0] = 0;
    if (n >= detail::ascii_scan_rows) {
      std::uint8_t* bits = st_.allocate(static_cast<std::size_t>(bitmap_bytes(n)));
      const auto allocate = [this](std::size_t size) { return st_.reserve(size); };
      if (auto a = detail::take_ascii(items, n, na_.ptr(), nat_.ptr(), r.offsets, bits, allocate)) {
        r.kind = okind::text;
        r.nulls = a->nulls;
        r.valid = bits;
        r.size = a->size;
        r.values = a->values;
        return r;
      }
    }
    bool sized = true;  // offsets taken so far: text or bytes, all within 32 bits
    std::optional<py::error_already_set> unencodable;
    for (std::int64_t i = 0; i < n; ++i) {
      PyObject* o = items[i];
      if (i + detail::prefetch_ahead < n) __builtin_prefetch(items[i + detail::prefetch_ahead]);
      okind k;
      Py_ssize_t len = 0;
      if (PyUnicode_Check(o)) {  // never a null
        k = okind::text;
        if (!detail::utf8_of(o, len)) {
          if (!unencodable)
            unencodable.emplace();  // takes the error
          else
            PyErr_Clear();
          len = 0;
        }
      } else if (PyBytes_Check(o)) {
        k = okind::bytes;
        len = PyBytes_GET_SIZE(o);
      } else if (is_null(o)) {
        if (!r.valid) r.valid = first_null(i, n);
        ++r.nulls;
        if (sized) r.offsets[i + 1] = static_cast<std::int32_t>(r.size);
        continue;
      } else {
        k = kind_of(o);
        if (k == okind::none)
          type_error(name, "it holds a value of type " + std::string(Py_TYPE(o)->tp_name) + " (" +
                               pyvalue::repr(o) + ")");
      }
      if (r.kind == okind::none || r.kind == k) {
        r.kind = k;
      } else if ((r.kind == okind::integer && k == okind::floating) ||
                 (r.kind == okind::floating && k == okind::integer)) {
        r.kind = okind::floating;
      } else {
        type_error(name, std::string("it mixes ") + kind_name(r.kind) + " and " + kind_name(k));
      }
      if (r.valid) r.valid[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
      if (sized) {
        r.size += len;
        r.wide = r.size > std::numeric_limits<std::int32_t>::max();
        sized = (k == okind::text || k == okind::bytes) && !r.wide;
        if (sized) r.offsets[i + 1] = static_cast<std::int32_t>(r.size);
      }
    }
    if (text_only && r.kind != okind::text && r.kind != okind::none)
      type_error(name, "a string column holds non-text");
    if (r.kind == okind::text && unencodable) throw *unencodable;
    return r;
  }

  // Object columns: the kind of the values decides the Arrow type, as pyarrow
  // infers it; None, NaN, pd.NA and NaT are nulls.  Text and bytes values are
  // copied once the scan has given their offsets.
  void objects(column_out& c, const py::array& a, const std::string& name, bool text_only = false) {
    const auto n = static_cast<std::int64_t>(a.size());
    PyObject* const* items = static_cast<PyObject* const*>(a.data());
    const object_scan r = scan(items, n, name, text_only);
    const okind kind = r.kind;
    array& d = c.data;
    d.length = n;
    d.null_count = r.nulls;
    if (r.nulls) d.validity = {r.valid, bitmap_bytes(n)};
    switch (kind) {
      case okind::none:
        c.f.type = text_only ? data_type::of(type_id::utf8) : data_type::of(type_id::null);
        c.pandas_type = text_only ? "unicode" : "empty";
        if (text_only) {
          d.null_count = n;
          std::vector<std::uint8_t> off(static_cast<std::size_t>(n + 1) * 4, 0);
          d.offsets = st_.own(std::move(off));
          d.validity = {st_.allocate(static_cast<std::size_t>(bitmap_bytes(n))), bitmap_bytes(n)};
        } else {
          d.null_count = n;
          d.validity = {};
        }
        break;
      case okind::text:
      case okind::bytes: {
        const bool text = kind == okind::text;
        std::int64_t size = r.size;
        if (r.wide) {
          auto* wide = reinterpret_cast<std::int64_t*>(st_.reserve(static_cast<std::size_t>(n + 1) * 8));
          size = take_sizes(items, n, text, wide);
          d.offsets = {reinterpret_cast<std::uint8_t*>(wide), (n + 1) * 8};
        } else {
          d.offsets = {reinterpret_cast<std::uint8_t*>(r.offsets), (n + 1) * 4};
        }
        c.f.type = data_type::of(text ? (r.wide ? type_id::large_utf8 : type_id::utf8)
                                      : (r.wide ? type_id::large_binary : type_id::binary));
        std::uint8_t* values = r.values;
        if (!values) {
          values = st_.reserve(static_cast<std::size_t>(size));
          // Right after the scan, with no Python code in between that could
          // change the array.
          detail::copy_values({name, items, n, text, r.wide, d.offsets.data, values});
        }
        d.values = {values, size};
        c.pandas_type = text ? "unicode" : "bytes";
        break;
      }
      case okind::date: {
        c.f.type = data_type::date32();
        c.pandas_type = "date";
        auto* out = reinterpret_cast<std::int32_t*>(st_.allocate(static_cast<std::size_t>(n) * 4));
        for (std::int64_t i = 0; i < n; ++i) {
          PyObject* o = items[i];
          if (is_null(o)) continue;
          out[i] = static_cast<std::int32_t>(
              civil::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)));
        }
        d.values = {reinterpret_cast<std::uint8_t*>(out), n * 4};
        break;
      }
      case okind::boolean: {
        c.f.type = data_type::of(type_id::boolean);
        c.pandas_type = "bool";
        std::uint8_t* bits = st_.allocate(static_cast<std::size_t>(bitmap_bytes(n)));
        for (std::int64_t i = 0; i < n; ++i)
          if (!is_null(items[i]) && PyObject_IsTrue(items[i]) == 1)
            bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
        d.values = {bits, bitmap_bytes(n)};
        break;
      }
      case okind::integer: {
        c.f.type = data_type::int_(64, true);
        c.pandas_type = "int64";
        auto* out = reinterpret_cast<std::int64_t*>(st_.allocate(static_cast<std::size_t>(n) * 8));
        for (std::int64_t i = 0; i < n; ++i) {
          if (is_null(items[i])) continue;
          py::int_ v = py::reinterpret_borrow<py::object>(items[i]);
          int overflow = 0;
          out[i] = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
          if (overflow) type_error(name, "it holds an integer outside the int64 range");
        }
        d.values = {reinterpret_cast<std::uint8_t*>(out), n * 8};
        break;
      }
      case okind::floating: {
        c.f.type = data_type::float_(64);
        c.pandas_type = "float64";
        auto* out = reinterpret_cast<double*>(st_.allocate(static_cast<std::size_t>(n) * 8));
        for (std::int64_t i = 0; i < n; ++i) {
          if (is_null(items[i])) continue;
          out[i] = PyFloat_AsDouble(items[i]);
          if (out[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        d.values = {reinterpret_cast<std::uint8_t*>(out), n * 8};
        break;
      }
    }
  }

  storage& st_;
  py::module_ np_, pd_;
  py::object na_, nat_, np_integer_, np_bool_;
};

py::object json_name(py::handle name) {
  if (name.is_none() || PyUnicode_Check(name.ptr()) || PyLong_Check(name.ptr()) || PyFloat_Check(name.ptr()))
    return py::reinterpret_borrow<py::object>(name);
  return py::str(name);
}

py::dict entry(const column_out& c, py::handle name) {
  py::dict e;
  e["name"] = json_name(name);
  e["field_name"] = c.f.name;
  e["pandas_type"] = c.pandas_type;
  e["numpy_type"] = c.numpy_type;
  e["metadata"] = c.extra;
  return e;
}

struct prepared {
  storage st;
  feather::schema schema;
  std::vector<array> columns;
  std::vector<feather::dictionary_input> dictionaries;
  std::int64_t rows = 0;
};

void prepare(py::handle df, prepared& out) {
  py::module_ pd = py::module_::import("pandas");
  if (!py::isinstance(df, pd.attr("DataFrame")))
    errors::raise(PyExc_TypeError,
                  "a Feather file holds a DataFrame, not " + std::string(Py_TYPE(df.ptr())->tp_name));
  py::object labels = df.attr("columns");
  if (py::isinstance(labels, pd.attr("MultiIndex")))
    errors::raise(PyExc_TypeError,
                  "cannot write a DataFrame with several levels of column labels to a Feather file");
  const auto ncols = py::len(labels);
  out.rows = static_cast<std::int64_t>(py::len(df));

  // Column labels: all text, or all integers (restored on reading).
  bool int_labels = ncols > 0;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (py::handle l : labels) {
    const bool is_int =
        !PyBool_Check(l.ptr()) && py::isinstance(l, py::module_::import("numbers").attr("Integral"));
    if (!is_int) int_labels = false;
    if (!is_int && !PyUnicode_Check(l.ptr()))
      errors::raise(PyExc_TypeError,
                    "Feather column labels must be text or integers, not " + pyvalue::repr(l));
    std::string s = detail::str_of(l);
    if (!seen.insert(s).second)
      errors::raise(PyExc_ValueError, "duplicate column label '" + s + "' in a Feather file");
    names.push_back(std::move(s));
  }
  if (!int_labels)
    for (py::handle l : labels)
      if (!PyUnicode_Check(l.ptr()))
        errors::raise(PyExc_TypeError, "Feather column labels must be all text or all integers");

  converter conv(out.st);
  py::list entries;
  std::int64_t dict_id = 0;
  const auto add = [&](column_out&& c, py::handle name) {
    entries.append(entry(c, name));
    if (c.dictionary) out.dictionaries.push_back(*c.dictionary);
    out.schema.fields.push_back(std::move(c.f));
    out.columns.push_back(c.data);
  };
  py::object iloc = df.attr("iloc");
  for (std::size_t i = 0; i < static_cast<std::size_t>(ncols); ++i) {
    py::object s = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    py::object dtype = s.attr("dtype");
    py::object values = py::isinstance<py::dtype>(dtype) ? s.attr("to_numpy")() : s.attr("array");
    add(conv.convert(values, names[i], dict_id++), labels[py::int_(i)]);
  }

  // The index: a range index is only described; other indexes are stored as
  // columns, one per level.
  py::object index = df.attr("index");
  py::list index_columns;
  if (py::isinstance(index, pd.attr("RangeIndex"))) {
    py::dict r;
    r["kind"] = "range";
    r["name"] = json_name(index.attr("name"));
    r["start"] = index.attr("start");
    r["stop"] = index.attr("stop");
    r["step"] = index.attr("step");
    index_columns.append(r);
  } else {
    const auto levels = pyvalue::int64(index.attr("nlevels"));
    py::list level_names = index.attr("names");
    for (std::int64_t i = 0; i < levels; ++i) {
      py::object lname = level_names[static_cast<std::size_t>(i)];
      std::string fname = "__index_level_" + std::to_string(i) + "__";
      if (PyUnicode_Check(lname.ptr())) {
        std::string own(pyvalue::utf8(lname));
        if (!seen.count(own)) fname = std::move(own);
      }
      if (!seen.insert(fname).second)
        errors::raise(PyExc_ValueError, "duplicate column label '" + fname + "' in a Feather file");
      py::object lv = index.attr("get_level_values")(i);
      py::object dtype = lv.attr("dtype");
      py::object values = py::isinstance<py::dtype>(dtype) ? lv.attr("to_numpy")() : lv.attr("array");
      add(conv.convert(values, fname, dict_id++), lname);
      index_columns.append(fname);
    }
  }

  py::dict ci;
  py::object cname = labels.attr("name");
  ci["name"] = json_name(cname);
  ci["field_name"] = cname.is_none() ? py::object(py::none()) : py::object(py::str(cname));
  ci["pandas_type"] = int_labels ? "int64" : "unicode";
  ci["numpy_type"] = int_labels ? "int64" : "object";
  if (int_labels) {
    ci["metadata"] = py::none();
  } else {
    py::dict enc;
    enc["encoding"] = "UTF-8";
    ci["metadata"] = enc;
  }
  py::dict meta;
  meta["index_columns"] = index_columns;
  meta["column_indexes"] = py::make_tuple(ci);
  meta["columns"] = entries;
  py::dict creator;
  creator["library"] = "zantrix";
  creator["version"] = "1";
  meta["creator"] = creator;
  meta["pandas_version"] = pd.attr("__version__");
  out.schema.metadata.emplace_back("pandas", detail::str_of(py::module_::import("json").attr("dumps")(meta)));
}

// A binary file object: small pieces gathered, large ones handed over as
// memory views of the source.
class pyfile_sink final : public feather::buffered_sink {
 public:
  explicit pyfile_sink(py::handle f) : write_(f.attr("write")) {}

 private:
  void deliver(const std::uint8_t* p, std::size_t n) override {
    py::object mv = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
        reinterpret_cast<char*>(const_cast<std::uint8_t*>(p)), static_cast<Py_ssize_t>(n), PyBUF_READ));
    if (!mv) throw py::error_already_set();
    write_(mv);
  }
  py::object write_;
};

struct counting_sink final : feather::sink {
  std::size_t size = 0;
  void write(const std::uint8_t*, std::size_t n) override { size += n; }
};

// The file written straight into a bytes object, grown as needed and cut to
// its length at the end (no second copy of the finished file).
class bytes_sink final : public feather::sink {
 public:
  explicit bytes_sink(std::size_t capacity) { grow(capacity); }

  void write(const std::uint8_t* p, std::size_t n) override {
    if (n == 0) return;  // an empty piece may come without a buffer
    if (size_ + n > capacity_) grow(std::max(size_ + n, capacity_ + capacity_ / 2));
    std::memcpy(PyBytes_AS_STRING(bytes_) + size_, p, n);
    size_ += n;
  }

  py::bytes finish() {
    resize(size_);
    return py::reinterpret_steal<py::bytes>(std::exchange(bytes_, nullptr));
  }

  ~bytes_sink() override { Py_XDECREF(bytes_); }
  bytes_sink(const bytes_sink&) = delete;
  bytes_sink& operator=(const bytes_sink&) = delete;

 private:
  void grow(std::size_t capacity) {
    if (!bytes_) {
      bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
      if (!bytes_) throw py::error_already_set();
    } else {
      resize(capacity);
    }
    capacity_ = capacity;
  }
  void resize(std::size_t n) {
    if (zx::cpython::resize_bytes(&bytes_, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
  }

  PyObject* bytes_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace

write_settings settings(py::handle compression, py::handle level, py::handle chunksize) {
  write_settings s;
  if (!compression.is_none()) {
    const std::string c = detail::str_of(compression);
    if (c == "lz4")
      s.compression = feather::codec::lz4_frame;
    else if (c == "zstd")
      s.compression = feather::codec::zstd;
    else if (c == "uncompressed")
      s.compression = feather::codec::none;
    else
      errors::raise(PyExc_ValueError, "compression must be 'lz4', 'zstd' or 'uncompressed', not '" + c + "'");
  }
  if (!level.is_none()) {
    const std::int64_t l = pyvalue::int64(level);
    if (l < std::numeric_limits<int>::min() || l > std::numeric_limits<int>::max())
      errors::raise(PyExc_OverflowError, "compression_level is out of range");
    s.level = static_cast<int>(l);
  }
  if (!chunksize.is_none()) {
    s.chunksize = pyvalue::int64(chunksize);
    if (s.chunksize <= 0) errors::raise(PyExc_ValueError, "chunksize must be a positive number of rows");
  }
  return s;
}

void write_feather(py::handle df, py::handle dest, const write_settings& s) {
  prepared p;
  prepare(df, p);
  const feather::write_options opts{s.compression, s.level};
  if (auto path = detail::path_of(dest)) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) detail::raise_os_error(errno, dest);
    int err = 0;
    std::string failure;
    {
      py::gil_scoped_release nogil;
      try {
        feather::fd_sink out(fd);
        feather::write_table(out, p.schema, p.columns, p.rows, p.dictionaries, opts, s.chunksize);
        out.flush();
      } catch (const std::system_error& e) {
        err = e.code().value();
      } catch (const feather::error& e) {
        failure = e.what();
      }
      if (::close(fd) != 0 && !err && failure.empty()) err = errno;
    }
    if (err) detail::raise_os_error(err, dest);
    if (!failure.empty()) errors::raise(PyExc_ValueError, failure);
    return;
  }
  if (!py::hasattr(dest, "write"))
    errors::raise(PyExc_TypeError, "a Feather file goes to a path or a binary file object, not " +
                                       std::string(Py_TYPE(dest.ptr())->tp_name));
  pyfile_sink out(dest);
  detail::translate([&] {
    feather::write_table(out, p.schema, p.columns, p.rows, p.dictionaries, opts, s.chunksize);
    out.flush();
    return 0;
  });
}

py::bytes to_bytes(py::handle df, const write_settings& s) {
  prepared p;
  prepare(df, p);
  const feather::write_options opts{s.compression, s.level};
  std::size_t capacity = 1 << 16;
  if (s.compression == feather::codec::none) {
    // Uncompressed, a dry run that only counts gives the exact size: the
    // bytes object is made once at its length and never resized, which a
    // large allocation would otherwise pay for in page faults.
    counting_sink count;
    detail::translate([&] {
      feather::write_table(count, p.schema, p.columns, p.rows, p.dictionaries, opts, s.chunksize);
      return 0;
    });
    capacity = count.size;
  } else {
    for (const auto& a : p.columns)
      capacity += static_cast<std::size_t>(a.values.size + a.offsets.size + a.validity.size);
  }
  bytes_sink out(capacity);
  detail::translate([&] {
    feather::write_table(out, p.schema, p.columns, p.rows, p.dictionaries, opts, s.chunksize);
    return 0;
  });
  return out.finish();
}

}  // namespace zx::feather_frame
