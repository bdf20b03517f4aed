#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/base64.hpp"
#include "core/codec/packet.hpp"
#include "core/codec/pkcs5.hpp"

using namespace zx::codec;

namespace {

std::string b64(const std::string& in) {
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
  EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Pkcs5, PadsOneToEightBytes) {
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
  const auto check = [](const std::string& s) { return pkcs5_unpadded_length(bytes(s).data(), s.size()); };
  EXPECT_FALSE(pkcs5_unpadded_length(nullptr, 0));
  EXPECT_FALSE(check(std::string("abcdefg\x00", 8)));               // N = 0
  EXPECT_FALSE(check("abcdefg\x09"));                               // N > 8
  EXPECT_FALSE(check("abcdef\x01\x02"));                            // pad bytes differ
  EXPECT_FALSE(check("abc\x03\x03"));                               // not whole blocks
  EXPECT_FALSE(check("abcdefgh\x02\x08\x08\x08\x08\x08\x08\x08"));  // first pad byte differs
  EXPECT_EQ(check("abcdefg\x01"), 7u);
  EXPECT_EQ(check(std::string(8, '\x08')), 0u);
}

TEST(Packet, HeaderAndBodyOffset) {
  std::vector<std::uint8_t> p(*packet_header_length(9) + 3);
  write_packet_header("pkg.Quote", 9, p.data());
  EXPECT_EQ(p.size(), 17u);
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1] | p[2] | p[3], 0);
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(packet_body_offset(p.data(), p.size()), 14u);
  EXPECT_EQ(packet_body_offset(p.data(), 13), 13u);  // n past the end: empty body
}

TEST(Packet, ShortAndOverlongLengths) {
  const std::uint8_t one[] = {0x01, 0xff, 0xff, 0xff, 'x'};
  for (std::size_t n = 0; n <= 3; ++n) EXPECT_EQ(packet_body_offset(one, n), n);
  EXPECT_EQ(packet_body_offset(one, 5), 5u);  // 4 + 0xffffff01 does not wrap
  const std::uint8_t zero[] = {0, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(packet_body_offset(zero, 6), 4u);
  EXPECT_FALSE(packet_header_length(0xffffffffULL));
  EXPECT_EQ(packet_header_length(0xfffffffeULL), 4 + 0xfffffffeULL + 1);
}
