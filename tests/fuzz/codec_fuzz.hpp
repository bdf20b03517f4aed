// The codec fuzz target's input layout and the paths it counts, shared with
// the C++ test that replays inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zx::codec_fuzz {

// The first byte of an input picks what reads the rest.
enum selector : std::uint8_t {
  sel_packet_read,   // wire-schema decode: the body of any packet
  sel_packet_write,  // framing: name length byte, name, body -> packet -> body
  sel_des_padding,   // a decrypted DES block sequence
  sel_gzip_read,     // any bytes as a gzip payload
  sel_lz4_read,      // any bytes as an LZ4 frame
  sel_snappy_read,   // any bytes as a raw snappy block
  sel_gzip_round,    // option bytes, then data: compressed by zlib, read back
  sel_lz4_round,     // option bytes, then data: compressed by liblz4, read back
  sel_count,
};

// Readers under fuzzing hold output to this (small, so that the refusal is
// reached by small inputs).
constexpr std::size_t kBound = std::size_t{1} << 20;

// How often each outcome was reached (the test's proof that the target gets
// past the first checks of every reader).
enum path : std::uint8_t {
  body_read,
  packet_made,
  padding_ok,
  gzip_ok,
  gzip_refused,
  lz4_ok,
  lz4_refused,
  snappy_ok,
  snappy_refused,
  gzip_round_ok,
  lz4_round_ok,
  path_count,
};

extern std::size_t reached[path_count];

}  // namespace zx::codec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
