/*
 * Builds and measures the frame header; a caller sizes out with packet_header_length before
 * write_packet_header fills it.
 */
#include "core/codec/packet.hpp"

#include <cstring>
#include <limits>

namespace zx::codec {

std::optional<std::size_t> packet_header_length(std::size_t name_len) {
  // The stored n is name_len + 1, so the 32-bit maximum itself is already too long.
  if (name_len >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return 4 + name_len + 1;
}

void write_packet_header(const char* name, std::size_t name_len, std::uint8_t* out) {
  const auto n = static_cast<std::uint32_t>(name_len + 1);
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
  if (name_len) std::memcpy(out + 4, name, name_len);
  out[4 + name_len] = 0;
}

// For the name "ab" the field holds 3, so the body starts at 4 + 3 = 7, just after the NUL.
std::size_t packet_body_offset(const std::uint8_t* packet, std::size_t n) {
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < 4 && i < n; ++i) len |= std::uint64_t{packet[i]} << (8 * i);
  const std::uint64_t offset = 4 + len;
  return offset >= n ? n : static_cast<std::size_t>(offset);
}

}  // namespace zx::codec
