/*
 * Implements mixed whole and real arithmetic by checking the kinds of both operands first. Two
 * whole operands go through 64-bit integer operations that throw on overflow, and any other pair
 * is computed as doubles. Division leaves the whole path entirely, and round_half_even is the way
 * back from a real to a whole number.
 */
#include "core/equity/number.hpp"

#include <cmath>
#include <limits>

namespace zx::equity {

namespace {

[[noreturn]] void too_large() { throw std::overflow_error("whole number too large"); }

}  // namespace

number number::nan() { return real(std::numeric_limits<double>::quiet_NaN()); }

bool number::is_nan() const { return !whole_ && std::isnan(r_); }

bool number::is_finite() const { return whole_ || std::isfinite(r_); }

number operator+(number a, number b) {
  if (a.whole_ && b.whole_) {
    std::int64_t r;
    // The builtin reports overflow instead of wrapping, so a whole result is exact or the call
    // throws; it does not fall back to a real.
    if (__builtin_add_overflow(a.i_, b.i_, &r)) too_large();
    return number::whole(r);
  }
  return number::real(a.real_value() + b.real_value());
}

number operator-(number a, number b) {
  if (a.whole_ && b.whole_) {
    std::int64_t r;
    if (__builtin_sub_overflow(a.i_, b.i_, &r)) too_large();
    return number::whole(r);
  }
  return number::real(a.real_value() - b.real_value());
}

number operator*(number a, number b) {
  if (a.whole_ && b.whole_) {
    std::int64_t r;
    if (__builtin_mul_overflow(a.i_, b.i_, &r)) too_large();
    return number::whole(r);
  }
  return number::real(a.real_value() * b.real_value());
}

number operator/(number a, number b) {
  if (b.is_zero()) throw division_by_zero();
  // Whole operands are converted too: 7 / 2 gives the real 3.5, and 6 / 2 the real 3.0.
  return number::real(a.real_value() / b.real_value());
}

// Going through subtraction keeps the kind and brings its overflow check along: the smallest
// 64-bit value has no positive counterpart and throws, also when reached from abs.
number operator-(number a) { return number::whole(0) - a; }

number abs(number a) {
  if (a.whole_) return a.i_ < 0 ? -a : a;
  return number::real(std::fabs(a.r_));
}

bool operator>(number a, number b) {
  if (a.whole_ && b.whole_) return a.i_ > b.i_;
  return a.real_value() > b.real_value();
}

bool operator==(number a, number b) {
  if (a.whole_ && b.whole_) return a.i_ == b.i_;
  return a.real_value() == b.real_value();
}

number number::round_half_even() const {
  if (whole_) return *this;
  if (std::isnan(r_)) throw std::domain_error("cannot round NaN to a whole number");
  if (std::isinf(r_)) throw std::overflow_error("cannot round an infinity to a whole number");
  // nearbyint follows the current rounding mode, which is to-nearest-even
  // unless someone changed it; do the halves by hand to be sure.
  double f = std::floor(r_);
  double diff = r_ - f;
  double n = f;
  // For -2.5 the floor is -3, the difference 0.5 and the remainder -1, so the odd floor moves up
  // to -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) n = f + 1.0;
  // The bounds are -2^63 and 2^63. The upper one is excluded because the largest 64-bit integer is
  // 2^63 - 1, and casting a double outside the range is undefined.
  if (!(n >= -9.2233720368547758e18 && n < 9.2233720368547758e18)) too_large();
  return whole(static_cast<std::int64_t>(n));
}

}  // namespace zx::equity
