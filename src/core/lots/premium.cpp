/*
 * Computes the money figures of an option position as stateless functions of quantity, price and
 * multiplier, each usable without the others.
 */
#include "core/lots/premium.hpp"

namespace zx::lots {

double avg_holding_price(double cost, double multiplier, double quantity) noexcept {
  // A cost of 2000 with multiplier 100 and 4 contracts gives 5.
  return cost / multiplier / quantity;
}

double holding_pnl(bool long_side, double last, double basis, double quantity, double multiplier) noexcept {
  const double move = long_side ? last - basis : basis - last;
  return move * quantity * multiplier;
}

double market_value(double quantity, double last, double multiplier) noexcept {
  return quantity * last * multiplier;
}

double net_market_value(double buy_quantity, double sell_quantity, double last, double multiplier) noexcept {
  return (buy_quantity - sell_quantity) * last * multiplier;
}

double realtime_daily_pnl(double last, const DaySide& buy, const DaySide& sell, double multiplier) noexcept {
  // The operand order carries each side's sign: with last at 6, a long at 5 gains 1 per unit and a
  // short at 8 gains 2.
  double total = (last - buy.avg_holding_price) * buy.quantity * multiplier;
  total += (sell.avg_holding_price - last) * sell.quantity * multiplier;
  total += buy.realized;
  total += sell.realized;
  return total;
}

double premium(double quantity, double multiplier, double price) noexcept {
  return quantity * multiplier * price;
}

}  // namespace zx::lots
