// The figures of an option position from its lots.  An option ties up its
// full premium: a side's margin is the value of its lots at their own
// prices, with no margin rate, and a fill's cash change is the change of
// that margin.  The arithmetic is written out as the figures define it
// (operands in order, left to right), so the position's figures computed
// here and the same figures read one by one through the position give the
// same bits.
#pragma once

#include "core/lots/lots.hpp"

namespace zx::lots {

// Average lot price of a side holding `quantity` (not 0) worth `cost`:
// cost / multiplier / quantity.
double avg_holding_price(double cost, double multiplier, double quantity) noexcept;

// The day's holding profit of a side against its basis: long lots gain when
// `last` is above it, short lots when below.
double holding_pnl(bool long_side, double last, double basis, double quantity, double multiplier) noexcept;

// quantity x last x multiplier: the value of a holding at the last price.
double market_value(double quantity, double last, double multiplier) noexcept;

// (buy - sell) x last x multiplier: long counts positive, short negative.
double net_market_value(double buy_quantity, double sell_quantity, double last, double multiplier) noexcept;

// What each side of the position stands at for the day's profit.
struct DaySide {
  double avg_holding_price = 0;
  double quantity = 0;
  double realized = 0;
};

// Both sides' holding profit against their average holding prices plus
// their realized profit, added left to right: long first, then short, then
// the long and the short realized profit.
double realtime_daily_pnl(double last, const DaySide& buy, const DaySide& sell, double multiplier) noexcept;

// The margin of `quantity` contracts at `price`: quantity x multiplier x
// price (what an open ties up).
double premium(double quantity, double multiplier, double price) noexcept;

}  // namespace zx::lots
