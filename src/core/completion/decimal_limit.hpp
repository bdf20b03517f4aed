// Price limits in exact decimal: the decimal value of a price (the shortest
// text that reads back as the double) times (1 + ratio), rounded half up to
// hundredths, so 10.35 at 10 % gives 11.39 (11.385 exactly), not the 11.38 of
// binary floating point.
#pragma once

namespace zx::completion {

// round_half_up(price * (1 + ratio), 2) on decimal values; ratio is a
// decimal of at most a few digits (0.05, 0.1, 0.2, 0.3, negated for the low
// limit).  Non-finite prices or ratios give the binary product.
double decimal_limit(double price, double ratio);

// x rounded half up to hundredths on its decimal value.
double round_half_up_cents(double x);

}  // namespace zx::completion
