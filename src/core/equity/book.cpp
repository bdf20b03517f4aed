/*
 * Rounds doubles half to even and floors nanoseconds to days.
 */
#include "core/equity/book.hpp"

namespace zx::equity {

double round_even(double v) {
  if (!std::isfinite(v)) return v;
  double f = std::floor(v);
  double diff = v - f;
  // 2.5 has the even floor 2 and stays there; 3.5 has the odd floor 3 and becomes 4.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) return f + 1.0;
  return f;
}

std::int64_t whole_days(std::int64_t ns) {
  constexpr std::int64_t day = 86'400'000'000'000;
  std::int64_t q = ns / day;
  // Integer division truncates toward zero, so -1 ns first gives 0 and must step down to -1.
  if (ns % day != 0 && ns < 0) --q;
  return q;
}

}  // namespace zx::equity
