// The uncompressed length that a raw snappy block states up front (a
// little-endian base-128 varint of at most 32 bits), read the way libsnappy
// reads it, so a block can be refused before anything inflates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zx::codec {

// nullopt where libsnappy would not read a length either.
std::optional<std::uint32_t> snappy_stated_length(const std::uint8_t* src, std::size_t n);

}  // namespace zx::codec
