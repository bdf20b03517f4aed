/*
 * Tests the byte-level codecs: base64, PKCS#5 padding, the length-prefixed packet header, and the
 * readers of gzip, LZ4 and snappy data. The first three are checked against fixed vectors and
 * malformed input. The gzip and LZ4 readers take a limit on the decoded size and write into a
 * buffer object that they ask to grow, so one test double can record how much memory they
 * requested. Inputs for them are compressed here with zlib and lz4, then cut or altered at known
 * offsets to bring out particular statuses.
 */
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/codec/base64.hpp"
#include "core/codec/gzip_reader.hpp"
#include "core/codec/lz4_reader.hpp"
#include "core/codec/packet.hpp"
#include "core/codec/pkcs5.hpp"
#include "core/codec/snappy_length.hpp"

using namespace zx::codec;

namespace {

std::string b64(const std::string& in) {
  // The encoder writes into space sized beforehand, and the '?' filling makes any position it
  // leaves unwritten show up in the comparison.
  std::string out(base64_length(in.size()), '?');
  base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out.data());
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foob"), "Zm9vYg==");
  EXPECT_EQ(b64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  // The explicit length keeps the zero byte in the string. The bits ff fe 00 split into 63, 63,
  // 56, 0, which reaches the end of the alphabet.
  EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Pkcs5, PadsOneToEightBytes) {
  // The range takes in 0, 8 and 16, where the data already fills whole blocks and a full block of
  // eight pad bytes is still added.
  for (std::size_t n = 0; n <= 17; ++n) {
    std::vector<std::uint8_t> data(n, 0xAB), out(n + pkcs5_pad_count(n));
    pkcs5_pad(data.data(), n, out.data());
    ASSERT_EQ(out.size() % 8, 0u);
    const std::size_t pad = out.size() - n;
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 8u);
    for (std::size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], pad);
    EXPECT_EQ(pkcs5_unpadded_length(out.data(), out.size()), n);
  }
}

TEST(Pkcs5, RefusesMalformedPadding) {
  // The temporary vector lives until the end of the return expression, so its pointer stays valid
  // throughout the call.
  const auto check = [](const std::string& s) { return pkcs5_unpadded_length(bytes(s).data(), s.size()); };
  EXPECT_FALSE(pkcs5_unpadded_length(nullptr, 0));
  EXPECT_FALSE(check(std::string("abcdefg\x00", 8)));               // N = 0
  EXPECT_FALSE(check("abcdefg\x09"));                               // N > 8
  EXPECT_FALSE(check("abcdef\x01\x02"));                            // pad bytes differ
  EXPECT_FALSE(check("abc\x03\x03"));                               // not whole blocks
  // The last byte claims eight pad bytes, but the first of those is 2; a check that stopped one
  // byte short would accept it.
  EXPECT_FALSE(check("abcdefgh\x02\x08\x08\x08\x08\x08\x08\x08"));  // first pad byte differs
  EXPECT_EQ(check("abcdefg\x01"), 7u);
  // A block of padding alone is valid and means empty data, which differs from a refusal.
  EXPECT_EQ(check(std::string(8, '\x08')), 0u);
}

TEST(Packet, HeaderAndBodyOffset) {
  // The header is a 4-byte length, the 9 bytes of the name and a zero byte, 14 in all; with 3 body
  // bytes that makes 17.
  std::vector<std::uint8_t> p(*packet_header_length(9) + 3);
  write_packet_header("pkg.Quote", 9, p.data());
  EXPECT_EQ(p.size(), 17u);
  // The stored length counts the closing zero byte, so it is 10 and the body starts at 4 + 10 =
  // 14.
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1] | p[2] | p[3], 0);
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(packet_body_offset(p.data(), p.size()), 14u);
  EXPECT_EQ(packet_body_offset(p.data(), 13), 13u);  // n past the end: empty body
}

TEST(Packet, ShortAndOverlongLengths) {
  const std::uint8_t one[] = {0x01, 0xff, 0xff, 0xff, 'x'};
  // With fewer than four bytes there is no length to read, and the offset is the end of the input,
  // meaning an empty body.
  for (std::size_t n = 0; n <= 3; ++n) EXPECT_EQ(packet_body_offset(one, n), n);
  EXPECT_EQ(packet_body_offset(one, 5), 5u);  // 4 + 0xffffff01 does not wrap
  const std::uint8_t zero[] = {0, 0, 0, 0, 'a', 'b'};
  // A length of zero leaves no name and no zero byte, so the body follows the length field
  // directly.
  EXPECT_EQ(packet_body_offset(zero, 6), 4u);
  // The name length plus its zero byte must fit 32 bits: 0xffffffff + 1 does not, 0xfffffffe + 1
  // just does.
  EXPECT_FALSE(packet_header_length(0xffffffffULL));
  EXPECT_EQ(packet_header_length(0xfffffffeULL), 4 + 0xfffffffeULL + 1);
}

// ---- bounded readers -------------------------------------------------------

namespace {

std::vector<std::uint8_t> gzip_member(std::size_t zeros, int level = 9) {
  const std::vector<std::uint8_t> data(zeros, 0);
  z_stream z{};
  // Window bits of 31 are zlib's 15 plus 16, which asks for a gzip header and trailer in place of
  // the zlib ones.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, zeros) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(zeros);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Everything is compressed in one call, so the output buffer must be large enough from the start
  // for the stream to end here.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> lz4_frame(std::size_t zeros, bool stated) {
  const std::vector<std::uint8_t> data(zeros, 0);
  LZ4F_preferences_t prefs{};
  // In an LZ4 frame's preferences a content size of 0 means unknown, and the header then carries
  // no size.
  prefs.frameInfo.contentSize = stated ? zeros : 0;
  std::vector<std::uint8_t> out(LZ4F_compressFrameBound(zeros, &prefs));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), zeros, &prefs));
  return out;
}

// Remembers the largest buffer a reader asked for.
struct watched_buffer final : out_buffer {
  // Resizing can move the storage, so a pointer from an earlier call must not be used after the
  // next. The peak is kept apart because a later, smaller request would hide it.
  std::uint8_t* reserve(std::size_t n) override {
    most = std::max(most, n);
    inner.bytes.resize(n);
    return inner.bytes.data();
  }
  vector_buffer inner;
  std::size_t most = 0;
};

}  // namespace

TEST(GzipReader, HoldsAllMembersTogetherToTheBound) {
  constexpr std::size_t bound = 1 << 16;
  auto two = gzip_member(bound / 2);
  const auto second = gzip_member(bound / 2, 1);
  two.insert(two.end(), 3, 0);  // padding between members is skipped
  two.insert(two.end(), second.begin(), second.end());
  vector_buffer out;
  auto r = gzip_read(two.data(), two.size(), bound, out);
  EXPECT_EQ(r.status, gzip_status::ok);
  EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(bound, 0));
  // Each half is 32,768 bytes and fits alone; only their sum of 65,536 exceeds this limit, so a
  // count restarted for the second member would miss it.
  r = gzip_read(two.data(), two.size(), bound - 1, out);
  EXPECT_EQ(r.status, gzip_status::too_large);
  const auto one = gzip_member(bound + 1);
  EXPECT_EQ(gzip_read(one.data(), one.size(), bound, out).status, gzip_status::too_large);
}

TEST(GzipReader, BrokenMembers) {
  const auto good = gzip_member(100);
  vector_buffer out;
  // The input is taken by value, so a case can pass a changed copy or a braced range, while the
  // output buffer is shared by the calls.
  auto read = [&](std::vector<std::uint8_t> b) { return gzip_read(b.data(), b.size(), 1 << 20, out); };
  // No bytes at all means no members, which is a valid empty result and not a truncated one.
  EXPECT_EQ(read({}).status, gzip_status::ok);
  auto r = read({0x1f});
  EXPECT_EQ(r.status, gzip_status::not_gzip);
  // Only one of the two magic bytes was there, and the result tells how many were read.
  EXPECT_EQ(r.magic_len, 1u);
  auto b = good;
  b.push_back(7);  // trailing bytes that are not a member
  r = read(b);
  EXPECT_EQ(r.status, gzip_status::not_gzip);
  EXPECT_EQ(r.magic[0], 7);
  b = good;
  // Byte 2 of a gzip header names the compression method, and 8, deflate, is the one in use.
  b[2] = 7;
  EXPECT_EQ(read(b).status, gzip_status::unknown_method);
  EXPECT_EQ(read({good.begin(), good.end() - 1}).status, gzip_status::truncated);
  // Twelve bytes are the 10-byte header and two bytes of compressed data, so the cut falls inside
  // the deflate stream; the case before cuts the trailer.
  EXPECT_EQ(read({good.begin(), good.begin() + 12}).status, gzip_status::truncated);
  b = good;
  // The last eight bytes are the CRC-32 and then the data length, four bytes each, so offsets 8
  // and 4 from the end damage one field without the other.
  b[b.size() - 8] ^= 1;
  EXPECT_EQ(read(b).status, gzip_status::crc_mismatch);
  b = good;
  b[b.size() - 4] ^= 1;
  EXPECT_EQ(read(b).status, gzip_status::length_mismatch);
  b = good;
  // No file name or extra field was written, so the compressed data begins right after the 10-byte
  // header.
  b[10] = 0xff;  // a deflate block of the reserved type
  r = read(b);
  EXPECT_EQ(r.status, gzip_status::zlib_error);
  EXPECT_EQ(r.zlib_code, Z_DATA_ERROR);
  ASSERT_NE(r.zlib_msg, nullptr);
}

TEST(GzipReader, TakesNoMoreThanTheBoundForALyingLength) {
  auto b = gzip_member(10);
  for (int i = 1; i <= 4; ++i) b[b.size() - i] = 0xff;  // states 4 GiB
  watched_buffer out;
  EXPECT_EQ(gzip_read(b.data(), b.size(), 1 << 20, out).status, gzip_status::length_mismatch);
  // Deflate expands by at most about 1032 to 1, so the input size itself limits what the reader
  // has reason to reserve, whatever length the trailer states.
  EXPECT_LE(out.most, b.size() * 1032);
}

TEST(Lz4Reader, StatedAndUnstatedSizesAgainstTheBound) {
  constexpr std::size_t bound = 1 << 18;
  for (bool stated : {true, false}) {
    const auto at = lz4_frame(bound, stated), past = lz4_frame(bound + 1, stated);
    watched_buffer out;
    auto r = lz4_frame_read(at.data(), at.size(), bound, out);
    EXPECT_EQ(r.status, lz4_status::ok);
    EXPECT_EQ(out.inner.bytes, std::vector<std::uint8_t>(bound, 0));
    // A fresh buffer is needed to see what the refused frame alone requested. Without a stated
    // size the excess shows only while decoding, so one byte beyond the limit is reserved to
    // detect it.
    watched_buffer refused;
    r = lz4_frame_read(past.data(), past.size(), bound, refused);
    EXPECT_EQ(r.status, lz4_status::too_large);
    EXPECT_EQ(lz4_error_text(r), "LZ4F_decompress failed with code: ERROR_dstMaxSize_tooSmall");
    // A stated size is refused before any buffer is taken for it.
    EXPECT_EQ(refused.most, stated ? 0u : bound + 1);
  }
}

TEST(Lz4Reader, FailuresReadAsTheLibraryReportsThem) {
  const auto good = lz4_frame(1000, false);
  vector_buffer out;
  // Three bytes are less than the 4-byte magic number, so the header cannot even be recognised.
  auto r = lz4_frame_read(good.data(), 3, 1 << 20, out);
  EXPECT_EQ(lz4_error_text(r), "LZ4F_getFrameInfo failed with code: ERROR_frameHeader_incomplete");
  // The frame has no content checksum, so its last four bytes are the end mark. All 1000 bytes can
  // be decoded without it, yet the frame is still unfinished, and the 4 in the message is the
  // number of bytes the library still expects.
  r = lz4_frame_read(good.data(), good.size() - 4, 1 << 20, out);
  EXPECT_EQ(r.status, lz4_status::incomplete);
  EXPECT_EQ(lz4_error_text(r), "Frame incomplete. LZ4F_decompress returned: 4");
  // The failed frame leaves nothing behind for the next.
  r = lz4_frame_read(good.data(), good.size(), 1 << 20, out);
  EXPECT_EQ(r.status, lz4_status::ok);
  EXPECT_EQ(r.size, 1000u);
}

TEST(SnappyLength, ReadsAsLibsnappyDoes) {
  // The length comes seven bits a byte, lowest first, with the top bit set while more follow: 0x80
  // 0x01 is 0 + (1 << 7) = 128, and 0x20 in fourth place is 32 << 21, or 64 MiB.
  auto len = [](std::vector<std::uint8_t> b) { return snappy_stated_length(b.data(), b.size()); };
  EXPECT_EQ(len({0x00}), 0u);
  EXPECT_EQ(len({0x7f}), 127u);
  EXPECT_EQ(len({0x80, 0x01}), 128u);
  EXPECT_EQ(len({0xff, 0xff, 0xff, 0xff, 0x0f}), 0xffffffffu);
  EXPECT_EQ(len({0x80, 0x80, 0x80, 0x20}), 64u << 20);
  EXPECT_FALSE(len({}));
  // The top bit promises another byte that is not there.
  EXPECT_FALSE(len({0x80}));
  // The fifth byte starts at bit 28, so 0x0f fills the last four of the 32 bits and 0x10 would set
  // bit 32.
  EXPECT_FALSE(len({0xff, 0xff, 0xff, 0xff, 0x10}));  // past 32 bits
  // Five bytes are the most a 32-bit length can take, so a sixth is refused even though it adds
  // only zero bits.
  EXPECT_FALSE(len({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
}
