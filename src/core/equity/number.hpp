// A number that is either a whole number or a real one, with the arithmetic
// of the host's scripting runtime: whole op whole stays whole (except true
// division), anything with a real gives a real.  Position fields keep their
// kind this way: a new position holds the whole number 0, a booked average
// becomes real, a split by 2 keeps a whole frozen quantity whole.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace zx::equity {

class number {
 public:
  constexpr number() = default;
  static constexpr number whole(std::int64_t v) { return number(v); }
  static constexpr number real(double v) { return number(v); }
  static number nan();

  constexpr bool is_whole() const { return whole_; }
  constexpr std::int64_t whole_value() const { return i_; }
  constexpr double real_value() const { return whole_ ? static_cast<double>(i_) : r_; }

  bool is_nan() const;
  bool is_finite() const;  // whole numbers always are
  bool is_zero() const { return whole_ ? i_ == 0 : r_ == 0.0; }

  friend number operator+(number a, number b);
  friend number operator-(number a, number b);
  friend number operator*(number a, number b);
  // True division: always real.  Throws division_by_zero for a zero divisor,
  // as the runtime does for whole and real operands alike.
  friend number operator/(number a, number b);
  friend number operator-(number a);
  friend number abs(number a);
  // Ordered comparison; false whenever a NaN takes part.
  friend bool operator>(number a, number b);
  friend bool operator==(number a, number b);

  // Nearest whole number, halves to the even neighbour.  NaN or an infinity
  // cannot be rounded (std::domain_error).
  number round_half_even() const;

 private:
  constexpr explicit number(std::int64_t v) : whole_(true), i_(v) {}
  constexpr explicit number(double v) : whole_(false), r_(v) {}

  bool whole_ = true;
  std::int64_t i_ = 0;
  double r_ = 0.0;
};

struct division_by_zero : std::domain_error {
  division_by_zero() : std::domain_error("division by zero") {}
};

}  // namespace zx::equity
