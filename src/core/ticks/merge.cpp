/*
 * Yields an ordering of the stacked rows as indices and leaves the rows themselves where they are.
 * Runs that are each sorted by time are merged through a heap; if even one is not, times and ranks
 * are laid out flat and the indices are sorted by them. Both ways give the same order, so the
 * choice affects only cost.
 */
#include "core/ticks/merge.hpp"

#include <algorithm>
#include <numeric>
#include <queue>
#include <tuple>

namespace zx::ticks {

namespace {
bool ascending(std::span<const std::int64_t> t) { return std::is_sorted(t.begin(), t.end()); }
}  // namespace

std::vector<std::int64_t> merge_order(const std::vector<run>& runs) {
  // Prefix sums turn (run, position) into a stacked row: runs of 3 and 2 ticks give first = 0, 3,
  // 5, so position 1 of run 1 is row 4.
  std::vector<std::int64_t> first(runs.size() + 1, 0);
  for (std::size_t r = 0; r < runs.size(); ++r)
    first[r + 1] = first[r] + static_cast<std::int64_t>(runs[r].times.size());
  const std::int64_t n = first.back();
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));

  if (std::all_of(runs.begin(), runs.end(), [](const run& r) { return ascending(r.times); })) {
    // Each run is sorted: a k-way merge keyed by (time, rank, run), which is
    // the stable order of the stacked rows.
    using item = std::tuple<std::int64_t, std::int32_t, std::size_t, std::size_t>;  // time, rank, run, pos
    std::priority_queue<item, std::vector<item>, std::greater<item>> heap;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (!runs[r].times.empty()) heap.emplace(runs[r].times[0], runs[r].rank, r, 0);
    while (!heap.empty()) {
      auto [t, rank, r, pos] = heap.top();
      heap.pop();
      out.push_back(first[r] + static_cast<std::int64_t>(pos));
      // A run has at most one entry in the heap, and its next tick enters only after the previous
      // one left, which keeps equal times within a run in order.
      if (++pos < runs[r].times.size()) heap.emplace(runs[r].times[pos], rank, r, pos);
    }
    return out;
  }
  std::vector<std::int64_t> time(static_cast<std::size_t>(n));
  std::vector<std::int32_t> rank(static_cast<std::size_t>(n));
  for (std::size_t r = 0; r < runs.size(); ++r)
    for (std::size_t i = 0; i < runs[r].times.size(); ++i) {
      time[first[r] + i] = runs[r].times[i];
      rank[first[r] + i] = runs[r].rank;
    }
  out.resize(static_cast<std::size_t>(n));
  std::iota(out.begin(), out.end(), 0);
  // The indices start ascending and the sort is stable, so rows equal in time and rank stay as
  // stacked.
  std::stable_sort(out.begin(), out.end(), [&](std::int64_t a, std::int64_t b) {
    return time[a] != time[b] ? time[a] < time[b] : rank[a] < rank[b];
  });
  return out;
}

}  // namespace zx::ticks
