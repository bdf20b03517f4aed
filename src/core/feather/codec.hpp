// Body compression of Arrow IPC buffers: LZ4 frames and ZSTD.
#pragma once

#include <cstdint>
#include <vector>

#include "core/feather/metadata.hpp"

namespace zx::feather {

// Decompresses src into exactly out_size bytes at out; anything else (a
// corrupt stream, a size that differs) throws feather::error.
void decompress(codec c, const std::uint8_t* src, std::size_t size, std::uint8_t* out, std::size_t out_size);

// The most bytes that size compressed bytes can decompress to with codec c
// (what a buffer's recorded length is checked against before any memory is
// set aside for it); throws feather::error on a stream that cannot be valid.
std::int64_t decompressed_bound(codec c, const std::uint8_t* src, std::size_t size);

// Appends the compressed form of src to out (level 0: the codec's default).
void compress(codec c, int level, const std::uint8_t* src, std::size_t size, std::vector<std::uint8_t>& out);

}  // namespace zx::feather
