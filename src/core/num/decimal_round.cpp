#include "core/num/decimal_round.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zx::num {

double round_decimal(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0 || ndigits > 17) throw std::invalid_argument("round_decimal: ndigits out of range");
  // glibc prints the exact binary value and rounds it to nearest, ties to
  // even; reading the text back gives the nearest double to the result.
  char buf[330 + 18];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  double out = 0.0;
  std::from_chars(buf, buf + len, out);
  return out;
}

}  // namespace zx::num
