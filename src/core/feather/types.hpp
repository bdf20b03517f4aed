// The Arrow data model as far as Feather (Arrow IPC file) files need it: types,
// fields, schemas, and columns as views of buffers owned elsewhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zx::feather {

// A file that is not a Feather file, is truncated or is corrupt, or a column
// that cannot be written.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A well-formed file that uses a part of the format this library does not
// handle (unions, intervals, big-endian data, ...).
class unsupported : public error {
 public:
  using error::error;
};

enum class type_id : std::uint8_t {
  null,
  boolean,
  integer,
  floating,
  binary,
  utf8,
  large_binary,
  large_utf8,
  fixed_size_binary,
  date,
  time,
  timestamp,
  duration,
  decimal,
  list,
  large_list,
  fixed_size_list,
  struct_,
};

enum class time_unit : std::uint8_t { second, milli, micro, nano };
enum class date_unit : std::uint8_t { day, milli };

struct data_type {
  type_id id = type_id::null;
  int bit_width = 0;                   // integer 8..64, floating 16/32/64, time 32/64, decimal 128/256
  bool is_signed = true;               // integer
  time_unit unit = time_unit::milli;   // time, timestamp, duration
  date_unit dunit = date_unit::milli;  // date
  std::string timezone;                // timestamp; empty: naive
  std::int32_t byte_width = 0;         // fixed_size_binary; list size of fixed_size_list
  std::int32_t precision = 0;          // decimal
  std::int32_t scale = 0;              // decimal

  bool operator==(const data_type&) const = default;

  static data_type of(type_id id) {
    data_type d;
    d.id = id;
    return d;
  }
  static data_type int_(int bits, bool is_signed) {
    data_type d = of(type_id::integer);
    d.bit_width = bits;
    d.is_signed = is_signed;
    return d;
  }
  static data_type float_(int bits) {
    data_type d = of(type_id::floating);
    d.bit_width = bits;
    return d;
  }
  static data_type timestamp(time_unit u, std::string tz = {}) {
    data_type d = of(type_id::timestamp);
    d.bit_width = 64;
    d.unit = u;
    d.timezone = std::move(tz);
    return d;
  }
  static data_type date32() {
    data_type d = of(type_id::date);
    d.bit_width = 32;
    d.dunit = date_unit::day;
    return d;
  }
  static data_type date64() {
    data_type d = of(type_id::date);
    d.bit_width = 64;
    return d;
  }
};

using key_values = std::vector<std::pair<std::string, std::string>>;

struct dictionary_encoding {
  std::int64_t id = 0;
  data_type index_type = data_type::int_(32, true);
  bool ordered = false;
  bool operator==(const dictionary_encoding&) const = default;
};

struct field {
  std::string name;
  bool nullable = true;
  data_type type;  // for a dictionary-encoded field: the type of the dictionary's values
  std::optional<dictionary_encoding> dictionary;
  std::vector<field> children;
  key_values metadata;
  bool operator==(const field&) const = default;
};

struct schema {
  std::vector<field> fields;
  key_values metadata;
  bool operator==(const schema&) const = default;
};

// Bytes owned by someone else (the file image, a decompressed copy, a numpy
// array).
// A reader asked to defer the values of fixed-width columns leaves data null
// and sets deferred: the bytes are fetched with file_reader::copy_values or
// file_reader::materialize.
struct buffer_view {
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
  std::int64_t deferred = -1;
};

// One column of one record batch (or one dictionary), in Arrow's layout:
// validity bitmap (empty when null_count is 0), then, by type, offsets
// (var-length and lists) and values (fixed-width data, boolean bitmap, bytes
// of var-length values).  A dictionary-encoded column holds its indices.
struct array {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  buffer_view validity;
  buffer_view offsets;
  buffer_view values;
  std::vector<array> children;

  bool is_valid(std::int64_t i) const {
    return null_count == 0 || validity.size == 0 || ((validity.data[i >> 3] >> (i & 7)) & 1);
  }
};

inline bool get_bit(const std::uint8_t* bits, std::int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// An element of a buffer, read without alignment assumptions.
template <typename T>
T load(const buffer_view& b, std::int64_t i) {
  T v;
  std::memcpy(&v, b.data + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// Width in bytes of one value of a fixed-width type (0 for others; booleans
// are bits).
int fixed_width(const data_type& t);
bool is_var_length(const data_type& t);  // binary, utf8 and their large forms
bool has_large_offsets(const data_type& t);
std::string describe(const data_type& t);  // "int64", "timestamp[ms, tz=UTC]", ...

}  // namespace zx::feather
