/*
 * Runs each status through is_final and next_status to pin the order status rules. Cancel and
 * reject events are refused on final orders with an empty result, while activation and a
 * completing fill override even a final status. A partial fill yields no new status.
 */
#include "core/market/order_status.hpp"

#include <gtest/gtest.h>

using namespace zx::market;

namespace {
// A status added to the enum must be added here too, or the loops below skip it unnoticed.
constexpr order_status all[] = {order_status::none,      order_status::pending_new, order_status::active,
                                order_status::pending_cancel, order_status::filled, order_status::cancelled,
                                order_status::rejected,  order_status::other};
}

TEST(OrderStatus, OnlyTheThreeOpenStatusesAreNotFinal) {
  for (auto s : all) {
    const bool open = s == order_status::pending_new || s == order_status::active ||
                      s == order_status::pending_cancel;
    EXPECT_EQ(is_final(s), !open) << int(s);
  }
}

TEST(OrderStatus, CancelRejectAndCancelRequestAreRefusedOnFinalOrders) {
  for (auto s : all) {
    for (auto ev : {order_event::pending_cancel, order_event::reject, order_event::cancel}) {
      auto next = next_status(s, ev);
      if (is_final(s)) {
        EXPECT_FALSE(next.has_value()) << int(s) << " " << int(ev);
      } else {
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, ev == order_event::reject   ? order_status::rejected
                         : ev == order_event::cancel ? order_status::cancelled
                                                     : order_status::pending_cancel);
      }
    }
  }
}

TEST(OrderStatus, ActivateAndCompletingFillApplyFromEveryStatus) {
  for (auto s : all) {
    // An empty optional equals no status, so this comparison also fails if the event is refused.
    EXPECT_EQ(next_status(s, order_event::activate), order_status::active);
    EXPECT_EQ(next_status(s, order_event::fill_complete), order_status::filled);
    EXPECT_FALSE(next_status(s, order_event::fill_partial).has_value());
  }
}
