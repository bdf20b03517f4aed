// Price averages over the history windows that bars ask for.
#pragma once

#include <optional>
#include <span>

namespace zx::market {

// The sum numpy's add.reduce gives for a contiguous float64 array (pairwise
// summation in blocks of 128 with eight lanes, over chunks of 8192), so a
// mean computed here equals the array's own mean() to the last bit.
double pairwise_sum(std::span<const double> values) noexcept;

// Arithmetic mean; NaN for an empty window.
double mean(std::span<const double> values) noexcept;

// Volume-weighted average price of a window: sum(close * volume) / sum(volume).
// nullopt when the volumes sum to exactly 0 (an empty window included), which
// callers answer with a plain 0; a NaN volume gives NaN.  The spans must be
// of equal length.
std::optional<double> vwap(std::span<const double> close, std::span<const double> volume) noexcept;

}  // namespace zx::market
