// What the files of zantrix.mod.tradeapi.api.dealing_forwards share beyond
// the trading APIs' common helpers.
#pragma once

#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

inline constexpr const char* kForwardsModule = "zantrix.mod.tradeapi.api.dealing_forwards";

// The queries and the cancel, in the class's definition order: portfolio,
// positions, get_tradelogs, secondary_orders, get_transfers, get_orders,
// cancel_order.
void add_forwards_queries(pyclass::class_builder& cls);

}  // namespace zx::desk
