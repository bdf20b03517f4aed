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

struct read_options {
  // Upper bound on the bytes that decompression may produce for the whole
  // file (a guard against corrupt length prefixes; unlimited by default).
  std::int64_t max_decompressed = std::numeric_limits<std::int64_t>::max();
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
  // The span must outlive the reader: uncompressed buffers are views of it.
  explicit file_reader(std::span<const std::uint8_t> file, read_options options = {});

  const feather::schema& schema() const { return schema_; }
  const std::vector<record_batch>& batches() const { return batches_; }
  std::int64_t num_rows() const { return num_rows_; }
  // The dictionary of a dictionary-encoded field (empty when the file has
  // none for it).
  const dictionary_values& dictionary(std::int64_t id) const;

 private:
  struct message_view {
    message_meta meta;
    std::span<const std::uint8_t> body;
  };
  message_view read_message(const block& b, std::span<const std::uint8_t> stream) const;
  const std::uint8_t* allocate(std::int64_t n);

  friend struct batch_loader;

  std::span<const std::uint8_t> file_;
  read_options options_;
  feather::schema schema_;
  std::vector<std::pair<std::int64_t, dictionary_values>> dictionaries_;
  std::vector<record_batch> batches_;
  std::int64_t num_rows_ = 0;
  std::int64_t decompressed_ = 0;
  std::deque<std::unique_ptr<std::uint8_t[]>> owned_;  // decompressed buffers
};

// The field whose dictionary has this id (searching nested fields too), or
// nullptr.
const field* find_dictionary_field(const schema& s, std::int64_t id);

}  // namespace zx::feather
