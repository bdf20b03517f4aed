// LZ4 frame payloads read as python-lz4's lz4.frame.decompress does (the first
// frame only; what follows it is ignored), with the output held to a bound:
// a frame that states a larger content size is refused before any memory is
// taken for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/codec/out_buffer.hpp"

namespace zx::codec {

enum class lz4_status {
  ok,
  frame_info_error,  // the frame header does not read (code: an LZ4F error)
  decompress_error,  // a block or checksum does not read (code: an LZ4F error)
  incomplete,        // the input ends inside the frame (code: LZ4F's size hint)
  too_large,         // the frame states or inflates past the bound
  no_memory,
};

struct lz4_result {
  lz4_status status = lz4_status::ok;
  std::size_t size = 0;
  std::size_t code = 0;
};

lz4_result lz4_frame_read(const std::uint8_t* src, std::size_t n, std::size_t max_out, out_buffer& out);

// The text python-lz4 gives for a failed result (a too_large one reads as
// the library's own "destination too small" failure).
std::string lz4_error_text(const lz4_result& r);

}  // namespace zx::codec
