#include "core/codec/pkcs5.hpp"

#include <cstring>

namespace zx::codec {

void pkcs5_pad(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
  if (n) std::memcpy(out, data, n);
  const std::size_t pad = pkcs5_pad_count(n);
  std::memset(out + n, static_cast<int>(pad), pad);
}

std::optional<std::size_t> pkcs5_unpadded_length(const std::uint8_t* data, std::size_t n) {
  if (n == 0 || n % kDesBlock != 0) return std::nullopt;
  const std::uint8_t pad = data[n - 1];
  if (pad < 1 || pad > kDesBlock) return std::nullopt;
  // Every pad byte is compared, whatever the first mismatch, so the check
  // takes the same steps for every kind of damage.
  std::uint8_t diff = 0;
  for (std::size_t i = n - pad; i < n; ++i) diff |= static_cast<std::uint8_t>(data[i] ^ pad);
  if (diff != 0) return std::nullopt;
  return n - pad;
}

}  // namespace zx::codec
