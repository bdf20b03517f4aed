// Writing Feather (Arrow IPC file format, metadata version 5) files.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "core/feather/metadata.hpp"
#include "core/feather/types.hpp"

namespace zx::feather {

// Where the bytes go.
class sink {
 public:
  virtual ~sink() = default;
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
};

class vector_sink : public sink {
 public:
  std::vector<std::uint8_t> data;
  void write(const std::uint8_t* p, std::size_t n) override { data.insert(data.end(), p, p + n); }
};

// Small writes gathered, large ones passed straight from the caller's memory
// to deliver().
class buffered_sink : public sink {
 public:
  void write(const std::uint8_t* p, std::size_t n) override;
  void flush();

 protected:
  virtual void deliver(const std::uint8_t* p, std::size_t n) = 0;

 private:
  std::vector<std::uint8_t> pending_;
};

// An open file descriptor (the caller's; flush() before closing it).
// Failures throw std::system_error.
class fd_sink final : public buffered_sink {
 public:
  explicit fd_sink(int fd) : fd_(fd) {}

 private:
  void deliver(const std::uint8_t* p, std::size_t n) override;
  int fd_;
};

struct write_options {
  codec compression = codec::lz4_frame;
  int level = 0;  // 0: the codec's default
};

// Writes a file message by message: the schema at construction, then
// dictionaries, then record batches, then finish().  Arrays must be exactly
// as long as their batch, with offsets starting at 0 (see slice()).
class file_writer {
 public:
  file_writer(sink& out, schema s, write_options options = {});
  void write_dictionary(std::int64_t id, const array& values, bool is_delta = false);
  void write_batch(std::int64_t length, std::span<const array> columns);
  void finish();

 private:
  struct piece {
    const std::uint8_t* data;
    std::int64_t size;
  };
  void collect(const field& f, const array& a, bool dictionary_values, batch_meta& meta,
               std::vector<piece>& pieces);
  block write_message(const std::vector<std::uint8_t>& flatbuffer, const std::vector<piece>& body,
                      std::int64_t body_length);
  std::int64_t layout(batch_meta& meta, std::vector<piece>& pieces);
  void put(const std::uint8_t* p, std::size_t n);

  sink& out_;
  schema schema_;
  write_options options_;
  std::int64_t pos_ = 0;
  std::vector<block> dictionaries_;
  std::vector<block> batches_;
  std::vector<std::uint8_t> compressed_;
  std::vector<std::int64_t> compressed_at_;
  bool finished_ = false;
};

// Memory for arrays that slicing has to rebuild (shifted bitmaps, rebased
// offsets).
class arena {
 public:
  std::uint8_t* allocate(std::size_t n);
  void clear() { blocks_.clear(); }

 private:
  std::deque<std::vector<std::uint8_t>> blocks_;
};

// Rows [start, start + length) of a column as an array the writer takes:
// null count of the slice, bitmaps starting at bit 0, offsets from 0.
array slice(const field& f, const array& a, std::int64_t start, std::int64_t length, arena& mem);

// Counts the zero bits (nulls) in bits [start, start + length).
std::int64_t count_unset(const std::uint8_t* bits, std::int64_t start, std::int64_t length);

// Writes a whole table: the dictionaries, then the columns in record batches
// of at most chunk_rows rows.  Each column is an array of num_rows values.
struct dictionary_input {
  std::int64_t id;
  array values;
};
void write_table(sink& out, const schema& s, std::span<const array> columns, std::int64_t num_rows,
                 std::span<const dictionary_input> dictionaries, const write_options& options,
                 std::int64_t chunk_rows = 65536);

}  // namespace zx::feather
