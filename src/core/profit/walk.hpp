// The per-symbol profit walk over trade-log records: each symbol's net
// quantity and cash balance since it was last flat, a round trip's profit
// booked on the record that brings the net quantity back to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zx::profit {

// A number that remembers whether it is whole (a Python int), so results
// keep the kinds of their inputs: whole op whole stays whole.
struct num {
  double v = 0;
  bool whole = true;
};

inline num operator+(num a, num b) { return {a.v + b.v, a.whole && b.whole}; }
inline num operator-(num a, num b) { return {a.v - b.v, a.whole && b.whole}; }

struct record_in {
  std::int32_t symbol = 0;               // dense index, in order of first appearance
  bool skip = false;                     // an opening record left out of the walk
  num amount, value, commissions, cost;  // cost already 0 where it is not truthy
};

struct record_out {
  num net_position, last_value, day_profit, total_profit;
};

struct walk_result {
  std::vector<record_out> rows;  // one per input record (skipped ones untouched)
  num init_asset;                // summed value of the skipped records
};

// The trade log keeps quantities at 2 decimals, so a net quantity that
// rounds to 0 there is flat: it is set to exactly 0 and closes the round
// trip.
bool flat(num net);

walk_result walk(const std::vector<record_in>& records, std::size_t symbols);

}  // namespace zx::profit
