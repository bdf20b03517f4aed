// Holding lots of a derivatives position (futures, options): one side of a
// position is an old list (what the last day roll carried over, at most one
// lot) and a today list (lots opened since, newest first).  Opens insert at
// the front; closes take from the back, so the oldest lot goes first.
//
// Everything here works on values and never changes its input: a close is
// planned on a copy and the caller commits the planned side only once it has
// checked the plan (a close that cannot be covered must leave the position as
// it was).
#pragma once

#include <vector>

namespace zx::lots {

// Price per unit of the underlying, and the quantity in contracts.  Quantities
// are whole numbers in practice; they are kept as doubles so that what a fill
// or a restored state carries passes through unchanged.
struct Lot {
  double price = 0.0;
  double quantity = 0.0;
  friend bool operator==(const Lot&, const Lot&) = default;
};

using Lots = std::vector<Lot>;

// One side (long or short) of a position.
struct Side {
  Lots old;
  Lots today;
  friend bool operator==(const Side&, const Side&) = default;
};

// Sum of the quantities, in list order.
double quantity(const Lots& lots) noexcept;
double quantity(const Side& side) noexcept;  // old + today

// Sum over the lots of price x quantity x multiplier (old lots first): the
// lots valued at their own prices.
double value(const Side& side, double multiplier) noexcept;
double value(const Lots& lots, double multiplier) noexcept;
// The same with every lot at one price (a settlement price).
double value_at(const Lots& lots, double price, double multiplier) noexcept;

// Quantity-weighted mean of the lot prices; 0 for a side without quantity.
double average_price(const Side& side) noexcept;

// Running average open price after opening `quantity` at `price` on a side
// that held `held`.  An open that leaves nothing held keeps the average.
double average_open_price(double average, double held, double price, double quantity) noexcept;

// An open: the lot goes to the front of the today list.
void open(Side& side, Lot lot);

// How many contracts of a closing fill of `amount` come from today's lots
// when the old lots are taken first; never below 0.
double close_today_amount(double amount, double old_quantity) noexcept;

// The order in which a close takes lots.
enum class Route {
  today_only,   // today's lots, oldest first; the old lot is left alone
  today_first,  // today's lots oldest first, then the old lot
  old_first,    // the old lot, then today's lots oldest first
};

// Profit of closing `quantity` contracts held at `cost_price` with a fill at
// `trade_price`.  A buying fill closes short lots and gains when the price
// fell; a selling fill closes long lots and gains when it rose.
double realized_pnl(double cost_price, double trade_price, bool buying, double quantity,
                    double multiplier) noexcept;

struct ClosePlan {
  Side after;         // the side as it stands once the close is booked
  Lots taken;         // the parts taken, in the order taken (lot price, contracts)
  double closed = 0;  // contracts taken
  double left = 0;    // contracts the route could not cover (> 0: the side holds too few)

  // Realized profit of the parts taken, added in the order taken.
  double realized(double trade_price, bool buying, double multiplier) const noexcept;
};

// Plans a close of `quantity` contracts by `route`.  Each step takes the
// last lot of a list; a lot larger than what remains gives up only that much
// and its rest stays where it was (the next lot to be taken).  The old-lot
// step of today_first and old_first runs whenever there is an old lot, so an
// old lot of quantity 0 is dropped by any such close.  `left` is the
// quantity that the route found no lot for.
ClosePlan plan_close(const Side& side, Route route, double quantity);

// Contracts a close by `route` can take: what plan_close could cover.
double available(const Side& side, Route route);

// The day roll: the side becomes one old lot holding its whole quantity
// (possibly 0) at `settle_price`, and the today list is emptied.  Without a
// settlement price (NaN) the lots keep their price: the one lot takes their
// quantity-weighted mean price, so their value is carried over; a side with
// nothing held keeps its old lot's price (0 when it has none).
void roll(Side& side, double settle_price);

}  // namespace zx::lots
