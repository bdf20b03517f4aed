// The text form of a bar: "Bar(name: value, ...)".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zx::market {

using text_entry = std::pair<std::string, std::string>;  // name, value text

// Entries as "name: value" joined by ", " inside "Bar(...)"; a bar shown as
// unavailable carries " NaN BAR" before the closing parenthesis.
std::string bar_text(const std::vector<text_entry>& entries, bool unavailable);

}  // namespace zx::market
