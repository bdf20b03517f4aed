/*
 * Wraps the LZ4 frame and ZSTD libraries behind one codec switch and turns their error codes into
 * exceptions. Decompression fills a buffer whose size the caller already knows and treats any
 * mismatch as corruption. decompressed_bound serves the step before it, limiting what a recorded
 * length may claim before memory is allocated. Compression reserves the library's worst case at
 * the end of the output vector and then trims it to the bytes written.
 */
#include "core/feather/codec.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <limits>
#include <memory>
#include <string>

namespace zx::feather {

namespace {

[[noreturn]] void corrupt(const std::string& what) { throw error("corrupt Feather file: " + what); }

// Owns the context so that it is released when corrupt() throws out of the decompression loop.
struct lz4_dctx {
  LZ4F_dctx* ctx = nullptr;
  lz4_dctx() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
  }
  ~lz4_dctx() { LZ4F_freeDecompressionContext(ctx); }
};

void lz4_decompress(const std::uint8_t* src, std::size_t size, std::uint8_t* out, std::size_t out_size) {
  lz4_dctx d;
  std::size_t in_pos = 0, out_pos = 0;
  // A buffer may hold several frames one after another.
  while (in_pos < size) {
    std::size_t in_n = size - in_pos;
    std::size_t out_n = out_size - out_pos;
    // in_n and out_n go in as the room available and come back as the bytes consumed and produced.
    // A nonzero r that is no error means the current frame wants more input.
    const std::size_t r = LZ4F_decompress(d.ctx, out + out_pos, &out_n, src + in_pos, &in_n, nullptr);
    if (LZ4F_isError(r)) corrupt(std::string("LZ4 data does not decompress (") + LZ4F_getErrorName(r) + ")");
    in_pos += in_n;
    out_pos += out_n;
    if (r == 0) continue;  // end of one frame; the context is ready for the next
    // No progress on either side would loop forever. With the output full, the frame still has
    // bytes to deliver; otherwise its input is incomplete.
    if (in_n == 0 && out_n == 0) {
      if (out_pos == out_size) corrupt("LZ4 data decompresses to more bytes than its recorded length");
      corrupt("LZ4 data ends in the middle of a frame");
    }
    if (in_pos == size) corrupt("LZ4 data ends in the middle of a frame");
  }
  // Also covers empty input, which skips the loop and is accepted only for an out_size of 0.
  if (out_pos != out_size) corrupt("LZ4 data decompresses to fewer bytes than its recorded length");
}

void zstd_decompress(const std::uint8_t* src, std::size_t size, std::uint8_t* out, std::size_t out_size) {
  const std::size_t r = ZSTD_decompress(out, out_size, src, size);
  if (ZSTD_isError(r)) corrupt(std::string("ZSTD data does not decompress (") + ZSTD_getErrorName(r) + ")");
  // Output that does not fit is already reported as an error by the library, so a difference here
  // means too few bytes.
  if (r != out_size) corrupt("ZSTD data decompresses to fewer bytes than its recorded length");
}

}  // namespace

void decompress(codec c, const std::uint8_t* src, std::size_t size, std::uint8_t* out, std::size_t out_size) {
  if (c == codec::lz4_frame)
    lz4_decompress(src, size, out, out_size);
  else if (c == codec::zstd)
    zstd_decompress(src, size, out, out_size);
  else
    corrupt("decompression without a codec");
}

std::int64_t decompressed_bound(codec c, const std::uint8_t* src, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  if (c == codec::zstd) {
    // A single frame that records its size decompresses to exactly that.
    const std::size_t frame = ZSTD_findFrameCompressedSize(src, size);
    if (ZSTD_isError(frame)) corrupt("ZSTD data is not a ZSTD frame");
    const unsigned long long content = ZSTD_getFrameContentSize(src, size);
    // The content size describes the first frame alone, so it is exact only if that frame spans
    // the whole input. Several frames, or a frame without a recorded size, take the estimate
    // below.
    if (frame == size && content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR &&
        content <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(content);
    // One raw-run block of a few bytes stands for up to 128 KiB.
    return n > (std::numeric_limits<std::int64_t>::max() >> 16) ? std::numeric_limits<std::int64_t>::max()
                                                                : n * 32768 + (1 << 20);
  }
  // An LZ4 sequence encodes at most 255 bytes per byte of input.
  return n > (std::numeric_limits<std::int64_t>::max() >> 9) ? std::numeric_limits<std::int64_t>::max()
                                                             : n * 256 + (1 << 16);
}

void compress(codec c, int level, const std::uint8_t* src, std::size_t size, std::vector<std::uint8_t>& out) {
  // Earlier contents of out stay in front of the new bytes. src must not point into out, since the
  // resize may move its storage.
  const std::size_t at = out.size();
  if (c == codec::lz4_frame) {
    LZ4F_preferences_t prefs{};
    prefs.compressionLevel = level;
    // Stores the uncompressed size in the frame header.
    prefs.frameInfo.contentSize = size;
    const std::size_t cap = LZ4F_compressFrameBound(size, &prefs);
    out.resize(at + cap);
    const std::size_t n = LZ4F_compressFrame(out.data() + at, cap, src, size, &prefs);
    if (LZ4F_isError(n)) throw error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
    out.resize(at + n);
  } else if (c == codec::zstd) {
    const std::size_t cap = ZSTD_compressBound(size);
    out.resize(at + cap);
    const std::size_t n = ZSTD_compress(out.data() + at, cap, src, size, level ? level : ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(n)) throw error(std::string("ZSTD compression failed: ") + ZSTD_getErrorName(n));
    out.resize(at + n);
  }
}

}  // namespace zx::feather
