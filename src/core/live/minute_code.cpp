/*
 * Converts bar minutes between fields, the packed binary code, the decimal form and nanoseconds.
 * Both decoders and encode() share fields_ok() for the calendar and clock checks, while each form
 * sets its own year limits. Text is checked for length and digits before two() reads it, since
 * two() checks neither.
 */
#include "core/live/minute_code.hpp"

#include "core/time/civil.hpp"

namespace zx::live {

namespace {

// The range of pandas' nanosecond timestamps, by whole days.
constexpr int min_year = 1678;
// Signed 64-bit nanoseconds run out during 2262, so 2261 is the last whole year.
constexpr int max_year = 2261;

bool fields_ok(const minute& m) noexcept {
  return civil::valid_date(m.year, m.month, m.day) && m.hour < 24 && m.min < 60;
}

bool digits_only(std::string_view s) noexcept {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

unsigned two(std::string_view s, std::size_t at) noexcept {
  return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

}  // namespace

std::uint32_t encode(const minute& m) {
  if (m.year < fixed_year || m.year > fixed_year + 255)
    throw code_error("分钟编码的年份须在1900至2155之间: " + std::to_string(m.year));
  // Must precede the packing, where an oversized field would spill into its neighbour's bits.
  if (!fields_ok(m)) throw code_error("不是有效的时间");
  // 2024-08-21 14:30 packs as 124 << 20 | 8 << 16 | 21 << 11 | 14 << 6 | 30, which is 130591646.
  return static_cast<std::uint32_t>(m.year - fixed_year) << 20 | m.month << 16 | m.day << 11 | m.hour << 6 |
         m.min;
}

std::optional<minute> decode_binary(std::uint64_t code) noexcept {
  // The fields fill 28 bits; anything above them would otherwise be masked away unnoticed.
  if (code >> 28) return std::nullopt;
  minute m{static_cast<int>(code >> 20 & 0xff) + fixed_year, static_cast<unsigned>(code >> 16 & 0xf),
           static_cast<unsigned>(code >> 11 & 0x1f), static_cast<unsigned>(code >> 6 & 0x1f),
           static_cast<unsigned>(code & 0x3f)};
  if (!fields_ok(m)) return std::nullopt;
  return m;
}

std::optional<minute> decode_decimal(std::string_view digits) noexcept {
  // The last eight digits are month, day, hour and minute, so a year needs at least a ninth. At
  // most four year digits remain, which keeps year_part far from overflow.
  if (digits.size() <= 8 || digits.size() > 12 || !digits_only(digits)) return std::nullopt;
  int year_part = 0;
  for (char c : digits.substr(0, digits.size() - 8)) year_part = year_part * 10 + (c - '0');
  // For 3408211430 the year part is 34, giving 2024, and the tail is 08211430.
  const std::string_view tail = digits.substr(digits.size() - 8);
  minute m{year_part + fixed_year_old, two(tail, 0), two(tail, 2), two(tail, 4), two(tail, 6)};
  if (m.year < min_year || m.year > max_year || !fields_ok(m)) return std::nullopt;
  return m;
}

std::int64_t to_ns(const minute& m) noexcept {
  return civil::to_ns({m.year, m.month, m.day, m.hour, m.min, 0, 0});
}

minute minute_of(std::int64_t ns) noexcept {
  const civil::date_time t = civil::from_ns(ns);
  return {t.year, t.month, t.day, t.hour, t.minute};
}

std::optional<std::int64_t> parse_compact_time(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if ((n != 8 && n != 12 && n != 14) || !digits_only(text)) return std::nullopt;
  const int year = static_cast<int>(two(text, 0) * 100 + two(text, 2));
  const unsigned month = two(text, 4), day = two(text, 6);
  // Parts the text is too short for stay zero: eight digits give midnight, twelve give second 0.
  const unsigned hour = n > 8 ? two(text, 8) : 0, min = n > 8 ? two(text, 10) : 0;
  const unsigned sec = n > 12 ? two(text, 12) : 0;
  if (year < min_year || year > max_year || !civil::valid_date(year, month, day) || hour > 23 || min > 59 ||
      sec > 59)
    return std::nullopt;
  return civil::to_ns({year, month, day, hour, min, sec, 0});
}

}  // namespace zx::live
