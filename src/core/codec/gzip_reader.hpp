// gzip payloads (RFC 1952) read whole, member after member as Python's
// gzip.decompress does (NUL padding between members skipped), with the output
// of all members together held to a bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/out_buffer.hpp"

namespace zx::codec {

enum class gzip_status {
  ok,
  not_gzip,        // a member does not start with 1f 8b (magic holds what it had)
  unknown_method,  // compression method other than deflate
  truncated,       // header, deflate stream or trailer ends early
  zlib_error,      // zlib refused the deflate stream (zlib_code, zlib_msg)
  crc_mismatch,
  length_mismatch,
  too_large,  // the members inflate past the bound
  no_memory,  // the buffer could not grow
};

struct gzip_result {
  gzip_status status = gzip_status::ok;
  std::size_t size = 0;  // bytes written to the buffer
  std::uint8_t magic[2] = {0, 0};
  std::size_t magic_len = 0;
  int zlib_code = 0;
  const char* zlib_msg = nullptr;  // zlib's own static text, or nullptr
};

// Inflates every member of src[0, n) into out; past max_out bytes in all the
// result is too_large.  out holds exactly result.size bytes of output when ok.
gzip_result gzip_read(const std::uint8_t* src, std::size_t n, std::size_t max_out, out_buffer& out);

}  // namespace zx::codec
