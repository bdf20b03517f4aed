// The order of merged tick rows: ascending by time, then by the code's rank
// (text order), stable (equal keys keep their stacked order).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zx::ticks {

struct run {
  std::span<const std::int64_t> times;  // one code's ticks in store order
  std::int32_t rank = 0;                // the code's place in text order
};

// Positions into the stacked rows (run after run), in merged order.
std::vector<std::int64_t> merge_order(const std::vector<run>& runs);

}  // namespace zx::ticks
