// The arithmetic of a stock position: booking fills (average cost with fees,
// the same-day sell lock, frozen shares), splits and dividends, and the
// figures computed from the fields on each read.  The Python face reads the
// fields and properties, calls these, and writes the results back; every
// operation here works on copies, so a failure changes nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "core/equity/number.hpp"

namespace zx::equity {

// The fields that booking changes.
struct holding {
  number quantity;
  number avg_price;
  number non_closable;  // bought since the last settlement: not sellable yet
  number frozen;        // held back by open sell orders
  number transaction_cost;
};

struct fill {
  bool buy = true;
  number quantity;
  number price;
  number fee;         // commission plus tax
  bool lock = false;  // a buy that falls under the same-day sell lock
};

// Buys fold price and fee into the average; sells spread their fee over the
// shares left (an emptied position has average 0) and release frozen shares.
// Every fee is summed.  A buy that leaves no shares has no average to compute:
// std::invalid_argument, the holding unchanged.
holding book(const holding& h, const fill& f);

// Scales the holding by `ratio` new shares per old one; the held quantity is
// rounded half to even, frozen and locked shares are not.  A ratio of 0 is
// refused (std::invalid_argument).
struct split_result {
  holding h;
  number last_price;
};
split_result split(const holding& h, number last_price, number ratio);

// (quantity - locked) - frozen; negative when more is held back than held.
number sellable(number quantity, number non_closable, number frozen);
// NaN and infinities become the whole number 0.
number guard_invalid(number v);
number pnl(number quantity, number last_price, number avg_price);
number market_value(number quantity, number last_price);
// The average already carries every fee booked, so the fees are not added
// a second time.
number cost(number avg_price, number quantity);
// 0 for a zero cost.
number profit_rate(number pnl, number cost);
// |(rate + 1) / (max + 1) - 1|; NaN where max is -1.
number draw_down(number profit_rate, number max_profit_rate);
// (last - prev) / prev; NaN for a zero previous close.
number markup(number last_price, number prev_close);
// Whether a settlement at `rate` records it as the highest profit rate: a
// tie or a higher rate does; a NaN rate keeps the recorded one.
bool takes_max(number max_profit_rate, number rate);
// Previous close less today's dividend, divided by today's split multiplier
// (none: no split).
number adjusted_prev_close(number close, number dividend, std::optional<number> split);
// value / total; 0 for a zero total.
number share_of(number value, number total);
// Whole days of a time difference, rounded down.
std::int64_t whole_days(std::int64_t ns);

}  // namespace zx::equity
