// The order status machine.  Statuses arrive from the host as enumeration
// members; the binding classifies them into order_status and asks here what
// an operation does to them.
#pragma once

#include <cstdint>
#include <optional>

namespace zx::market {

enum class order_status : std::uint8_t {
  none,  // a record constructed but neither created nor restored
  pending_new,
  active,
  pending_cancel,
  filled,
  cancelled,
  rejected,
  other,  // any further member of the host's enumeration: counts as final
};

// Final means nothing more may happen to the order except reopening
// (activate) and fills, which the status does not guard.
constexpr bool is_final(order_status s) noexcept {
  return s != order_status::pending_new && s != order_status::active && s != order_status::pending_cancel;
}

enum class order_event : std::uint8_t {
  activate,        // active(): allowed from every status, final ones too
  pending_cancel,  // set_pending_cancel()
  reject,          // mark_rejected()
  cancel,          // mark_cancelled()
  fill_partial,    // a fill that leaves something unfilled
  fill_complete,   // a fill that leaves nothing unfilled
};

// The status after `event`, or nullopt when the order stays as it is: a
// refused transition (rejecting, cancelling or cancel-requesting a final
// order) or one that keeps the status (a partial fill).
std::optional<order_status> next_status(order_status from, order_event event) noexcept;

}  // namespace zx::market
