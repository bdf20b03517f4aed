// Reading Feather (Arrow IPC file format) files from memory.
//
// Opening a file decodes and checks all of it: magic, footer, schema,
// dictionaries and every record batch; every buffer of every column lies
// inside the file, offsets and dictionary indices are in range, compressed
// buffers decompress to their recorded size.  A consumer may then read any
// element of any column without further checks.  A bad or truncated file
// throws feather::error (feather::unsupported for well-formed files that use
// parts of the format not handled here).
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/feather/metadata.hpp"
#include "core/feather/types.hpp"

namespace zx::feather {

// Where a reader gets its bytes.
class source {
 public:
  virtual ~source() = default;
  virtual std::int64_t size() const = 0;
  // Bytes [offset, offset + n), valid while the source lives; the range is
  // within size().
  virtual const std::uint8_t* read(std::int64_t offset, std::int64_t n) = 0;
  // The same bytes copied into dest.
  virtual void read_into(std::int64_t offset, std::int64_t n, std::uint8_t* dest) = 0;
};

class memory_source final : public source {
 public:
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  const std::uint8_t* read(std::int64_t offset, std::int64_t) override { return bytes_.data() + offset; }
  void read_into(std::int64_t offset, std::int64_t n, std::uint8_t* dest) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// An open file, read piece by piece with pread (never mapped, so a file that
// shrinks meanwhile gives an error rather than a fault).  I/O failures throw
// std::system_error; a file shorter than it was throws feather::error.
class fd_source final : public source {
 public:
  explicit fd_source(int fd);  // the descriptor stays the caller's
  std::int64_t size() const override { return size_; }
  const std::uint8_t* read(std::int64_t offset, std::int64_t n) override;
  void read_into(std::int64_t offset, std::int64_t n, std::uint8_t* dest) override;

 private:
  int fd_;
  std::int64_t size_ = 0;
  std::deque<std::unique_ptr<std::uint8_t[]>> owned_;
};

struct read_options {
  // Upper bound on the bytes that decompression may produce for the whole
  // file (a guard against corrupt length prefixes; unlimited by default).
  std::int64_t max_decompressed = std::numeric_limits<std::int64_t>::max();
  // Leave the values of fixed-width columns (numbers, times) unread, so a
  // consumer can copy or decompress them straight to their destination.
  bool defer_values = false;
};

struct record_batch {
  std::int64_t length = 0;
  std::vector<array> columns;  // one per schema field
};

// The values of one dictionary: the first batch and any deltas, in order.
struct dictionary_values {
  std::vector<array> chunks;
  std::int64_t length = 0;
};

class file_reader {
 public:
  // Reads from memory that must outlive the reader (uncompressed buffers are
  // views of it).
  explicit file_reader(std::span<const std::uint8_t> file, read_options options = {});
  // Reads from a source that must outlive the reader.
  explicit file_reader(source& src, read_options options = {});

  const feather::schema& schema() const { return schema_; }
  const std::vector<record_batch>& batches() const { return batches_; }
  std::int64_t num_rows() const { return num_rows_; }
  // The dictionary of a dictionary-encoded field (empty when the file has
  // none for it).
  const dictionary_values& dictionary(std::int64_t id) const;

  // The first n bytes of a buffer (deferred or not) into dest.
  void copy_values(const buffer_view& b, std::int64_t n, std::uint8_t* dest);
  // Fetches every deferred buffer of column i in every batch.
  void materialize(std::size_t column);

 private:
  struct deferred_buffer {
    std::int64_t offset;             // in the source, for raw bytes
    const std::uint8_t* compressed;  // the compressed bytes, already read
    std::int64_t stored;             // bytes stored
    std::int64_t size;               // bytes they stand for
    codec compression;
  };
  struct message_view {
    message_meta meta;
    std::int64_t body_offset = 0;
  };
  void open(read_options options);
  message_view read_message(const block& b, std::int64_t stream_size);
  std::uint8_t* allocate(std::int64_t n);
  void count_decompressed(std::int64_t n);
  void materialize(array& a);

  friend struct batch_loader;

  std::unique_ptr<memory_source> own_source_;
  source* src_ = nullptr;
  read_options options_;
  feather::schema schema_;
  std::vector<std::pair<std::int64_t, dictionary_values>> dictionaries_;
  std::vector<record_batch> batches_;
  std::vector<deferred_buffer> deferred_;
  std::int64_t num_rows_ = 0;
  std::int64_t decompressed_ = 0;
  std::deque<std::unique_ptr<std::uint8_t[]>> owned_;  // decompressed and fetched buffers
};

// The field whose dictionary has this id (searching nested fields too), or
// nullptr.
const field* find_dictionary_field(const schema& s, std::int64_t id);

}  // namespace zx::feather
