/*
 * Carries one running record per symbol through the log in order: each row builds on that symbol's
 * previous one and replaces it as the base for the next.
 */
#include "core/profit/walk.hpp"

#include <cmath>

namespace zx::profit {

bool flat(num net) { return net.whole ? net.v == 0 : std::fabs(net.v) < 0.005; }

walk_result walk(const std::vector<record_in>& records, std::size_t symbols) {
  walk_result out;
  out.rows.resize(records.size());
  std::vector<record_out> last(symbols);  // the zero record until a symbol has one
  std::vector<bool> seen(symbols, false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record_in& r = records[i];
    if (r.skip) {
      out.init_asset = out.init_asset + r.value;
      continue;
    }
    const record_out& L = last[r.symbol];
    record_out o;
    o.net_position = L.net_position + r.amount;
    o.last_value = ((L.last_value - r.value) - r.commissions) - r.cost;
    // A symbol's first record never closes, even if flat; its cash stays in last_value.
    const bool closes = seen[r.symbol] && flat(o.net_position);
    if (flat(o.net_position)) o.net_position.v = 0;  // exactly 0, +0.0 for a float
    if (closes) {
      // Without costs, amount 10 at value 100, then -10 at -110, takes last_value from -100 to 10,
      // booked here.
      o.day_profit = o.last_value;
      o.last_value = {0, o.last_value.whole};
    } else {
      o.day_profit = num{0, true};
    }
    o.total_profit = L.total_profit + o.day_profit;
    out.rows[i] = o;
    last[r.symbol] = o;
    seen[r.symbol] = true;
  }
  return out;
}

}  // namespace zx::profit
