// Rounding a double to a number of decimal places on its exact binary value,
// an exact tie going to the even digit: 0.125 -> 0.12, and 2.675 -> 2.67
// because the double nearest 2.675 lies below the midpoint.  This is the
// rounding the host applies to its real numbers, so figures match the host's.
#pragma once

namespace zx::num {

// ndigits in [0, 17]; NaN and infinities come back unchanged, the sign of a
// result that rounds to zero is kept (-0.001 -> -0.0).
double round_decimal(double x, int ndigits);

}  // namespace zx::num
