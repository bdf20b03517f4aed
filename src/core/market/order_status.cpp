#include "core/market/order_status.hpp"

namespace zx::market {

std::optional<order_status> next_status(order_status from, order_event event) noexcept {
  switch (event) {
    case order_event::activate:
      return order_status::active;
    case order_event::pending_cancel:
      if (is_final(from)) return std::nullopt;
      return order_status::pending_cancel;
    case order_event::reject:
      if (is_final(from)) return std::nullopt;
      return order_status::rejected;
    case order_event::cancel:
      if (is_final(from)) return std::nullopt;
      return order_status::cancelled;
    case order_event::fill_partial:
      // A partial fill never activates a pending order.
      return std::nullopt;
    case order_event::fill_complete:
      // Late fills of a cancelled or rejected order still complete it.
      return order_status::filled;
  }
  return std::nullopt;
}

}  // namespace zx::market
