#include "core/codec/gzip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace zx::codec {

namespace {

constexpr std::uint8_t kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16;
constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();

// One raw-deflate inflater per thread, reset for each member: setting one up
// costs more than a small payload's whole inflate.
struct inflater {
  z_stream z{};
  bool ready = false;
  ~inflater() {
    if (ready) inflateEnd(&z);
  }
  bool start() {
    if (ready) return inflateReset(&z) == Z_OK;
    z = z_stream{};
    ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    return ready;
  }
};

thread_local inflater t_inflater;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

gzip_result fail(gzip_status s, std::size_t size) {
  gzip_result r;
  r.status = s;
  r.size = size;
  return r;
}

// Skips a member's header from pos: the offset of its deflate stream, or a
// failed result (status other than ok).  The reading matches gzip's own:
// a name or comment may run to the end of the input.
gzip_status read_header(const std::uint8_t* src, std::size_t n, std::size_t& pos, gzip_result& r) {
  if (n - pos < 2 || src[pos] != 0x1f || src[pos + 1] != 0x8b) {
    r.magic_len = std::min<std::size_t>(2, n - pos);
    std::copy_n(src + pos, r.magic_len, r.magic);
    return gzip_status::not_gzip;
  }
  if (n - pos < 10) return gzip_status::truncated;
  const std::uint8_t method = src[pos + 2], flag = src[pos + 3];
  if (method != 8) return gzip_status::unknown_method;
  std::size_t q = pos + 10;
  if (flag & kFextra) {
    if (n - q < 2) return gzip_status::truncated;
    const std::size_t xlen = src[q] | std::size_t{src[q + 1]} << 8;
    q += 2;
    if (n - q < xlen) return gzip_status::truncated;
    q += xlen;
  }
  for (const std::uint8_t text : {kFname, kFcomment})
    if (flag & text) {
      while (q < n && src[q++] != 0) {
      }
    }
  if (flag & kFhcrc) {
    if (n - q < 2) return gzip_status::truncated;
    q += 2;
  }
  pos = q;
  return gzip_status::ok;
}

}  // namespace

gzip_result gzip_read(const std::uint8_t* src, std::size_t n, std::size_t max_out, out_buffer& out) {
  gzip_result r;
  const std::size_t limit = max_out == std::numeric_limits<std::size_t>::max() ? max_out : max_out + 1;
  // A single member ends with its length: room for exactly that first, so
  // the common payload inflates with no copy and no shrink.
  // Deflate gives at most 1032 bytes per input byte, so a larger stated
  // length is a lie and no reason to take memory.
  const std::size_t most = n > limit / 1032 ? limit : std::max<std::size_t>(n * 1032, 1);
  std::size_t cap = n >= 18 ? std::clamp<std::size_t>(le32(src + n - 4), 1, most) : 1;
  std::uint8_t* base = out.reserve(cap);
  if (!base) return fail(gzip_status::no_memory, 0);
  std::size_t total = 0, pos = 0;
  while (pos < n) {
    if (const auto s = read_header(src, n, pos, r); s != gzip_status::ok) {
      r.status = s;
      r.size = total;
      return r;
    }
    inflater& inf = t_inflater;
    if (!inf.start()) return fail(gzip_status::no_memory, total);
    z_stream& z = inf.z;
    const std::size_t member = total;
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::size_t in_left = n - pos;
    z.next_in = const_cast<Bytef*>(src + pos);
    z.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
    in_left -= z.avail_in;
    for (;;) {
      if (total == cap) {
        if (cap >= limit) return fail(gzip_status::too_large, total);
        cap = std::min(std::max<std::size_t>(cap * 2, 4096), limit);
        if (!(base = out.reserve(cap))) return fail(gzip_status::no_memory, total);
      }
      z.next_out = base + total;
      z.avail_out = static_cast<uInt>(std::min(cap - total, kChunk));
      const uInt room = z.avail_out;
      const int err = inflate(&z, Z_SYNC_FLUSH);
      const std::size_t made = room - z.avail_out;
      crc = crc32_z(crc, base + total, made);
      total += made;
      if (total > max_out) return fail(gzip_status::too_large, total);
      if (err == Z_STREAM_END) break;
      if (err != Z_OK && err != Z_BUF_ERROR) {
        r.status = gzip_status::zlib_error;
        r.size = total;
        r.zlib_code = err;
        r.zlib_msg = z.msg;
        return r;
      }
      if (z.avail_in == 0 && in_left) {
        z.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
        in_left -= z.avail_in;
      } else if (z.avail_out != 0 && (z.avail_in == 0 || made == 0)) {
        return fail(gzip_status::truncated, total);  // input spent, stream not ended
      }
    }
    pos = static_cast<std::size_t>(z.next_in - src);
    if (n - pos < 8) return fail(gzip_status::truncated, total);
    if (le32(src + pos) != crc) return fail(gzip_status::crc_mismatch, total);
    if (le32(src + pos + 4) != static_cast<std::uint32_t>(total - member))
      return fail(gzip_status::length_mismatch, total);
    pos += 8;
    while (pos < n && src[pos] == 0) ++pos;  // padding between members
  }
  if (total != cap && !out.reserve(total)) return fail(gzip_status::no_memory, total);
  r.size = total;
  return r;
}

}  // namespace zx::codec
