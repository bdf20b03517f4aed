#include "core/codec/lz4_reader.hpp"

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace zx::codec {

namespace {

// One decompression context per thread, kept (with its block buffers) from
// one payload to the next.  A frame left unfinished leaves state that a reset
// does not clear (the remaining content size, which then fails the next
// frame), so after anything but a whole frame the context is made anew.
struct lz4_context {
  LZ4F_dctx* ctx = nullptr;
  bool clean = false;
  ~lz4_context() { LZ4F_freeDecompressionContext(ctx); }
  LZ4F_dctx* get() {
    if (ctx && !clean) {
      LZ4F_freeDecompressionContext(ctx);
      ctx = nullptr;
    }
    if (!ctx && LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) ctx = nullptr;
    clean = false;
    return ctx;
  }
};

thread_local lz4_context t_context;

const std::size_t kTooSmall =
    static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(LZ4F_ERROR_dstMaxSize_tooSmall));

lz4_result done(lz4_status s, std::size_t size, std::size_t code = 0) { return {s, size, code}; }

}  // namespace

lz4_result lz4_frame_read(const std::uint8_t* src, std::size_t n, std::size_t max_out, out_buffer& out) {
  LZ4F_dctx* ctx = t_context.get();
  if (!ctx) return done(lz4_status::no_memory, 0);
  const std::size_t limit = max_out == std::numeric_limits<std::size_t>::max() ? max_out : max_out + 1;
  LZ4F_frameInfo_t info{};
  std::size_t pos = n;
  std::size_t r = LZ4F_getFrameInfo(ctx, &info, src, &pos);
  if (LZ4F_isError(r)) return done(lz4_status::frame_info_error, 0, r);
  // A stated size is where the output goes (the library holds the frame to
  // it); without one, twice the input to start with, grown as needed.
  std::size_t cap;
  if (info.contentSize > 0) {
    if (info.contentSize > max_out) return done(lz4_status::too_large, 0, kTooSmall);
    cap = static_cast<std::size_t>(info.contentSize);
  } else {
    cap = n - pos > limit / 2 ? limit : 2 * (n - pos);
  }
  cap = std::max<std::size_t>(cap, 1);
  std::uint8_t* base = out.reserve(cap);
  if (!base) return done(lz4_status::no_memory, 0);
  LZ4F_decompressOptions_t options{};
  std::size_t written = 0;
  for (;;) {
    std::size_t dst_n = cap - written, src_n = n - pos;
    r = LZ4F_decompress(ctx, base + written, &dst_n, src + pos, &src_n, &options);
    if (LZ4F_isError(r)) return done(lz4_status::decompress_error, written, r);
    written += dst_n;
    pos += src_n;
    if (written > max_out) return done(lz4_status::too_large, written, kTooSmall);
    if (r == 0 || pos == n) break;
    if (written == cap) {
      if (cap >= limit) return done(lz4_status::too_large, written, kTooSmall);
      cap = cap > limit / 2 ? limit : cap * 2;
      if (!(base = out.reserve(cap))) return done(lz4_status::no_memory, written);
    }
  }
  if (r != 0) return done(lz4_status::incomplete, written, r);
  t_context.clean = true;
  if (written != cap && !out.reserve(written)) return done(lz4_status::no_memory, written);
  return done(lz4_status::ok, written);
}

std::string lz4_error_text(const lz4_result& r) {
  switch (r.status) {
    case lz4_status::frame_info_error:
      return std::string("LZ4F_getFrameInfo failed with code: ") + LZ4F_getErrorName(r.code);
    case lz4_status::decompress_error:
    case lz4_status::too_large:
      return std::string("LZ4F_decompress failed with code: ") + LZ4F_getErrorName(r.code);
    case lz4_status::incomplete:
      return "Frame incomplete. LZ4F_decompress returned: " + std::to_string(r.code);
    default:
      return {};
  }
}

}  // namespace zx::codec
