// libFuzzer target for the gateway codecs (./dev fuzz codec; replayed by
// tests/cpp/codec_fuzz_test.cpp): a selector byte, then the payload for the
// packet reader and writer, the DES padding check, the gzip, LZ4 and snappy
// readers under a bound, or a round trip through zlib or liblz4 and back.
// Every reader must keep to the bound, agree with the library where the
// library can tell (LZ4 frames, snappy lengths), and give back what was
// compressed, however it was compressed.
#include "codec_fuzz.hpp"

#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codec/gzip_reader.hpp"
#include "core/codec/lz4_reader.hpp"
#include "core/codec/packet.hpp"
#include "core/codec/pkcs5.hpp"
#include "core/codec/snappy_length.hpp"

using namespace zx::codec;
using namespace zx::codec_fuzz;

// Counts how often each path was reached. A path adds to its counter after its checks have passed,
// so a count shows that inputs really got there and were not just turned away early.
std::size_t zx::codec_fuzz::reached[path_count];

namespace {

// Points into lz4_oracle's static buffer, so it holds the latest frame only and the next call
// overwrites it.
const std::uint8_t* lz4_expected;

// abort works in builds where assert is compiled out, and the fuzzer reports it as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

void read_packet(const std::uint8_t* data, std::size_t size) {
  const std::size_t at = packet_body_offset(data, size);
  check(at <= size);
  if (size >= 4) {
    // The length is little-endian. The top byte is widened before its shift, as a value of 0x80 or
    // more would reach the sign bit of an int; the 64-bit sum 4 + n then cannot wrap.
    const std::uint64_t n = data[0] | data[1] << 8 | data[2] << 16 | std::uint64_t{data[3]} << 24;
    // With n = 3 and 9 bytes the body starts at 7. With n = 5 it would start at 9, the very end,
    // so the offset is the size; larger values of n are held to the size too.
    check(4 + n < size ? at == 4 + n : at == size);
  } else {
    check(at == size);
  }
  ++reached[body_read];
}

void write_packet(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte picks the name's length, cut to what is left. In 6 bytes, a 2 gives a name of 2
  // and a body of 3, while a 10 gives a name of 5 and no body.
  const std::size_t name_len = data[0] < size ? data[0] : size - 1;
  const std::uint8_t* name = data + 1;
  const std::uint8_t* body = name + name_len;
  const std::size_t body_len = size - 1 - name_len;
  const auto head = packet_header_length(name_len);
  // The header is 4 length bytes, the name and a closing NUL: 8 bytes for a name of 3.
  check(head && *head == 5 + name_len);
  std::vector<std::uint8_t> packet(*head + body_len);
  write_packet_header(reinterpret_cast<const char*>(name), name_len, packet.data());
  if (body_len) std::memcpy(packet.data() + *head, body, body_len);
  const std::uint32_t field = packet[0] | packet[1] << 8 | packet[2] << 16 | std::uint32_t{packet[3]} << 24;
  // The length field counts the name and its NUL but not itself, so 4 plus the field leads to the
  // body.
  check(field == name_len + 1 && packet[*head - 1] == 0);
  check(packet_body_offset(packet.data(), packet.size()) == std::min(*head, packet.size()));
  check(std::memcmp(packet.data() + *head, body, body_len) == 0 || body_len == 0);
  ++reached[packet_made];
}

void check_padding(const std::uint8_t* data, std::size_t size) {
  if (auto len = pkcs5_unpadded_length(data, size)) {
    // Padding is 1 to 8 bytes long and fills the last block, so a full block of data is followed
    // by 8 more bytes.
    check(*len < size && size - *len <= 8 && size % 8 == 0);
    std::vector<std::uint8_t> again(*len + pkcs5_pad_count(*len));
    pkcs5_pad(data, *len, again.data());
    // Padding the data again must rebuild the input exactly, which shows that each padding byte
    // was examined. Five bytes followed by three of value 3 give a length of 5 and come back the
    // same.
    check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    ++reached[padding_ok];
  }
}

void read_gzip(const std::uint8_t* data, std::size_t size) {
  vector_buffer out;
  const gzip_result r = gzip_read(data, size, kBound, out);
  if (r.status == gzip_status::ok) {
    check(out.bytes.size() == r.size && r.size <= kBound);
    ++reached[gzip_ok];
  } else if (r.status == gzip_status::too_large) {
    // Together the two limits leave one value, kBound + 1: the reader has to stop at the first
    // byte over.
    check(r.size > kBound && r.size <= kBound + 1);
    ++reached[gzip_refused];
  }
  // Corrupt input may fail in other ways, but output held to the bound must not run out of memory.
  check(r.status != gzip_status::no_memory);
}

// The whole first frame through a fresh context into a buffer past the
// bound (kept between runs: clearing a megabyte each run would be most of the
// work).  The bytes written, or -1 when the frame does not end.
std::ptrdiff_t lz4_oracle(const std::uint8_t* data, std::size_t size) {
  // The extra byte lets a frame that ends just past the bound be told from one that fits.
  static std::vector<std::uint8_t> out(kBound + 1);
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) std::abort();
  // r starts at 1, meaning unfinished, so empty input skips the loop and gives -1.
  std::size_t pos = 0, w = 0, r = 1;
  while (r != 0 && pos < size && w < out.size()) {
    // Both counts work in two directions: they go in as room and bytes available, and come back as
    // bytes written and consumed.
    std::size_t dn = out.size() - w, sn = size - pos;
    r = LZ4F_decompress(ctx, out.data() + w, &dn, data + pos, &sn, nullptr);
    if (LZ4F_isError(r)) break;
    w += dn;
    pos += sn;
  }
  LZ4F_freeDecompressionContext(ctx);
  lz4_expected = out.data();
  return r == 0 ? static_cast<std::ptrdiff_t>(w) : -1;
}

void read_lz4(const std::uint8_t* data, std::size_t size) {
  vector_buffer out;
  const lz4_result r = lz4_frame_read(data, size, kBound, out);
  const std::ptrdiff_t whole = lz4_oracle(data, size);
  if (r.status == lz4_status::ok) {
    // On success the library must have ended the same frame with the same size and bytes. Only
    // r.size bytes are compared, as the buffer may hold leftovers from earlier runs past that.
    check(whole == static_cast<std::ptrdiff_t>(r.size) && r.size <= kBound &&
          (r.size == 0 || std::memcmp(out.bytes.data(), lz4_expected, r.size) == 0));
    ++reached[lz4_ok];
  } else {
    // A refusal is accepted if the library did not end the frame, if its output passed the bound,
    // or if the reader reported too_large. Otherwise our reader rejected a frame it should have
    // read.
    check(whole < 0 || whole > static_cast<std::ptrdiff_t>(kBound) || r.status == lz4_status::too_large);
    check(!lz4_error_text(r).empty());
    if (r.status == lz4_status::too_large) ++reached[lz4_refused];
  }
  check(r.status != lz4_status::no_memory);
}

void read_snappy(const std::uint8_t* data, std::size_t size) {
  const auto ours = snappy_stated_length(data, size);
  std::size_t theirs = 0;
  const bool known =
      snappy_uncompressed_length(reinterpret_cast<const char*>(data), size, &theirs) == SNAPPY_OK;
  // Both must agree on whether a length can be read at all, and on its value if so.
  check(known == ours.has_value() && (!known || theirs == *ours));
  if (!ours) return;
  // A few bytes can state a length near 4 GiB, so the bound is tested before anything is
  // allocated.
  if (*ours > kBound) {
    ++reached[snappy_refused];
    return;
  }
  std::vector<char> out(*ours);
  std::size_t n = out.size();
  // A readable length does not mean the body is sound, so failure here is no error; it is merely
  // not counted.
  if (snappy_uncompress(reinterpret_cast<const char*>(data), size, out.data(), &n) == SNAPPY_OK) {
    check(n == *ours);
    ++reached[snappy_ok];
  }
}

// Option byte: level (low 4 bits), two members, NUL padding between them, a
// header carrying name, comment, extra field and header CRC.  Next byte: where
// the data is split between the members.
void gzip_member(const std::uint8_t* data, std::size_t size, std::uint8_t opt,
                 std::vector<std::uint8_t>& out) {
  z_stream z{};
  // Window bits of 31 are 15 for the window plus 16 for a gzip wrapper. The level is the whole
  // option byte modulo 10, so flag bits shift it too: 0x40 is 64 and gives level 4.
  check(deflateInit2(&z, opt % 10, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  // zlib keeps a pointer to the header and its texts and reads them during deflate, so they are
  // declared where they last until then.
  gz_header h{};
  unsigned char name[] = "quote.bin", comment[] = "gateway", extra[] = "xy";
  if (opt & 0x40) {
    h.name = name;
    h.comment = comment;
    h.extra = extra;
    h.extra_len = 2;
    h.hcrc = 1;
    deflateSetHeader(&z, &h);
  }
  const std::size_t at = out.size();
  // The member is appended after what out already holds. There has to be room for everything at
  // once, since a single deflate call must reach the end of the stream.
  out.resize(at + deflateBound(&z, size) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data() + at;
  z.avail_out = static_cast<uInt>(out.size() - at);
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
}

void gzip_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::uint8_t opt = data[0];
  const std::uint8_t* plain = data + 2;
  // Taking the remainder by n + 1 allows each split from 0 to n, so either member may be empty.
  // With n = 4 and a byte of 7 the split is at 2.
  const std::size_t n = size - 2, split = (opt & 0x10) ? data[1] % (n + 1) : n;
  std::vector<std::uint8_t> packed;
  gzip_member(plain, split, opt, packed);
  if (opt & 0x10) {
    // Zero to four NUL bytes go between the members.
    if (opt & 0x20) packed.insert(packed.end(), data[1] % 5, 0);
    gzip_member(plain + split, n - split, opt, packed);
  }
  vector_buffer out;
  // The bound is exactly the plain size, which must pass; below, one byte less must be refused.
  // The pair catches an error of one in either direction.
  const gzip_result r = gzip_read(packed.data(), packed.size(), n, out);
  check(r.status == gzip_status::ok && out.bytes.size() == n &&
        (n == 0 || std::memcmp(out.bytes.data(), plain, n) == 0));
  if (n) {
    vector_buffer less;
    check(gzip_read(packed.data(), packed.size(), n - 1, less).status == gzip_status::too_large);
  }
  ++reached[gzip_round_ok];
}

// Option byte: block size, linked blocks, content checksum, stated size,
// block checksums.  Next byte: compression level.
void lz4_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::uint8_t opt = data[0];
  const std::uint8_t* plain = data + 2;
  const std::size_t n = size - 2;
  LZ4F_preferences_t prefs{};
  // The low two bits choose among the four block sizes 64 KB, 256 KB, 1 MB and 4 MB.
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(LZ4F_max64KB + (opt & 3));
  prefs.frameInfo.blockMode = (opt & 4) ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = (opt & 8) ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  // Zero tells the library that the size is unknown, so for empty data this bit makes no
  // difference.
  prefs.frameInfo.contentSize = (opt & 16) ? n : 0;
  prefs.frameInfo.blockChecksumFlag = (opt & 32) ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  // Gives levels 0 to 12.
  prefs.compressionLevel = data[1] % 13;
  std::vector<std::uint8_t> packed(LZ4F_compressFrameBound(n, &prefs));
  const std::size_t len = LZ4F_compressFrame(packed.data(), packed.size(), plain, n, &prefs);
  check(!LZ4F_isError(len));
  packed.resize(len);
  vector_buffer out;
  // As with gzip, the exact size is tried as the bound first, then one byte less.
  const lz4_result r = lz4_frame_read(packed.data(), packed.size(), n, out);
  check(r.status == lz4_status::ok && out.bytes.size() == n &&
        (n == 0 || std::memcmp(out.bytes.data(), plain, n) == 0));
  if (n) {
    vector_buffer less;
    check(lz4_frame_read(packed.data(), packed.size(), n - 1, less).status == lz4_status::too_large);
  }
  ++reached[lz4_round_ok];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  // The remainder makes any first byte a valid selector. The rest is the payload and may be empty,
  // which the functions below have to accept.
  switch (data[0] % sel_count) {
    case sel_packet_read:
      read_packet(p, n);
      break;
    case sel_packet_write:
      write_packet(p, n);
      break;
    case sel_des_padding:
      check_padding(p, n);
      break;
    case sel_gzip_read:
      read_gzip(p, n);
      break;
    case sel_lz4_read:
      read_lz4(p, n);
      break;
    case sel_snappy_read:
      read_snappy(p, n);
      break;
    case sel_gzip_round:
      gzip_round_trip(p, n);
      break;
    case sel_lz4_round:
      lz4_round_trip(p, n);
      break;
  }
  return 0;
}
