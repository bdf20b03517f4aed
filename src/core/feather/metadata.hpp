// The Arrow IPC metadata (Schema, Message, RecordBatch, DictionaryBatch,
// Footer) between flatbuffers and plain structs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/feather/flatbuf.hpp"
#include "core/feather/types.hpp"

namespace zx::feather {

enum class codec : std::uint8_t { none, lz4_frame, zstd };

// Metadata versions in the format's numbering (V1 = 0 ... V5 = 4).
constexpr std::int16_t metadata_v4 = 3;
constexpr std::int16_t metadata_v5 = 4;

// Message header kinds (the MessageHeader union's type codes).
enum class header_kind : std::uint8_t { none = 0, schema = 1, dictionary_batch = 2, record_batch = 3 };

struct field_node {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
};

struct buffer_spec {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct batch_meta {
  std::int64_t length = 0;
  std::vector<field_node> nodes;
  std::vector<buffer_spec> buffers;
  codec compression = codec::none;
};

struct message_meta {
  std::int16_t version = 0;
  header_kind kind = header_kind::none;
  std::int64_t body_length = 0;
  std::optional<schema> schema_header;  // kind schema
  batch_meta batch;                     // kind record_batch / dictionary_batch
  std::int64_t dictionary_id = 0;       // kind dictionary_batch
  bool is_delta = false;                // kind dictionary_batch
};

struct block {
  std::int64_t offset = 0;
  std::int32_t metadata_length = 0;
  std::int64_t body_length = 0;
};

struct footer_meta {
  std::int16_t version = 0;
  schema file_schema;
  std::vector<block> dictionaries;
  std::vector<block> record_batches;
};

// Decoding: every value is checked; malformed metadata throws feather::error,
// parts of the format this library does not handle throw feather::unsupported.
message_meta decode_message(std::span<const std::uint8_t> flatbuffer);
footer_meta decode_footer(std::span<const std::uint8_t> flatbuffer);

// Encoding, as version 5 metadata.
std::vector<std::uint8_t> encode_schema_message(const schema& s);
std::vector<std::uint8_t> encode_batch_message(const batch_meta& b, std::int64_t body_length);
std::vector<std::uint8_t> encode_dictionary_message(std::int64_t id, const batch_meta& b,
                                                    std::int64_t body_length, bool is_delta);
std::vector<std::uint8_t> encode_footer(const schema& s, const std::vector<block>& dictionaries,
                                        const std::vector<block>& batches);

}  // namespace zx::feather
