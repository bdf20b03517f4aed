// Calendar windows of the candlestick look-up: weeks (Monday to Sunday),
// calendar months and calendar years counted back from a reference day, the
// last one cut at the end of that day.  Days are counts since 1970-01-01.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::research {

struct window {
  std::int64_t first_day;  // at 00:00:00
  std::int64_t last_day;   // at 23:59:59
};

enum class span { week, month, year };

// The reference day of a "%Y%m%d" text, read as Python's strptime reads it
// (its digit groups, a one-digit month or day included), whole text matched.
// Errors carry the texts Python's parser gives.
struct parsed_day {
  std::optional<std::int64_t> day;
  std::string error;  // set when day is empty
};
parsed_day parse_reference_day(std::string_view text);

// max(n, 1) windows oldest first; the last holds `day`.  nullopt when a
// window would start before 0001-01-01 (outside Python's dates).
std::optional<std::vector<window>> windows(span s, std::int64_t day, std::int64_t n);

// "%Y-%m-%d 00:00:00" / "%Y-%m-%d 23:59:59", the year written as Python's
// strftime writes it on this platform (no padding).
std::string format_start(std::int64_t day);
std::string format_end(std::int64_t day);

}  // namespace zx::research
