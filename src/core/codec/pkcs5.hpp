// PKCS #5 padding of 8-byte blocks (the DES codec's wire format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zx::codec {

constexpr std::size_t kDesBlock = 8;

// The pad byte count for n bytes of data: 1 to 8 (a whole block when n is a
// multiple of 8).
constexpr std::size_t pkcs5_pad_count(std::size_t n) { return kDesBlock - n % kDesBlock; }

// Copies n bytes of data to out and appends the padding; out holds
// n + pkcs5_pad_count(n) bytes.
void pkcs5_pad(const std::uint8_t* data, std::size_t n, std::uint8_t* out);

// The length of the data that a padded block sequence holds, or nullopt when
// the padding is not well formed: empty input, a length that is not a
// multiple of 8, a last byte N outside 1..8, or last N bytes not all N.  A
// wrong key or damaged data shows up here.
std::optional<std::size_t> pkcs5_unpadded_length(const std::uint8_t* data, std::size_t n);

}  // namespace zx::codec
