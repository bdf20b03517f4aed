#include "core/equity/book.hpp"

#include <stdexcept>

namespace zx::equity {

holding book(const holding& h, const fill& f) {
  holding r = h;
  r.transaction_cost = h.transaction_cost + f.fee;
  if (f.buy) {
    number shares = h.quantity + f.quantity;
    if (shares.is_zero())
      throw std::invalid_argument("a buy that leaves the position without shares has no average price");
    r.avg_price = ((h.avg_price * h.quantity) + (f.quantity * f.price) + f.fee) / shares;
    r.quantity = shares;
    if (f.lock) r.non_closable = h.non_closable + f.quantity;
  } else {
    r.quantity = h.quantity - f.quantity;
    r.avg_price = r.quantity.is_zero() ? number::whole(0) : h.avg_price + f.fee / r.quantity;
    r.frozen = h.frozen - f.quantity;
  }
  return r;
}

split_result split(const holding& h, number last_price, number ratio) {
  if (ratio.is_zero()) throw std::invalid_argument("a split ratio of 0 is not a split");
  split_result r{h, last_price / ratio};
  r.h.quantity = (h.quantity * ratio).round_half_even();
  r.h.frozen = h.frozen * ratio;
  r.h.non_closable = h.non_closable * ratio;
  r.h.avg_price = h.avg_price / ratio;
  return r;
}

number sellable(number quantity, number non_closable, number frozen) {
  return (quantity - non_closable) - frozen;
}

number guard_invalid(number v) { return v.is_finite() ? v : number::whole(0); }

number pnl(number quantity, number last_price, number avg_price) {
  return guard_invalid(quantity * (last_price - avg_price));
}

number market_value(number quantity, number last_price) { return quantity * last_price; }

number cost(number avg_price, number quantity) { return avg_price * quantity; }

number profit_rate(number pnl, number cost) {
  if (cost == number::whole(0)) return number::whole(0);
  return pnl / cost;
}

number draw_down(number profit_rate, number max_profit_rate) {
  number base = max_profit_rate + number::whole(1);
  if (base.is_zero()) return number::nan();
  return abs((profit_rate + number::whole(1)) / base - number::whole(1));
}

number markup(number last_price, number prev_close) {
  if (prev_close.is_zero()) return number::nan();
  return (last_price - prev_close) / prev_close;
}

bool takes_max(number max_profit_rate, number rate) { return !rate.is_nan() && !(max_profit_rate > rate); }

number adjusted_prev_close(number close, number dividend, std::optional<number> split) {
  number c = close - dividend;
  return split ? c / *split : c / number::whole(1);
}

number share_of(number value, number total) {
  if (total == number::whole(0)) return number::whole(0);
  return value / total;
}

std::int64_t whole_days(std::int64_t ns) {
  constexpr std::int64_t day = 86'400'000'000'000;
  std::int64_t q = ns / day;
  if (ns % day != 0 && ns < 0) --q;
  return q;
}

}  // namespace zx::equity
