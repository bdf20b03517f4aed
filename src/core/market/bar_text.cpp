/*
 * Builds a bar's display text in one pass, putting the separator before each entry except the
 * first so that none trails.
 */
#include "core/market/bar_text.hpp"

namespace zx::market {

std::string bar_text(const std::vector<text_entry>& entries, bool unavailable) {
  std::string out = "Bar(";
  bool first = true;
  for (const auto& [name, value] : entries) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += value;
  }
  if (unavailable) out += " NaN BAR";
  out += ')';
  return out;
}

}  // namespace zx::market
