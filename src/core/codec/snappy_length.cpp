/*
 * Decodes the length prefix seven bits per byte, lowest group first.
 */
#include "core/codec/snappy_length.hpp"

namespace zx::codec {

std::optional<std::uint32_t> snappy_stated_length(const std::uint8_t* src, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i >= n) return std::nullopt;
    const std::uint8_t b = src[i];
    v |= std::uint32_t{b & 127u} << (7 * i);
    // The fifth byte may add only bits 28 to 31, hence below 16. AC 02 gives 44 + 256 = 300.
    if (b < (i < 4 ? 128 : 16)) return v;
  }
  return std::nullopt;  // longer than a 32-bit varint
}

}  // namespace zx::codec
