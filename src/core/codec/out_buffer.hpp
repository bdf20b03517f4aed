// Where the bounded readers write: a buffer the caller owns (a Python bytes
// object in the modules, a vector in the tests), grown on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zx::codec {

// Most bytes any gateway payload may inflate to: the readers stop past it
// rather than let a few hundred kilobytes claim gigabytes.
constexpr std::size_t kMaxUncompressed = std::size_t{64} << 20;

class out_buffer {
 public:
  virtual ~out_buffer() = default;
  // Room for n bytes in all, what is written kept; the buffer's start, or
  // nullptr when no memory can be had.
  virtual std::uint8_t* reserve(std::size_t n) = 0;
};

class vector_buffer final : public out_buffer {
 public:
  std::uint8_t* reserve(std::size_t n) override {
    bytes.resize(n);
    return bytes.data();
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace zx::codec
