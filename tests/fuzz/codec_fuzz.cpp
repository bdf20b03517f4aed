// libFuzzer target for the gateway packet reader and the DES padding check
// (./dev fuzz; not part of the test run).  Any input is a packet and a
// decrypted block sequence at once: the body must lie inside the input, and
// an accepted padding must be well formed and re-pad to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codec/packet.hpp"
#include "core/codec/pkcs5.hpp"

using namespace zx::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t at = packet_body_offset(data, size);
  if (at > size) std::abort();
  if (size >= 4) {
    std::uint64_t n = data[0] | data[1] << 8 | data[2] << 16 | std::uint64_t{data[3]} << 24;
    if (4 + n < size && at != 4 + n) std::abort();
  }
  if (auto len = pkcs5_unpadded_length(data, size)) {
    if (*len >= size || size - *len > 8 || size % 8) std::abort();
    std::vector<std::uint8_t> again(*len + pkcs5_pad_count(*len));
    pkcs5_pad(data, *len, again.data());
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
