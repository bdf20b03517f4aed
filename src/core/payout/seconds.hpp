// Float seconds since the epoch to integer nanoseconds, with the same
// arithmetic as pandas' Timestamp(seconds, unit="s"): whole seconds and the
// fraction (rounded to 9 decimals) are scaled apart, so the day a value
// falls on is the day pandas gives.
#pragma once

#include <cstdint>
#include <optional>

namespace zx::payout {

// nullopt for NaN and for values outside the range handled here (beyond
// about +-290 years, where the caller defers to pandas and its bounds).
std::optional<std::int64_t> seconds_to_ns(double seconds) noexcept;

}  // namespace zx::payout
