/*
 * Numbers the distinct texts by first appearance in one hash pass, then sorts just those and maps
 * the provisional codes to their ranks, so repeats add nothing to the sort.
 */
#include "core/payout/codes.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace zx::payout {

factorized factorize_sorted(std::span<const std::string_view> texts, std::span<const std::uint8_t> missing) {
  factorized out;
  out.codes.resize(texts.size());
  std::unordered_map<std::string_view, std::int64_t> seen;
  seen.reserve(1024);
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (missing[i]) {
      out.codes[i] = -1;
      continue;
    }
    auto [it, fresh] = seen.try_emplace(texts[i], static_cast<std::int64_t>(firsts.size()));
    if (fresh) firsts.push_back(i);
    out.codes[i] = it->second;
  }
  // Renumber in text order.
  std::vector<std::size_t> order(firsts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return texts[firsts[a]] < texts[firsts[b]]; });
  std::vector<std::int64_t> rank(firsts.size());
  out.firsts.resize(firsts.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    // rank inverts order: for "b", "a", "b" the provisional codes 0, 1, 0 become 1, 0, 1, and
    // firsts becomes 1, 0.
    rank[order[r]] = static_cast<std::int64_t>(r);
    out.firsts[r] = firsts[order[r]];
  }
  for (auto& c : out.codes)
    if (c >= 0) c = rank[static_cast<std::size_t>(c)];
  return out;
}

}  // namespace zx::payout
