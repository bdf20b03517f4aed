/*
 * Turns a day text into a day number, counts calendar windows back from a day, and writes window
 * edges as date-time texts. parse_reference_day tries the month and day spellings in a fixed order
 * and yields either a day or an error text. windows works in day numbers, pushes the oldest window
 * first and ends with the one holding the reference day. format_start and format_end differ only
 * in the clock text they append.
 */
#include "core/research/windows.hpp"

#include <algorithm>
#include <cstdio>

#include "core/time/civil.hpp"

namespace zx::research {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The alternatives of strptime's groups, in the order its regular
// expression tries them: %m is 1[0-2]|0[1-9]|[1-9], %d is
// 3[01]|[12]\d|0[1-9]|[1-9]| [1-9].  Each gives the length it consumes
// at `p` (0: no match).
int month_alt(std::string_view s, std::size_t p, int alt) {
  // Past the end this yields '\0', which fits no tested range, so a short text fails to match
  // without being read out of bounds.
  auto at = [&](std::size_t k) { return p + k < s.size() ? s[p + k] : '\0'; };
  switch (alt) {
    case 0:
      return at(0) == '1' && at(1) >= '0' && at(1) <= '2' ? 2 : 0;
    case 1:
      return at(0) == '0' && at(1) >= '1' && at(1) <= '9' ? 2 : 0;
    case 2:
      return at(0) >= '1' && at(0) <= '9' ? 1 : 0;
  }
  return 0;
}

int day_alt(std::string_view s, std::size_t p, int alt) {
  auto at = [&](std::size_t k) { return p + k < s.size() ? s[p + k] : '\0'; };
  switch (alt) {
    case 0:
      return at(0) == '3' && (at(1) == '0' || at(1) == '1') ? 2 : 0;
    case 1:
      return (at(0) == '1' || at(0) == '2') && digit(at(1)) ? 2 : 0;
    case 2:
      return at(0) == '0' && at(1) >= '1' && at(1) <= '9' ? 2 : 0;
    case 3:
      return at(0) >= '1' && at(0) <= '9' ? 1 : 0;
    case 4:
      return at(0) == ' ' && at(1) >= '1' && at(1) <= '9' ? 2 : 0;
  }
  return 0;
}

// Non-digits are skipped, so the day group ' 5' reads as 5.
unsigned number(std::string_view s) {
  unsigned v = 0;
  for (char c : s)
    if (digit(c)) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

std::string format_day(std::int64_t day, const char* clock) {
  const civil::ymd d = civil::civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02u-%02u %s", d.year, d.month, d.day, clock);
  return buf;
}

// First day of the month `back` months before (y, m).
void month_before(int y, unsigned m, std::int64_t back, int& oy, unsigned& om) {
  // Months form one running count from zero, so going back crosses years by itself: February 2024
  // less 3 is 24286, which is 2023 * 12 + 10, November 2023.
  const std::int64_t index = static_cast<std::int64_t>(y) * 12 + (m - 1) - back;
  std::int64_t q = index / 12;
  if (index % 12 < 0) --q;
  oy = static_cast<int>(q);
  om = static_cast<unsigned>(index - q * 12 + 1);
}

constexpr std::int64_t first_python_day = -719162;  // 0001-01-01

}  // namespace

parsed_day parse_reference_day(std::string_view text) {
  parsed_day out;
  // The regular expression's first match, then the length check, as
  // strptime does it.
  const bool four = text.size() >= 4 && digit(text[0]) && digit(text[1]) && digit(text[2]) && digit(text[3]);
  // A shorter month is tried only when no day fits after the longer one: '202411' takes month 11,
  // finds no day left, and falls back to month 1 and day 1.
  for (int ma = 0; four && ma < 3; ++ma) {
    const int ml = month_alt(text, 4, ma);
    if (!ml) continue;
    for (int da = 0; da < 5; ++da) {
      const int dl = day_alt(text, 4 + ml, da);
      if (!dl) continue;
      const std::size_t end = 4u + ml + dl;
      // The first month and day that fit are final, even with text left over: '20241301' matches
      // month 1 and day 30, then fails on the trailing '1'.
      if (end != text.size()) {
        out.error = "unconverted data remains: " + std::string(text.substr(end));
        return out;
      }
      const int y = static_cast<int>(number(text.substr(0, 4)));
      const unsigned m = number(text.substr(4, ml));
      const unsigned d = number(text.substr(4 + ml, dl));
      if (y < 1) {
        out.error = "year " + std::to_string(y) + " is out of range";
      } else if (!civil::valid_date(y, m, d)) {
        out.error = "day is out of range for month";
      } else {
        out.day = civil::days_from_civil(y, m, d);
      }
      return out;
    }
  }
  out.error = "time data '" + std::string(text) + "' does not match format '%Y%m%d'";
  return out;
}

std::optional<std::vector<window>> windows(span s, std::int64_t day, std::int64_t n) {
  const std::int64_t count = std::max<std::int64_t>(n, 1);
  // More windows than weeks since year 1 always start before it.
  if (count > 4'000'000) return std::nullopt;
  std::vector<window> out;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
  const civil::ymd d = civil::civil_from_days(day);
  switch (s) {
    case span::week: {
      const std::int64_t w = civil::weekday(day) + 1;  // ISO: Monday 1
      // With day a Wednesday, w is 3: k = 0 ends on day - 3, the Sunday before, and the current
      // week starts on day - 2. A count of 1 skips the loop.
      for (std::int64_t k = count - 2; k >= 0; --k) {
        const std::int64_t last = day - (w + 7 * k);
        out.push_back({last - 6, last});
      }
      out.push_back({day - (w - 1), day});
      break;
    }
    case span::month: {
      for (std::int64_t k = count - 2; k >= 0; --k) {
        int y;
        unsigned m;
        month_before(d.year, d.month, k + 1, y, m);
        // The oldest month comes first, so a year that is too early stops the first pass, before
        // any date conversion.
        if (y < 1) return std::nullopt;
        const std::int64_t first = civil::days_from_civil(y, m, 1);
        out.push_back({first, first + civil::days_in_month(y, m) - 1});
      }
      out.push_back({civil::days_from_civil(d.year, d.month, 1), day});
      break;
    }
    case span::year: {
      for (std::int64_t k = count - 2; k >= 0; --k) {
        const std::int64_t y = d.year - k - 1;
        if (y < 1) return std::nullopt;
        const int yy = static_cast<int>(y);
        out.push_back({civil::days_from_civil(yy, 1, 1), civil::days_from_civil(yy, 12, 31)});
      }
      out.push_back({civil::days_from_civil(d.year, 1, 1), day});
      break;
    }
  }
  // The front window is the oldest, so testing it covers the rest; the week branch has no earlier
  // test of its own.
  if (!out.empty() && out.front().first_day < first_python_day) return std::nullopt;
  return out;
}

std::string format_start(std::int64_t day) { return format_day(day, "00:00:00"); }
std::string format_end(std::int64_t day) { return format_day(day, "23:59:59"); }

}  // namespace zx::research
