/*
 * Keeps the old and today lots of a position side and works out what opening, closing and rolling
 * do to them. A close works on the copy inside a ClosePlan: its route chains take_last and
 * take_today over one shared remaining count, while the plan collects the parts taken. A roll
 * folds both lists into the single old lot that later closes start from.
 */
#include "core/lots/lots.hpp"

#include <cmath>
#include <limits>

namespace zx::lots {

double quantity(const Lots& lots) noexcept {
  double sum = 0;
  for (const Lot& lot : lots) sum += lot.quantity;
  return sum;
}

double quantity(const Side& side) noexcept { return quantity(side.old) + quantity(side.today); }

double value(const Lots& lots, double multiplier) noexcept {
  double sum = 0;
  for (const Lot& lot : lots) sum += lot.price * lot.quantity * multiplier;
  return sum;
}

double value(const Side& side, double multiplier) noexcept {
  double sum = 0;
  for (const Lots* list : {&side.old, &side.today})
    for (const Lot& lot : *list) sum += lot.price * lot.quantity * multiplier;
  return sum;
}

double value_at(const Lots& lots, double price, double multiplier) noexcept {
  double sum = 0;
  for (const Lot& lot : lots) sum += price * lot.quantity * multiplier;
  return sum;
}

double average_price(const Side& side) noexcept {
  const double held = quantity(side);
  // Without this test a side holding nothing would divide 0 by 0 and return NaN.
  if (held == 0) return 0;
  return value(side, 1.0) / held;
}

double average_open_price(double average, double held, double price, double quantity) noexcept {
  // 2 held at 10 plus 2 opened at 20 give 60 / 4 = 15.
  const double after = held + quantity;
  if (after == 0) return average;
  return (average * held + price * quantity) / after;
}

void open(Side& side, Lot lot) { side.today.insert(side.today.begin(), lot); }

double close_today_amount(double amount, double old_quantity) noexcept {
  const double today = amount - old_quantity;
  return today < 0 ? 0 : today;
}

double realized_pnl(double cost_price, double trade_price, bool buying, double quantity,
                    double multiplier) noexcept {
  return buying ? (cost_price - trade_price) * quantity * multiplier
                : (trade_price - cost_price) * quantity * multiplier;
}

double ClosePlan::realized(double trade_price, bool buying, double multiplier) const noexcept {
  double sum = 0;
  for (const Lot& part : taken)
    sum += realized_pnl(part.price, trade_price, buying, part.quantity, multiplier);
  return sum;
}

namespace {

// Takes the last lot of `list` against `remaining`; returns the part taken.
void take_last(Lots& list, double& remaining, ClosePlan& plan) {
  // Copied before the pop because a split lot's rest goes back at the same price: taking 3 from a
  // lot of 5 leaves 2 at the back, next in line.
  const Lot last = list.back();
  list.pop_back();
  double consumed = last.quantity;
  if (last.quantity > remaining) {
    consumed = remaining;
    list.push_back({last.price, last.quantity - remaining});
  }
  remaining -= consumed;
  plan.closed += consumed;
  // A step that takes nothing (an old lot passed over, a lot of quantity 0)
  // realizes nothing, whatever the lot's price.
  if (consumed != 0) plan.taken.push_back({last.price, consumed});
}

void take_today(Lots& today, double& remaining, ClosePlan& plan) {
  while (remaining > 0 && !today.empty()) take_last(today, remaining, plan);
}

}  // namespace

ClosePlan plan_close(const Side& side, Route route, double quantity) {
  ClosePlan plan;
  plan.after = side;
  double remaining = quantity;
  switch (route) {
    case Route::today_only:
      take_today(plan.after.today, remaining, plan);
      break;
    case Route::today_first:
      take_today(plan.after.today, remaining, plan);
      // Even with remaining at 0 this step is harmless to a lot with quantity: it is popped and
      // pushed back whole.
      if (!plan.after.old.empty()) take_last(plan.after.old, remaining, plan);
      break;
    case Route::old_first:
      if (!plan.after.old.empty()) take_last(plan.after.old, remaining, plan);
      take_today(plan.after.today, remaining, plan);
      break;
  }
  plan.left = remaining > 0 ? remaining : 0;
  return plan;
}

double available(const Side& side, Route route) {
  // An infinite request is never used up, so each lot the route reaches is taken whole and closed
  // becomes their total.
  return plan_close(side, route, std::numeric_limits<double>::infinity()).closed;
}

void roll(Side& side, double settle_price) {
  const double held = quantity(side);
  double price = settle_price;
  if (std::isnan(price)) {
    // average_price answers 0 for a side holding nothing, which would lose the old lot's price,
    // hence the separate branch.
    if (held != 0)
      price = average_price(side);
    else
      price = side.old.empty() ? 0.0 : side.old.back().price;
  }
  // Without a settlement price, 2 old at 10 and 3 today at 20 become 5 at 16.
  side.old = {{price, held}};
  side.today.clear();
}

}  // namespace zx::lots
