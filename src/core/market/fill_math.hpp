// The arithmetic of fills and orders, written once over a number type.
//
// Records hold the host's numbers as given (whole or real, and whatever the
// host passes), so the binding instantiates these with a wrapper that applies
// the host's own operators; tests instantiate them with plain C++ numbers.
// Num needs +, -, *, ==, > and construction from an int; true division is
// found as true_div(a, b).  Products are formed left to right in the order
// written here: that order fixes the last bits of real results, which trade
// logs and positions compare.
#pragma once

#include <utility>

namespace zx::market {

// True division of plain numbers; other number types bring their own
// true_div, found by argument-dependent lookup.
constexpr double true_div(double a, double b) noexcept { return a / b; }

enum class fill_check {
  ok,
  zero_quantity,  // a fill of nothing: it would divide by zero on an empty order
  overfill,       // more than the order has unfilled
  emptied,        // a negative fill that takes the filled quantity back to zero
};

// Checked before anything of the order is touched, so a refused fill leaves
// the order as it was.
template <class Num>
fill_check check_fill(const Num& quantity, const Num& filled, const Num& q) {
  if (q == Num(0)) return fill_check::zero_quantity;
  const Num n = filled + q;
  if (n > quantity) return fill_check::overfill;
  if (n == Num(0)) return fill_check::emptied;
  return fill_check::ok;
}

template <class Num>
struct fill_totals {
  Num filled_quantity;
  Num avg_price;
  Num transaction_cost;
};

// The order's totals after one fill of q at price; call after check_fill.
template <class Num>
fill_totals<Num> apply_fill(const Num& filled, const Num& avg_price, const Num& transaction_cost,
                            const Num& q, const Num& price, const Num& commission, const Num& tax) {
  Num n = filled + q;
  Num avg = true_div(avg_price * filled + price * q, n);
  Num cost = transaction_cost + (commission + tax);
  return {std::move(n), std::move(avg), std::move(cost)};
}

// Traded value of a fill, signed by `sign` (1 for a buy, -1 for a sale).
template <class Num>
Num trade_value(const Num& quantity, const Num& price, const Num& sign) {
  return (quantity * price) * sign;
}

// Option fills count contracts: the multiplier enters before the sign.
template <class Num>
Num option_trade_value(const Num& quantity, const Num& price, const Num& multiplier, const Num& sign) {
  return ((quantity * price) * multiplier) * sign;
}

// Margin of a futures fill on its frozen price; unsigned, no multiplier.
template <class Num>
Num futures_margin(const Num& quantity, const Num& frozen_price, const Num& rate) {
  return (quantity * frozen_price) * rate;
}

}  // namespace zx::market
