// The codec fuzz target replayed on inputs made here: each reader behind it
// must be reached past its first checks, both to a payload read and to a
// refusal at the bound (a target that stops at the selector or the header
// reaches nothing worth fuzzing).
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fuzz/codec_fuzz.hpp"

using namespace zx::codec_fuzz;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes input(std::uint8_t selector, const bytes& payload) {
  bytes in(1 + payload.size());
  in[0] = selector;
  std::copy(payload.begin(), payload.end(), in.begin() + 1);
  return in;
}

bytes gzip_of(const bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

bytes lz4_of(const bytes& data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = data.size();
  bytes out(LZ4F_compressFrameBound(data.size(), &prefs));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs));
  return out;
}

bytes snappy_of(const bytes& data) {
  bytes out(snappy_max_compressed_length(data.size()));
  std::size_t n = out.size();
  EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(data.data()), data.size(),
                            reinterpret_cast<char*>(out.data()), &n),
            SNAPPY_OK);
  out.resize(n);
  return out;
}

void run(const bytes& in) { LLVMFuzzerTestOneInput(in.data(), in.size()); }

}  // namespace

TEST(CodecFuzz, ReachesEveryReaderToAResultAndToTheBound) {
  const std::string text = "bid=10.5;ask=10.6;qty=100;";
  const bytes small(text.begin(), text.end()), past(kBound + 1, 0);
  const bytes packet = {10, 0, 0, 0, 'p', 'k', 'g', '.', 'Q', 'u', 'o', 't', 'e', 0, 8, 0x96, 1};
  const bytes framed = {9, 'p', 'k', 'g', '.', 'Q', 'u', 'o', 't', 'e', 8, 0x96, 1};
  bytes padded(16, 'p');
  padded.back() = 1;
  bytes round(small.size() + 2);
  round[0] = 0x59;  // level 9, two members with NUL padding between
  round[1] = 7;
  std::copy(small.begin(), small.end(), round.begin() + 2);
  const bytes lying_snappy = {0xff, 0xff, 0xff, 0xff, 0x0f, 0};

  for (auto& r : reached) r = 0;
  run(input(sel_packet_read, packet));
  run(input(sel_packet_write, framed));
  run(input(sel_des_padding, padded));
  run(input(sel_gzip_read, gzip_of(small)));
  run(input(sel_gzip_read, gzip_of(past)));
  run(input(sel_lz4_read, lz4_of(small)));
  run(input(sel_lz4_read, lz4_of(past)));
  run(input(sel_snappy_read, snappy_of(small)));
  run(input(sel_snappy_read, lying_snappy));
  run(input(sel_gzip_round, round));
  run(input(sel_lz4_round, round));
  // Selectors wrap around: any first byte picks one.
  run(input(sel_gzip_read + sel_count, gzip_of(small)));

  for (int p = 0; p < path_count; ++p) EXPECT_GE(reached[p], 1u) << "path " << p;
  EXPECT_EQ(reached[gzip_ok], 2u);
}
