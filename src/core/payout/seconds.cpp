#include "core/payout/seconds.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zx::payout {

std::optional<std::int64_t> seconds_to_ns(double seconds) noexcept {
  if (std::isnan(seconds) || !(std::fabs(seconds) < 9.2e9)) return std::nullopt;
  const auto base = static_cast<std::int64_t>(seconds);  // toward zero
  double frac = seconds - static_cast<double>(base);
  if (frac != 0) {
    // round(frac, 9) as the host rounds: correctly rounded decimal, ties to even
    char text[40];
    std::snprintf(text, sizeof text, "%.9f", frac);
    frac = std::strtod(text, nullptr);
  }
  return base * 1'000'000'000LL + static_cast<std::int64_t>(frac * 1e9);
}

}  // namespace zx::payout
