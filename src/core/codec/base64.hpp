// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).  Only the
// writer lives here: readers keep binascii's lenient reading.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zx::codec {

// Characters that encoding n bytes gives: 4 * ceil(n / 3).
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes base64_length(n) characters to out.
void base64_encode(const std::uint8_t* in, std::size_t n, char* out);

}  // namespace zx::codec
