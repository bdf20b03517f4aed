// Code texts to integers whose order is the order of the texts (bytewise
// on UTF-8, which is code-point order), so later work sorts integers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zx::payout {

struct factorized {
  std::vector<std::int64_t> codes;  // per input; -1 where the input is missing
  std::vector<std::size_t> firsts;  // per code, in code order: the first input holding it
};

// missing[i] marks inputs without a code (texts[i] is then ignored).
factorized factorize_sorted(std::span<const std::string_view> texts, std::span<const std::uint8_t> missing);

}  // namespace zx::payout
