// A small flatbuffer reader and builder for the Arrow IPC metadata.
//
// Hand-written rather than generated: the metadata uses a dozen tables, and a
// reader in which every access is checked against the buffer is simpler to
// trust (and to fuzz) than generated accessors plus a separate verifier pass
// that every caller must remember to run.  The builder lays buffers out the
// way the reference builder does (back to front, vtables before tables,
// scalars aligned to their size), so any flatbuffer reader takes them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/feather/types.hpp"

namespace zx::feather::fb {

// A table inside a buffer.  All accessors check bounds and throw
// feather::error on a malformed buffer; absent fields give the default.
class table {
 public:
  static table root(std::span<const std::uint8_t> buf);

  bool has(int slot) const { return field_pos(slot, 1) != 0; }
  template <typename T>
  T scalar(int slot, T def) const {
    const std::size_t p = field_pos(slot, sizeof(T));
    if (!p) return def;
    T v;
    std::memcpy(&v, buf_.data() + p, sizeof(T));
    return v;
  }
  std::optional<table> sub(int slot) const;
  std::optional<std::string_view> str(int slot) const;

  // A vector field: count elements of elem_size bytes starting at pos.
  struct vec {
    std::size_t pos = 0;
    std::size_t count = 0;
  };
  std::optional<vec> vector(int slot, std::size_t elem_size) const;
  table table_at(const vec& v, std::size_t i) const;              // vector of tables
  std::string_view string_at(const vec& v, std::size_t i) const;  // vector of strings
  template <typename T>
  T struct_field(const vec& v, std::size_t i, std::size_t elem_size, std::size_t offset) const {
    T x;
    std::memcpy(&x, buf_.data() + v.pos + i * elem_size + offset, sizeof(T));
    return x;
  }

 private:
  table(std::span<const std::uint8_t> buf, std::size_t pos);
  std::size_t field_pos(int slot, std::size_t size) const;  // 0 when absent
  std::size_t deref(std::size_t at) const;                  // follow a uoffset
  std::string_view string_from(std::size_t at) const;

  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t vtable_ = 0;
  std::size_t vtable_size_ = 0;
  std::size_t table_size_ = 0;
};

// Builds a flatbuffer back to front.  Objects are referred to by their
// distance from the end of the buffer (what add_offset takes).
class builder {
 public:
  using ref = std::uint32_t;

  ref create_string(std::string_view s);
  // A vector of previously built objects (tables or strings).
  ref create_offset_vector(const std::vector<ref>& items);
  // A vector of inline structs, given as their bytes (count * elem_size).
  ref create_struct_vector(const void* data, std::size_t count, std::size_t elem_size, std::size_t align);
  template <typename T>
  ref create_scalar_vector(const std::vector<T>& v) {
    return create_struct_vector(v.data(), v.size(), sizeof(T), sizeof(T));
  }

  void start_table();
  template <typename T>
  void add_scalar(int slot, T v) {
    align(sizeof(T));
    push(&v, sizeof(T));
    track(slot);
  }
  void add_offset(int slot, ref r);
  ref end_table();

  // Finishes the buffer with root as its root table; the size is a multiple
  // of 8 and every scalar is aligned for a buffer that starts 8-aligned.
  std::vector<std::uint8_t> finish(ref root);

 private:
  std::uint32_t size() const { return static_cast<std::uint32_t>(data_.size() - head_); }
  void reserve(std::size_t n);
  void push(const void* p, std::size_t n);
  void pad(std::size_t n);
  void align(std::size_t a);
  void pre_align(std::size_t len, std::size_t a);  // so that after len more bytes, size is a-aligned
  std::uint32_t refer(ref r);
  void track(int slot);

  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(256);
  std::size_t head_ = 256;
  std::size_t min_align_ = 1;
  std::uint32_t table_start_ = 0;
  std::vector<std::pair<int, std::uint32_t>> fields_;
};

}  // namespace zx::feather::fb
