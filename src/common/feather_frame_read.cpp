// Feather file -> DataFrame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <datetime.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "common/feather_frame.hpp"
#include "common/feather_frame_detail.hpp"
#include "common/frame_blocks.hpp"
#include "core/feather/reader.hpp"
#include "core/time/civil.hpp"

namespace zx::feather_frame {

namespace {

using feather::array;
using feather::data_type;
using feather::field;
using feather::type_id;

// The bytes of a file given as a buffer or read from a file object.
struct source_bytes {
  // own is declared for storage held by this object, but from_buffer leaves it empty: span then
  // points into memory owned by the Python object behind view.
  std::unique_ptr<std::uint8_t[]> own;
  Py_buffer view{};
  bool has_view = false;
  std::span<const std::uint8_t> span;

  source_bytes() = default;
  // Copying is disabled because two copies would both release the same Py_buffer in their
  // destructors.
  source_bytes(const source_bytes&) = delete;
  ~source_bytes() {
    // A Py_buffer has to be released exactly once and with the GIL held, so has_view is set only
    // after PyObject_GetBuffer has succeeded.
    if (has_view) PyBuffer_Release(&view);
  }

  // PyBUF_SIMPLE asks for one contiguous run of bytes, so span can cover the object's content
  // without a copy. The view holds its own reference to the exporting object, which therefore may
  // go out of scope in the caller. Call this once per instance, as a second call would overwrite a
  // view that still needs releasing.
  void from_buffer(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    has_view = true;
    span = {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
  }
};

// Milliseconds since the epoch to whole days, rounding down instead of toward zero, so that times
// before 1970 land on the right date. For ms = -1 the quotient is 0 and the remainder negative,
// giving day -1; for ms = -86'400'000 the remainder is 0 and the result is again -1.
std::int64_t floor_div_day_ms(std::int64_t ms) {
  const std::int64_t d = 86'400'000;
  return ms / d - (ms % d < 0);
}

// Looks at null counts alone and never at values, so it can be used for planning while the values
// are still unread in the file.
bool has_nulls(const std::vector<const array*>& chunks) {
  for (const array* a : chunks)
    if (a->null_count > 0) return true;
  return false;
}

// One column over all batches (or one child array).
struct chunked {
  // Both f and the entries of chunks are borrowed from the reader or from the builder's cache of
  // value fields, so a chunked must not outlive them. Rows are numbered through the chunks in
  // order: with chunks of 3 and 2 rows, row 4 is element 1 of the second one.
  const field* f;
  std::vector<const array*> chunks;
  std::int64_t length = 0;
};

// How a column is turned into Python data. In read_feather, numpy and object columns are gathered
// into shared blocks, while the other kinds go through make_1d and get a block of their own.
enum class out_kind { numpy, object, categorical, datetime_tz, masked, via_pandas };

struct plan {
  out_kind kind = out_kind::object;
  std::string dtype;  // numpy dtype of the values (numpy, masked)
  std::string ext;    // pandas dtype name (masked, via_pandas)
};

// Signed 16 bits gives "int16", unsigned 16 bits "uint16". The result serves both as a numpy dtype
// and as the key that decides whether stored integers can be copied unchanged.
std::string int_name(const data_type& t) {
  return (t.is_signed ? "int" : "uint") + std::to_string(t.bit_width);
}

// Chooses the output from the stored type and the presence of nulls, without pandas metadata. The
// dictionary test comes first because t describes the dictionary's values, not the indices held by
// the column.
plan default_plan(const chunked& c) {
  const data_type& t = c.f->type;
  if (c.f->dictionary) return {out_kind::categorical, "", ""};
  switch (t.id) {
    case type_id::boolean:
      // A numpy bool has no room for a missing value, so a single null sends the column to object,
      // where None can stand beside True and False.
      return has_nulls(c.chunks) ? plan{out_kind::object, "", ""} : plan{out_kind::numpy, "bool", ""};
    case type_id::integer:
      // Integers have no missing value either: an int32 column without nulls stays int32, and one
      // with a null becomes float64 so that NaN can mark the gap.
      return {out_kind::numpy, has_nulls(c.chunks) ? "float64" : int_name(t), ""};
    case type_id::floating:
      return {out_kind::numpy, "float" + std::to_string(t.bit_width), ""};
    case type_id::timestamp:
      if (!t.timezone.empty()) return {out_kind::datetime_tz, "datetime64[ns]", ""};
      return {out_kind::numpy, "datetime64[ns]", ""};
    case type_id::duration:
      return {out_kind::numpy, "timedelta64[ns]", ""};
    default:
      return {out_kind::object, "", ""};
  }
}

// The dtype pandas recorded for the column, where it changes the default.
plan plan_for(const chunked& c, py::handle entry) {
  // The default is worked out first because it is also the answer whenever the metadata is
  // missing, names no usable dtype or does not fit the stored type.
  plan p = default_plan(c);
  if (entry.is_none() || c.f->dictionary) return p;
  py::object nt = py::reinterpret_borrow<py::dict>(entry).attr("get")("numpy_type");
  const auto named = detail::name_of(nt);
  if (!named) return p;
  const std::string& numpy_type = *named;
  const data_type& t = c.f->type;
  static const std::map<std::string, std::string> masked = {
      {"Int8", "int8"},       {"Int16", "int16"},     {"Int32", "int32"},   {"Int64", "int64"},
      {"UInt8", "uint8"},     {"UInt16", "uint16"},   {"UInt32", "uint32"}, {"UInt64", "uint64"},
      {"Float32", "float32"}, {"Float64", "float64"}, {"boolean", "bool"}};
  if (auto it = masked.find(numpy_type); it != masked.end()) {
    // A masked dtype is accepted only when it matches the stored type and width, since fill_numpy
    // then copies the values unconverted. "Int64" over a stored int64 column gives a masked plan;
    // "Int64" over a stored int32 column falls back to the default.
    const bool fits = (t.id == type_id::integer && it->second == int_name(t)) ||
                      (t.id == type_id::floating && it->second == "float" + std::to_string(t.bit_width)) ||
                      (t.id == type_id::boolean && it->second == "bool");
    if (fits) return {out_kind::masked, it->second, numpy_type};
    return p;
  }
  if (numpy_type == "string" && (t.id == type_id::utf8 || t.id == type_id::large_utf8))
    return {out_kind::via_pandas, "", numpy_type};
  // Only plain numpy columns are turned into objects here. Timezone-aware times keep their own
  // dtype even when "object" was recorded.
  if (numpy_type == "object" && p.kind == out_kind::numpy) return {out_kind::object, "", ""};
  return p;
}

// Nanoseconds in one unit, the multiplier that brings stored times to the nanosecond resolution
// used in the results.
std::int64_t ns_factor(feather::time_unit u) {
  switch (u) {
    case feather::time_unit::second:
      return 1'000'000'000;
    case feather::time_unit::milli:
      return 1'000'000;
    case feather::time_unit::micro:
      return 1'000;
    case feather::time_unit::nano:
      return 1;
  }
  return 1;
}

// Widens a 16-bit float through its 1 sign, 5 exponent and 10 fraction bits. Exponent 0 means zero
// or a subnormal, without the implicit leading bit; exponent 31 means infinity or NaN. For 0x3c00
// the exponent is 15 and the fraction 0, so the value is 1024 * 2^(15-25) = 1.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  float v;
  if (exp == 0)
    v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31)
    v = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

// Numeric values of a column into numpy memory; no Python calls, so it runs
// without the GIL.
// Whether fill_numpy copies the column's values as they are stored (so they
// may be left in the file until then).
bool copies_as_stored(const chunked& c, const plan& p) {
  // This has to stay in step with fill_numpy: true is right only where that function takes the
  // values through copy_values. A branch that loads from a->values directly needs them in memory,
  // and builder::ready uses this answer to decide whether to fetch them.
  const data_type& t = c.f->type;
  if (c.f->dictionary) return false;
  if (p.kind != out_kind::numpy && p.kind != out_kind::masked && p.kind != out_kind::datetime_tz)
    return false;
  switch (t.id) {
    case type_id::integer:
      // Integers bound for float64 because of nulls are converted one by one, so their dtype
      // differs from the stored name and the values must be fetched first.
      return p.dtype == int_name(t);
    case type_id::floating:
      // Floats are copied even with nulls, because NaN is written over the null slots afterwards,
      // using validity alone.
      return true;
    case type_id::timestamp:
    case type_id::duration:
      // Other units are multiplied up to nanoseconds, which needs each stored value in memory.
      return t.unit == feather::time_unit::nano;
    default:
      return false;
  }
}

// Writes the chunks one after another into dest, which must have room for c.length elements of
// dtype. It is called without the GIL, so it may not touch Python objects; failures leave as C++
// exceptions, which run_fill translates.
void fill_numpy(feather::file_reader& r, const chunked& c, const std::string& dtype, std::uint8_t* dest) {
  const data_type& t = c.f->type;
  std::int64_t row = 0;
  for (const array* a : c.chunks) {
    const std::int64_t n = a->length;
    if (t.id == type_id::boolean) {
      // Stored booleans are packed eight to a byte while numpy uses a byte each, so they are
      // unpacked. Null slots are not treated here: a plan with nulls is either object, which does
      // not come this way, or masked, where the mask hides them.
      for (std::int64_t i = 0; i < n; ++i) dest[row + i] = feather::get_bit(a->values.data, i);
    } else if (t.id == type_id::integer && dtype == "float64") {
      auto* out = reinterpret_cast<double*>(dest) + row;
      for (std::int64_t i = 0; i < n; ++i) {
        // Validity is tested before the load because the content of a null slot means nothing.
        if (!a->is_valid(i)) {
          out[i] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        switch (t.bit_width) {
          case 8:
            out[i] = t.is_signed ? feather::load<std::int8_t>(a->values, i)
                                 : feather::load<std::uint8_t>(a->values, i);
            break;
          case 16:
            out[i] = t.is_signed ? feather::load<std::int16_t>(a->values, i)
                                 : feather::load<std::uint16_t>(a->values, i);
            break;
          case 32:
            out[i] = t.is_signed ? static_cast<double>(feather::load<std::int32_t>(a->values, i))
                                 : static_cast<double>(feather::load<std::uint32_t>(a->values, i));
            break;
          default:
            // 64-bit integers above 2^53 in magnitude may be rounded here, as a double carries 53
            // significant bits.
            out[i] = t.is_signed ? static_cast<double>(feather::load<std::int64_t>(a->values, i))
                                 : static_cast<double>(feather::load<std::uint64_t>(a->values, i));
        }
      }
    } else if (t.id == type_id::timestamp || t.id == type_id::duration) {
      auto* out = reinterpret_cast<std::int64_t*>(dest) + row;
      const std::int64_t k = ns_factor(t.unit);
      // Nanosecond values need no scaling and are copied in bulk. The loop below then runs only if
      // there are nulls, and just overwrites those slots; for other units it runs over every row
      // and does the conversion as well.
      if (k == 1) r.copy_values(a->values, n * 8, reinterpret_cast<std::uint8_t*>(out));
      for (std::int64_t i = 0; i < n && (k != 1 || a->null_count > 0); ++i) {
        if (!a->is_valid(i)) {
          // The smallest int64 is how numpy and pandas store NaT in nanosecond times.
          out[i] = std::numeric_limits<std::int64_t>::min();
        } else if (k != 1 && __builtin_mul_overflow(feather::load<std::int64_t>(a->values, i), k, &out[i])) {
          // An int64 of nanoseconds reaches about 292 years either side of 1970. A timestamp of
          // 10'000'000'000 seconds would need 10^19 ns, above the limit of about 9.22 * 10^18, so
          // the read is refused instead of wrapping to a wrong date.
          throw feather::error("column '" + c.f->name + "' holds a time of " +
                               std::to_string(feather::load<std::int64_t>(a->values, i)) + " " +
                               feather::describe(t) + " units, outside the range of nanosecond times");
        }
      }
    } else {  // same-width copy: integers, floats
      const int w = feather::fixed_width(t);
      // Null integers are copied along with the rest. They can occur only in masked plans or among
      // dictionary values, and there the mask or the later removal of null categories hides them.
      r.copy_values(a->values, n * w, dest + row * w);
      if (t.id == type_id::floating && a->null_count > 0) {
        for (std::int64_t i = 0; i < n; ++i) {
          if (a->is_valid(i)) continue;
          // w is 2, 4 or 8 bytes, so the slot is found by byte offset, and the NaN is written with
          // memcpy in the matching width.
          std::uint8_t* p = dest + (row + i) * w;
          if (w == 8) {
            const double v = std::numeric_limits<double>::quiet_NaN();
            std::memcpy(p, &v, 8);
          } else if (w == 4) {
            const float v = std::numeric_limits<float>::quiet_NaN();
            std::memcpy(p, &v, 4);
          } else {
            // C++ has no standard half type to convert from here, so the quiet NaN is given as its
            // bit pattern: exponent bits all set and the top fraction bit set.
            const std::uint16_t v = 0x7e00;
            std::memcpy(p, &v, 2);
          }
        }
      }
    }
    row += n;
  }
}

class builder {
 public:
  // Holds the reader by reference, so the reader must live longer than the builder.
  explicit builder(feather::file_reader& r)
      : reader_(r),
        np_(py::module_::import("numpy")),
        pd_(py::module_::import("pandas")),
        dec_(py::module_::import("decimal").attr("Decimal")) {
    // The PyDate_FromDate and PyTime_FromTime macros go through this pointer, which is null in
    // this source file until the import has run.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
  }

  // Fetches what the reader left in the file, unless the plan copies the
  // values straight to their place.
  void ready(std::size_t i, const chunked& c, const plan& p) {
    // Call this after planning and before filling. Planning needs only types and null counts,
    // whereas object, categorical and converting fills load values from memory.
    if (!copies_as_stored(c, p)) reader_.materialize(i);
  }

  // Collects pointers to field i's array in each batch. The values are not touched, so this may be
  // called before ready, and again later for the same field.
  chunked column(std::size_t i) const {
    chunked c{&reader_.schema().fields[i], {}, 0};
    for (const auto& b : reader_.batches()) c.chunks.push_back(&b.columns[i]);
    c.length = reader_.num_rows();
    return c;
  }

  // The column as a one-dimensional numpy or pandas extension array.
  py::object make_1d(const chunked& c, const plan& p) {
    switch (p.kind) {
      case out_kind::numpy: {
        // The array is allocated uninitialised; run_fill writes each element, null slots included.
        py::array a(py::dtype(p.dtype), {c.length}, {});
        run_fill(c, p.dtype, static_cast<std::uint8_t*>(a.mutable_data()));
        return a;
      }
      case out_kind::object: {
        py::array a(py::dtype("O"), {c.length}, {});
        fill_objects(c, static_cast<PyObject**>(a.mutable_data()));
        return a;
      }
      case out_kind::datetime_tz: {
        py::array a(py::dtype("M8[ns]"), {c.length}, {});
        run_fill(c, "datetime64[ns]", static_cast<std::uint8_t*>(a.mutable_data()));
        // The stored integers count from the UTC epoch and stay as they are. The zone sits only in
        // the dtype, so no shifting is needed.
        py::object dtype = pd_.attr("DatetimeTZDtype")(py::arg("tz") = tz_of(c.f->type.timezone));
        return pd_.attr("arrays").attr("DatetimeArray")(a, py::arg("dtype") = dtype);
      }
      case out_kind::masked: {
        py::array values(py::dtype(p.dtype), {c.length}, {});
        run_fill(c, p.dtype, static_cast<std::uint8_t*>(values.mutable_data()));
        py::array_t<bool> mask(c.length);
        auto* m = mask.mutable_data();
        std::int64_t row = 0;
        for (const array* a : c.chunks) {
          // pandas masks are the reverse of validity: true marks a missing value.
          for (std::int64_t i = 0; i < a->length; ++i) m[row + i] = !a->is_valid(i);
          row += a->length;
        }
        // The first letter is enough to tell the classes apart once bool is dealt with, because
        // masked dtypes are otherwise named "float...", "int..." or "uint...".
        const char* cls = p.dtype == "bool"   ? "BooleanArray"
                          : p.dtype[0] == 'f' ? "FloatingArray"
                                              : "IntegerArray";
        return pd_.attr("arrays").attr(cls)(values, mask);
      }
      case out_kind::via_pandas: {
        py::array a(py::dtype("O"), {c.length}, {});
        // Nulls are handed over as pd.NA, the missing value of the pandas string dtype, where the
        // other object fills use None.
        fill_objects(c, static_cast<PyObject**>(a.mutable_data()), pd_.attr("NA"));
        return pd_.attr("array")(a, py::arg("dtype") = p.ext);
      }
      case out_kind::categorical:
        return categorical(c);
    }
    return py::none();
  }

  // Runs fill_numpy with the GIL released. Python exceptions cannot be raised in that state, so
  // the error is kept in failure or err and raised once the inner scope has taken the GIL back.
  void run_fill(const chunked& c, const std::string& dtype, std::uint8_t* dest) {
    std::string failure;
    int err = 0;
    {
      py::gil_scoped_release nogil;
      try {
        fill_numpy(reader_, c, dtype, dest);
      } catch (const feather::error& e) {
        failure = e.what();
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
    }
    if (err) {
      // PyErr_SetFromErrno builds the exception from errno, which may have changed since the
      // failure, so the saved code is put back first.
      errno = err;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    if (!failure.empty()) errors::raise(PyExc_ValueError, failure);
  }

  // New references for every element, replacing what dest holds.
  void fill_objects(const chunked& c, PyObject** dest, py::handle null = py::none()) {
    std::int64_t row = 0;
    for (const array* a : c.chunks) {
      for (std::int64_t i = 0; i < a->length; ++i) {
        // Both branches yield a reference that the array then owns: element returns a new one, and
        // the shared null object is counted up once per slot.
        PyObject* v = a->is_valid(i) ? element(*c.f, *a, i) : null.inc_ref().ptr();
        // The new value is stored before the old one is released, so the slot never holds a dead
        // pointer. The X form is needed because a slot of a fresh object array may be null.
        PyObject* old = dest[row + i];
        dest[row + i] = v;
        Py_XDECREF(old);
      }
      row += a->length;
    }
  }

 private:
  py::object tz_of(const std::string& tz) {
    // Fixed offsets come as "+HH:MM"; names go to pandas as they are.
    if (tz.size() == 6 && (tz[0] == '+' || tz[0] == '-') && tz[3] == ':') {
      // "-05:30" gives 5 * 60 + 30 = 330 minutes, and the sign is applied to the total, so the
      // offset is -330 and not -270.
      const int m = std::stoi(tz.substr(1, 2)) * 60 + std::stoi(tz.substr(4, 2));
      py::object dt = py::module_::import("datetime");
      return dt.attr("timezone")(dt.attr("timedelta")(py::arg("minutes") = tz[0] == '-' ? -m : m));
    }
    return py::str(tz);
  }

  // The field of a dictionary column with the dictionary removed, so that planning and element
  // treat the entries as plain values. It is cached by dictionary id to spare a copy of the field
  // per element. References stay valid as the cache grows, because std::map does not move its
  // nodes.
  const field& value_field(const field& f) {
    auto it = value_fields_.find(f.dictionary->id);
    if (it == value_fields_.end()) {
      field v = f;
      v.dictionary.reset();
      it = value_fields_.emplace(f.dictionary->id, std::move(v)).first;
    }
    return it->second;
  }

  // Reads a dictionary index of any stored width as int64. The caller checks validity first. The
  // last case loads signed 64-bit indices as unsigned and casts back, which keeps their bits.
  static std::int64_t index_at(const data_type& it, const array& a, std::int64_t i) {
    switch (it.bit_width) {
      case 8:
        return it.is_signed ? feather::load<std::int8_t>(a.values, i)
                            : feather::load<std::uint8_t>(a.values, i);
      case 16:
        return it.is_signed ? feather::load<std::int16_t>(a.values, i)
                            : feather::load<std::uint16_t>(a.values, i);
      case 32:
        return it.is_signed ? static_cast<std::int64_t>(feather::load<std::int32_t>(a.values, i))
                            : static_cast<std::int64_t>(feather::load<std::uint32_t>(a.values, i));
      default:
        return static_cast<std::int64_t>(feather::load<std::uint64_t>(a.values, i));
    }
  }

  // Builds codes and categories separately, then repairs both if the dictionary holds nulls or
  // repeated values, which pandas does not accept as categories.
  py::object categorical(const chunked& c) {
    const data_type& it = c.f->dictionary->index_type;
    // pandas codes are signed because -1 means missing, so unsigned indices get the next wider
    // type: a uint8 index of 200 would not fit int8 but does fit int16. 64 bits is the ceiling.
    const int bits = it.is_signed ? it.bit_width : std::min(64, it.bit_width * 2);
    py::array codes(py::dtype("int" + std::to_string(bits)), {c.length}, {});
    auto* raw = static_cast<std::uint8_t*>(codes.mutable_data());
    std::int64_t row = 0;
    for (const array* a : c.chunks) {
      for (std::int64_t i = 0; i < a->length; ++i, ++row) {
        const std::int64_t v = a->is_valid(i) ? index_at(it, *a, i) : -1;
        switch (bits) {
          case 8:
            reinterpret_cast<std::int8_t*>(raw)[row] = static_cast<std::int8_t>(v);
            break;
          case 16:
            reinterpret_cast<std::int16_t*>(raw)[row] = static_cast<std::int16_t>(v);
            break;
          case 32:
            reinterpret_cast<std::int32_t*>(raw)[row] = static_cast<std::int32_t>(v);
            break;
          default:
            reinterpret_cast<std::int64_t*>(raw)[row] = v;
            break;
        }
      }
    }
    const auto& dict = reader_.dictionary(c.f->dictionary->id);
    // The dictionary is wrapped as a column of its own, possibly in several chunks, so that
    // make_1d can build the categories like ordinary data.
    chunked values{&value_field(*c.f), {}, dict.length};
    for (const auto& a : dict.chunks) values.chunks.push_back(&a);
    // Nulls among the values are dropped below, so they do not change the
    // categories' dtype.
    plan vp = default_plan(values);
    const data_type& vt = values.f->type;
    // Without this, a null entry would turn integer categories into float64, although that entry
    // is removed afterwards.
    if (vt.id == type_id::integer) vp = {out_kind::numpy, int_name(vt), ""};
    if (vt.id == type_id::boolean) vp = {out_kind::numpy, "bool", ""};
    py::object cats = make_1d(values, vp);
    py::object index = pd_.attr("Index")(cats);
    py::object codes_obj = codes;
    if (has_nulls(values.chunks) || !py::bool_(index.attr("is_unique"))) {
      // pandas categories are unique and never missing: map the entries.
      py::array_t<bool> valid(values.length);
      // valid runs over the dictionary entries, not the column's rows, and selects those that can
      // become categories.
      auto* v = valid.mutable_data();
      std::int64_t row = 0;
      for (const array* a : values.chunks)
        for (std::int64_t i = 0; i < a->length; ++i) v[row++] = a->is_valid(i);
      // factorize gives each remaining entry the number of its distinct value, in fu[0], and the
      // distinct values in order of appearance, in fu[1].
      py::tuple fu = pd_.attr("factorize")(cats[valid]);
      py::object mapping = np_.attr("full")(values.length + 1, -1, "int64");
      // mapping[-1], the entry past the values, stays -1 for null codes.
      mapping[py::slice(0, values.length, 1)].attr("__setitem__")(valid, fu[0]);
      // Example: entries [a, null, b, a] give valid = [1, 0, 1, 1] and factorize numbers [0, 1,
      // 0], so mapping is [0, -1, 1, 0, -1]. Codes [3, 1, -1, 2] then become [0, -1, -1, 1]: the
      // repeated a is merged, while the null entry and the null row both end up missing.
      codes_obj = mapping.attr("take")(codes);
      index = pd_.attr("Index")(fu[1]);
    }
    py::object dtype = pd_.attr("CategoricalDtype")(index, py::arg("ordered") = c.f->dictionary->ordered);
    return pd_.attr("Categorical").attr("from_codes")(codes_obj, py::arg("dtype") = dtype);
  }

  // Most of the cost of a text column is here, so pure ASCII skips the decoder. Empty text takes
  // the ASCII path too.
  PyObject* text(const std::uint8_t* p, std::int64_t n, const field& f) {
    bool ascii = true;
    for (std::int64_t i = 0; i < n; ++i)
      if (p[i] & 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      // A maximum character of 127 gives a compact string with one byte per character, which is
      // why the bytes may be copied in only after each was seen to be below 0x80.
      PyObject* s = PyUnicode_New(n, 127);
      if (!s) throw py::error_already_set();
      std::memcpy(PyUnicode_1BYTE_DATA(s), p, static_cast<std::size_t>(n));
      return s;
    }
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), n, "strict");
    if (!s) {
      // The decoder has left its own exception set. It is cleared so that the one raised instead
      // can name the column.
      PyErr_Clear();
      errors::raise(PyExc_ValueError,
                    "corrupt Feather file: column '" + f.name + "' holds text that is not UTF-8");
    }
    return s;
  }

  // Turns the null result of a failed Python C call into a C++ exception carrying the Python
  // error, so element does not return null for it.
  PyObject* checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
  }

  // One valid element as a new Python object.
  PyObject* element(const field& f, const array& a, std::int64_t i) {
    const data_type& t = f.type;
    if (f.dictionary) {
      // The index counts through the dictionary's chunks, and each chunk passed is subtracted.
      // With chunks of 3 and 2 entries, index 4 becomes 1 in the second chunk. An index past the
      // last chunk gives None.
      std::int64_t k = index_at(f.dictionary->index_type, a, i);
      for (const auto& chunk : reader_.dictionary(f.dictionary->id).chunks) {
        if (k < chunk.length)
          return chunk.is_valid(k) ? element(value_field(f), chunk, k) : py::none().release().ptr();
        k -= chunk.length;
      }
      return py::none().release().ptr();
    }
    switch (t.id) {
      case type_id::null:
        return py::none().release().ptr();
      case type_id::boolean:
        return py::bool_(feather::get_bit(a.values.data, i)).release().ptr();
      case type_id::integer:
        switch (t.bit_width) {
          case 8:
            return checked(PyLong_FromLong(t.is_signed ? feather::load<std::int8_t>(a.values, i)
                                                       : feather::load<std::uint8_t>(a.values, i)));
          case 16:
            return checked(PyLong_FromLong(t.is_signed ? feather::load<std::int16_t>(a.values, i)
                                                       : feather::load<std::uint16_t>(a.values, i)));
          case 32:
            return checked(PyLong_FromLongLong(
                t.is_signed ? static_cast<long long>(feather::load<std::int32_t>(a.values, i))
                            : static_cast<long long>(feather::load<std::uint32_t>(a.values, i))));
          default:
            return checked(t.is_signed
                               ? PyLong_FromLongLong(feather::load<std::int64_t>(a.values, i))
                               : PyLong_FromUnsignedLongLong(feather::load<std::uint64_t>(a.values, i)));
        }
      case type_id::floating:
        if (t.bit_width == 64) return checked(PyFloat_FromDouble(feather::load<double>(a.values, i)));
        if (t.bit_width == 32) return checked(PyFloat_FromDouble(feather::load<float>(a.values, i)));
        return checked(PyFloat_FromDouble(half_to_float(feather::load<std::uint16_t>(a.values, i))));
      case type_id::utf8:
      case type_id::large_utf8:
      case type_id::binary:
      case type_id::large_binary: {
        // Value i occupies the bytes from offset i up to offset i + 1, so there is one more offset
        // than there are values, and equal offsets mean an empty value. The large types differ
        // only in having 64-bit offsets.
        const bool large = feather::has_large_offsets(t);
        const std::int64_t s =
            large ? feather::load<std::int64_t>(a.offsets, i) : feather::load<std::int32_t>(a.offsets, i);
        const std::int64_t e = large ? feather::load<std::int64_t>(a.offsets, i + 1)
                                     : feather::load<std::int32_t>(a.offsets, i + 1);
        if (t.id == type_id::utf8 || t.id == type_id::large_utf8) return text(a.values.data + s, e - s, f);
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(a.values.data + s), e - s));
      }
      case type_id::fixed_size_binary:
        return checked(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(a.values.data + i * t.byte_width), t.byte_width));
      case type_id::date: {
        // Dates are stored either as 32-bit day counts or as 64-bit milliseconds; both are brought
        // to days since 1970 before the calendar conversion.
        const std::int64_t days = t.dunit == feather::date_unit::day
                                      ? feather::load<std::int32_t>(a.values, i)
                                      : floor_div_day_ms(feather::load<std::int64_t>(a.values, i));
        const civil::ymd d = civil::civil_from_days(days);
        return checked(PyDate_FromDate(d.year, static_cast<int>(d.month), static_cast<int>(d.day)));
      }
      case type_id::time: {
        const std::int64_t v = t.bit_width == 32 ? feather::load<std::int32_t>(a.values, i)
                                                 : feather::load<std::int64_t>(a.values, i);
        const std::int64_t k = ns_factor(t.unit);
        // The limit is one day in the column's own unit, 86'400 for seconds, and that value itself
        // is refused. Checking before the multiplication also keeps v * k from overflowing.
        if (v < 0 || v >= 86'400'000'000'000 / k)
          errors::raise(PyExc_ValueError, "column '" + f.name + "' holds a time of day out of range");
        const std::int64_t ns = v * k;
        // Python times stop at microseconds, so the last three digits are cut off:
        // 45'296'123'456'789 ns becomes 45'296'123'456 us, which is 12:34:56.123456.
        const std::int64_t us = ns / 1000;
        return checked(
            PyTime_FromTime(static_cast<int>(us / 3'600'000'000), static_cast<int>(us / 60'000'000 % 60),
                            static_cast<int>(us / 1'000'000 % 60), static_cast<int>(us % 1'000'000)));
      }
      case type_id::timestamp:
      case type_id::duration: {
        std::int64_t ns;
        if (__builtin_mul_overflow(feather::load<std::int64_t>(a.values, i), ns_factor(t.unit), &ns))
          errors::raise(PyExc_ValueError,
                        "column '" + f.name + "' holds a time outside the range of nanosecond times");
        if (t.id == type_id::duration) return pd_.attr("Timedelta")(ns).release().ptr();
        py::object ts = pd_.attr("Timestamp")(ns);
        // Stored times with a zone are UTC instants. The timestamp is first marked as UTC and then
        // converted, which changes the displayed clock time but not the instant.
        if (!t.timezone.empty()) ts = ts.attr("tz_localize")("UTC").attr("tz_convert")(tz_of(t.timezone));
        return ts.release().ptr();
      }
      case type_id::decimal: {
        if (t.bit_width != 128) throw feather::unsupported("decimal256 values are not supported");
        // The 16 bytes are a little-endian two's complement integer, wider than any standard C++
        // type, so Python's int does the conversion.
        py::object v = py::int_(0).attr("from_bytes")(
            py::bytes(reinterpret_cast<const char*>(a.values.data + i * 16), 16), "little",
            py::arg("signed") = true);
        // The decimal is built from text to keep it exact: an unscaled 12345 with scale 2 becomes
        // "12345E-2", that is 123.45. A negative scale gives a positive exponent.
        const std::string text_value = detail::str_of(v) + "E" + std::to_string(-t.scale);
        return dec_(text_value).release().ptr();
      }
      case type_id::list:
      case type_id::large_list:
      case type_id::fixed_size_list: {
        std::int64_t s, e;
        if (t.id == type_id::fixed_size_list) {
          // For this type byte_width holds the number of items per list, not bytes. With 3 items
          // per list, list 2 takes child elements 6, 7 and 8.
          s = i * t.byte_width;
          e = s + t.byte_width;
        } else if (t.id == type_id::large_list) {
          s = feather::load<std::int64_t>(a.offsets, i);
          e = feather::load<std::int64_t>(a.offsets, i + 1);
        } else {
          s = feather::load<std::int32_t>(a.offsets, i);
          e = feather::load<std::int32_t>(a.offsets, i + 1);
        }
        py::list out;
        const array& child = a.children[0];
        // s and e index the child array, not its bytes, and the child may itself be a list or
        // struct. An empty range gives an empty list, which is distinct from a null list.
        for (std::int64_t j = s; j < e; ++j)
          out.append(child.is_valid(j) ? py::reinterpret_steal<py::object>(element(f.children[0], child, j))
                                       : py::none());
        return out.release().ptr();
      }
      case type_id::struct_: {
        py::dict out;
        // A struct's fields are parallel arrays, so the same i is used in each child. If two
        // fields share a name, the later one replaces the earlier in the dict.
        for (std::size_t k = 0; k < f.children.size(); ++k) {
          const array& child = a.children[k];
          out[py::str(f.children[k].name)] =
              child.is_valid(i) ? py::reinterpret_steal<py::object>(element(f.children[k], child, i))
                                : py::none();
        }
        return out.release().ptr();
      }
    }
    return py::none().release().ptr();
  }

  feather::file_reader& reader_;
  py::module_ np_, pd_;
  py::object dec_;
  std::map<std::int64_t, field> value_fields_;
};

// Returns the parsed "pandas" entry as a dict, or None if there is no such entry, it does not
// parse or it is not a JSON object. None is not an error: columns then take their default plans,
// and the row index is a plain range.
py::object pandas_metadata(const feather::schema& s) {
  for (const auto& [k, v] : s.metadata) {
    if (k != "pandas") continue;
    try {
      py::object m = py::module_::import("json").attr("loads")(py::bytes(v));
      if (py::isinstance<py::dict>(m)) return m;
    } catch (py::error_already_set&) {
      // Unreadable pandas metadata: read the columns with the defaults.
    }
  }
  return py::none();
}

}  // namespace

py::object read_feather(py::handle source, py::handle columns) {
  // A path is read piece by piece, numeric values straight into their
  // blocks; anything else is read into memory first.
  source_bytes src;
  int fd = -1;
  std::unique_ptr<feather::source> file;
  // Bytes-like objects are tested first, so a bytes argument is taken as file content and never as
  // a path.
  if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) || PyMemoryView_Check(source.ptr())) {
    src.from_buffer(source);
  } else if (auto path = detail::path_of(source)) {
    // Opening a directory for reading succeeds on Linux, hence the separate check that reports it
    // as EISDIR at once.
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      // Set after close, which may itself change errno. With fd back at -1, the error branch below
      // handles this like a failed open.
      errno = EISDIR;
    }
    if (fd < 0) detail::raise_os_error(errno, source);
  } else if (py::hasattr(source, "read")) {
    py::object data = source.attr("read")();
    src.from_buffer(data);
  } else {
    errors::raise(PyExc_TypeError, "a Feather file comes from a path, a binary file object or bytes, not " +
                                       std::string(Py_TYPE(source.ptr())->tp_name));
  }
  // Closes the descriptor on every way out from here, including exceptions. It must stay open
  // until the columns are filled, because deferred values are read only then.
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } close_fd{fd};

  std::unique_ptr<feather::file_reader> reader;
  // As in run_fill, errors met without the GIL are stored and raised after it is held again.
  std::string failure;
  bool unsupported = false;
  int err = 0;
  {
    py::gil_scoped_release nogil;
    try {
      if (fd >= 0) {
        file = std::make_unique<feather::fd_source>(fd);
        feather::read_options options;
        // With this set, a column's values may still be in the file after the reader is built, so
        // each column must go through builder::ready before it is filled.
        options.defer_values = true;
        reader = std::make_unique<feather::file_reader>(*file, options);
      } else {
        reader = std::make_unique<feather::file_reader>(src.span);
      }
    } catch (const feather::unsupported& e) {
      failure = e.what();
      unsupported = true;
    } catch (const feather::error& e) {
      failure = e.what();
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err) detail::raise_os_error(err, source);
  // The reader is still null exactly when its construction threw, so an unsupported feature
  // becomes NotImplementedError and other format errors become ValueError.
  if (!reader) errors::raise(unsupported ? PyExc_NotImplementedError : PyExc_ValueError, failure);

  py::module_ pd = py::module_::import("pandas");
  py::module_ np = py::module_::import("numpy");
  const auto& fields = reader->schema().fields;
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  // Returns the first field with that name, or -1. If names repeat, the later fields cannot be
  // reached by name.
  const auto find = [&](const std::string& n) -> std::int64_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return static_cast<std::int64_t>(i);
    return -1;
  };

  py::object meta = pandas_metadata(reader->schema());
  // Metadata by stored field name, used to recover dtypes and index names. If two records give the
  // same field name, the later one wins.
  std::map<std::string, py::object> entries;
  std::vector<std::int64_t> index_fields;
  py::object range = py::none();
  py::object column_index_meta = py::none();
  if (!meta.is_none()) {
    py::object cols = meta.attr("get")("columns", py::list());
    if (py::isinstance<py::list>(cols))
      for (py::handle e : cols)
        if (py::isinstance<py::dict>(e)) {
          py::object fname = py::reinterpret_borrow<py::dict>(e).attr("get")("field_name");
          if (auto name = detail::name_of(fname)) entries[*name] = py::reinterpret_borrow<py::object>(e);
        }
    py::object idx = meta.attr("get")("index_columns", py::list());
    if (py::isinstance<py::list>(idx))
      for (py::handle e : idx) {
        // An index column is recorded either as a field name or, for a range that was not stored
        // as data, as a dict of kind "range". Names that are not in the file are passed over.
        if (py::isinstance<py::str>(e)) {
          const auto name = detail::name_of(e);
          const std::int64_t k = name ? find(*name) : -1;
          if (k >= 0) index_fields.push_back(k);
        } else if (py::isinstance<py::dict>(e) &&
                   detail::name_of(e.attr("get")("kind")) == std::optional<std::string>("range")) {
          range = py::reinterpret_borrow<py::object>(e);
        }
      }
    py::object ci = meta.attr("get")("column_indexes", py::list());
    if (py::isinstance<py::list>(ci) && py::len(ci) == 1 && py::isinstance<py::dict>(ci[py::int_(0)]))
      column_index_meta = ci[py::int_(0)];
  }
  const auto entry_of = [&](std::size_t i) -> py::object {
    auto it = entries.find(names[i]);
    return it == entries.end() ? py::none() : it->second;
  };

  std::vector<std::int64_t> data_fields;
  if (columns.is_none()) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (std::find(index_fields.begin(), index_fields.end(), static_cast<std::int64_t>(i)) ==
          index_fields.end())
        data_fields.push_back(static_cast<std::int64_t>(i));
  } else {
    // A requested list fixes the order of the result and may repeat a column. It may also name an
    // index field, which then appears as data while still serving as the row index.
    for (py::handle c : columns) {
      const auto name = detail::name_of(py::str(c));
      const std::int64_t k = name ? find(*name) : -1;
      if (k < 0) errors::raise(PyExc_KeyError, "no column " + pyvalue::repr(c) + " in the Feather file");
      data_fields.push_back(k);
    }
  }

  builder b(*reader);
  const std::int64_t n = reader->num_rows();

  // Numeric columns of one dtype share one two-dimensional block, filled in
  // place; object columns share one block; extension arrays get one each.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> numpy_groups;
  std::vector<std::pair<std::int64_t, std::size_t>> object_group;
  py::list blocks;
  for (std::size_t pos = 0; pos < data_fields.size(); ++pos) {
    const auto fi = static_cast<std::size_t>(data_fields[pos]);
    const chunked c = b.column(fi);
    const plan p = plan_for(c, entry_of(fi));
    // The plan comes first because it decides whether the values can stay in the file until
    // run_fill copies them.
    b.ready(fi, c, p);
    if (p.kind == out_kind::numpy)
      numpy_groups[p.dtype].emplace_back(static_cast<std::int64_t>(pos), fi);
    else if (p.kind == out_kind::object)
      object_group.emplace_back(static_cast<std::int64_t>(pos), fi);
    else
      blocks.append(frame_blocks::make_block(b.make_1d(c, p), {static_cast<std::int64_t>(pos)}));
  }
  for (const auto& [dtype, members] : numpy_groups) {
    // One row per column, in C order, so each column is a contiguous run of n elements that can be
    // filled on its own.
    py::array block(py::dtype(dtype), {static_cast<py::ssize_t>(members.size()), static_cast<py::ssize_t>(n)},
                    {});
    auto* base = static_cast<std::uint8_t*>(block.mutable_data());
    std::vector<std::int64_t> placement;
    for (std::size_t j = 0; j < members.size(); ++j) {
      // The offset is in bytes. With float64 and n = 100, member 2 starts at 2 * 100 * 8 = 1600.
      b.run_fill(b.column(members[j].second), dtype,
                 base + j * static_cast<std::size_t>(n) * block.itemsize());
      // Records which result column each row of the block stands for, in the same order as the
      // rows were filled.
      placement.push_back(members[j].first);
    }
    blocks.append(frame_blocks::make_block(block, placement));
  }
  if (!object_group.empty()) {
    py::array block(py::dtype("O"),
                    {static_cast<py::ssize_t>(object_group.size()), static_cast<py::ssize_t>(n)}, {});
    auto* base = static_cast<PyObject**>(block.mutable_data());
    std::vector<std::int64_t> placement;
    for (std::size_t j = 0; j < object_group.size(); ++j) {
      // Here base is a PyObject pointer, so the step is counted in elements and needs no item
      // size.
      b.fill_objects(b.column(object_group[j].second), base + j * static_cast<std::size_t>(n));
      placement.push_back(object_group[j].first);
    }
    blocks.append(frame_blocks::make_block(block, placement));
  }

  // Column labels, back in the kind they were written in.
  py::list label_list;
  for (std::int64_t fi : data_fields)
    label_list.append(py::bytes(names[static_cast<std::size_t>(fi)]).attr("decode")("utf-8"));
  py::object labels = pd.attr("Index")(label_list, py::arg("dtype") = "object");
  if (!column_index_meta.is_none()) {
    py::dict ci = column_index_meta;
    py::object nt = ci.attr("get")("numpy_type");
    // Field names are text in the file, so integer labels are restored by a cast: "0" and "1"
    // become 0 and 1. With no columns the labels stay as an empty object index.
    if (detail::name_of(nt) == std::optional<std::string>("int64") && !data_fields.empty()) {
      try {
        labels = labels.attr("astype")("int64");
      } catch (py::error_already_set&) {
        // labels that are not numbers stay text
      }
    }
    labels.attr("name") = ci.attr("get")("name");
  }

  // The row index.
  py::object index;
  // Index columns stored in the file take precedence over a recorded range; without either, rows
  // are numbered from 0.
  if (!index_fields.empty()) {
    py::list arrays, level_names;
    for (std::int64_t fi : index_fields) {
      const chunked c = b.column(static_cast<std::size_t>(fi));
      py::object e = entry_of(static_cast<std::size_t>(fi));
      const plan p = plan_for(c, e);
      b.ready(static_cast<std::size_t>(fi), c, p);
      arrays.append(b.make_1d(c, p));
      // The name comes from the metadata when there is a record, so an unnamed index gets None
      // back instead of the field name used to store it.
      level_names.append(
          e.is_none() ? py::object(py::bytes(names[static_cast<std::size_t>(fi)]).attr("decode")("utf-8"))
                      : e.attr("get")("name"));
    }
    if (index_fields.size() == 1)
      index = pd.attr("Index")(arrays[0], py::arg("name") = level_names[0], py::arg("copy") = false);
    else
      index = pd.attr("MultiIndex").attr("from_arrays")(arrays, py::arg("names") = level_names);
  } else if (!range.is_none()) {
    py::dict r = range;
    index = pd.attr("RangeIndex")(r.attr("get")("start", 0), r.attr("get")("stop", 0),
                                  r.attr("get")("step", 1), py::arg("name") = r.attr("get")("name"));
    // The recorded range is used only if it has as many entries as there are rows. A range of 10
    // over 7 rows is replaced by 0 to 6, and its name goes with it.
    if (static_cast<std::int64_t>(py::len(index)) != n) index = pd.attr("RangeIndex")(n);
  } else {
    index = pd.attr("RangeIndex")(n);
  }

  return frame_blocks::frame(blocks, labels, index);
}

}  // namespace zx::feather_frame
