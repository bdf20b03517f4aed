/*
 * Converts between nanosecond counts, day numbers, calendar fields and eight-digit texts.
 * Nanoseconds are first floored to a day, which civil_from_days splits into year, month and day;
 * the way back runs through days_from_civil. Parsing checks the digits, then the date, then the
 * nanosecond range. The functions share no state.
 */
#include "core/time/civil.hpp"

#include <cstdint>
#include <cstdio>

namespace zx::civil {

// Howard Hinnant's algorithms, valid over the whole int range of years.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so the leap day falls at the end and January and February belong
  // to the year before.
  const std::int64_t yy = static_cast<std::int64_t>(y) - (m <= 2 ? 1 : 0);
  // Floors to 400-year eras, as plain division would round negative years towards zero: year -1
  // gives era -1 and year 399 of it.
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const std::int64_t yoe = yy - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31, May
  // 61.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, which therefore
  // comes out as 0.
  return era * 146097 + doe - 719468;
}

ymd civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 400 would otherwise come out.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

bool is_leap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) noexcept {
  static constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for a month out of range also keeps the table index within bounds.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && is_leap(y)) ? 29 : table[m - 1];
}

bool valid_date(int y, unsigned m, unsigned d) noexcept {
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

std::int64_t floor_days(std::int64_t ns) noexcept {
  std::int64_t q = ns / ns_per_day;
  // Division truncates towards zero, so -1 ns gives quotient 0 with a negative remainder and is
  // moved to day -1.
  if (ns % ns_per_day < 0) --q;
  return q;
}

std::int64_t midnight(std::int64_t ns) noexcept { return floor_days(ns) * ns_per_day; }

// Plain int64 arithmetic: the fields are taken as given and the result has to fit.
std::int64_t to_ns(const date_time& t) noexcept {
  const std::int64_t days = days_from_civil(t.year, t.month, t.day);
  const std::int64_t secs = t.hour * 3600LL + t.minute * 60LL + t.second;
  return days * ns_per_day + secs * ns_per_second + t.nanosecond;
}

std::optional<std::int64_t> to_ns_checked(const date_time& t, std::int64_t minus_seconds) noexcept {
  // 128 bits hold the full product, so the range is tested on the true value and not on a wrapped
  // one.
  __extension__ typedef __int128 wide;
  const wide days = days_from_civil(t.year, t.month, t.day);
  const wide secs = t.hour * 3600LL + t.minute * 60LL + t.second - wide{minus_seconds};
  const wide ns = days * ns_per_day + secs * ns_per_second + t.nanosecond;
  if (ns <= INT64_MIN || ns > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

date_time from_ns(std::int64_t ns) noexcept {
  const std::int64_t days = floor_days(ns);
  // Never negative, because the day was floored: -1 ns becomes 23:59:59.999999999 of 1969-12-31.
  std::int64_t rest = ns - days * ns_per_day;
  const ymd d = civil_from_days(days);
  const auto secs = rest / ns_per_second;
  rest -= secs * ns_per_second;
  return {d.year,
          d.month,
          d.day,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60),
          rest};
}

std::string format_yyyymmdd(std::int64_t ns) {
  const ymd d = civil_from_days(floor_days(ns));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", d.year, d.month, d.day);
  return buf;
}

std::optional<ymd> parse_yyyymmdd_date(std::string_view text) noexcept {
  if (text.size() != 8) return std::nullopt;
  int v[8];
  for (std::size_t i = 0; i < 8; ++i) {
    // Signs and spaces are refused here too, so the digits need no further parsing.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v[i] = text[i] - '0';
  }
  const int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const auto m = static_cast<unsigned>(v[4] * 10 + v[5]);
  const auto d = static_cast<unsigned>(v[6] * 10 + v[7]);
  if (!valid_date(y, m, d)) return std::nullopt;
  return ymd{y, m, d};
}

std::optional<std::int64_t> parse_yyyymmdd(std::string_view text) noexcept {
  const auto d = parse_yyyymmdd_date(text);
  if (!d) return std::nullopt;
  return to_ns_checked({d->year, d->month, d->day, 0, 0, 0, 0});
}

int weekday(std::int64_t days) noexcept {
  // 1970-01-01 was a Thursday (3).
  std::int64_t w = (days + 3) % 7;
  // The remainder takes the sign of the dividend: day -4 gives -1, which becomes 6, a Sunday.
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

}  // namespace zx::civil
