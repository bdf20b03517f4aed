// Calendar arithmetic on the proleptic Gregorian calendar, in plain integers.
// Times inside the stores are int64 nanoseconds since 1970-01-01 00:00 (no
// time zone: wall-clock times as pandas keeps naive timestamps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zx::civil {

inline constexpr std::int64_t ns_per_second = 1'000'000'000LL;
inline constexpr std::int64_t ns_per_day = 86'400LL * ns_per_second;

struct ymd {
  int year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const ymd&, const ymd&) = default;
};

struct date_time {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanosecond;  // 0..999'999'999
  friend bool operator==(const date_time&, const date_time&) = default;
};

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) noexcept;
ymd civil_from_days(std::int64_t days) noexcept;

bool is_leap(int y) noexcept;
unsigned days_in_month(int y, unsigned m) noexcept;
bool valid_date(int y, unsigned m, unsigned d) noexcept;

// Floor division of a nanosecond count into whole days (negative times round
// towards the past, so 1969-12-31 23:00 belongs to 1969-12-31).
std::int64_t floor_days(std::int64_t ns) noexcept;
std::int64_t midnight(std::int64_t ns) noexcept;

std::int64_t to_ns(const date_time& t) noexcept;
date_time from_ns(std::int64_t ns) noexcept;

// to_ns(t) less `minus_seconds` (a zone's offset), or nullopt where that lies
// outside datetime64[ns]: the int64 range without its least value, which is
// NaT (so 1677-09-21 00:12:43.145224193 to 2262-04-11 23:47:16.854775807).
std::optional<std::int64_t> to_ns_checked(const date_time& t, std::int64_t minus_seconds = 0) noexcept;

// "%Y%m%d" texts.  parse_yyyymmdd_date accepts exactly eight digits naming a
// real date; parse_yyyymmdd gives midnight of that day in nanoseconds
// (nullopt also where the day lies outside datetime64[ns]).
std::string format_yyyymmdd(std::int64_t ns);
std::optional<ymd> parse_yyyymmdd_date(std::string_view text) noexcept;
std::optional<std::int64_t> parse_yyyymmdd(std::string_view text) noexcept;

// 0 = Monday .. 6 = Sunday, as Python's date.weekday().
int weekday(std::int64_t days) noexcept;

}  // namespace zx::civil
