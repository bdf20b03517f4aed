// The quote services' time codes.
//
// A minute code packs one bar minute into 32 bits: from the top, 4 zero bits,
// the year counted from 1900 (8 bits), month (4), day (5), hour (5) and
// minute (6).  The stock and option services also give bar times in a
// decimal minute form: the year counted from 1990, then month, day, hour and
// minute as two digits each (3408211430 is 2024-08-21 14:30).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zx::live {

inline constexpr int fixed_year = 1900;
inline constexpr int fixed_year_old = 1990;

struct minute {
  int year;
  unsigned month, day, hour, min;
  friend bool operator==(const minute&, const minute&) = default;
};

// A time that no code or timestamp can carry.
struct code_error : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The minute code of a time; code_error for a year outside 1900..2155 (the
// 8-bit year field) or a field outside its range.
std::uint32_t encode(const minute& m);

// The minute of a code given as a number (the binary minute form); nullopt
// when the number is no code of a real minute (a zero month or day, hour 24
// and above, minute 60 and above, more than 28 bits).
std::optional<minute> decode_binary(std::uint64_t code) noexcept;

// The minute of a decimal minute form, given as its canonical digits (no
// sign, no leading zeros); nullopt for eight digits or fewer (no year), and
// for digits that name no real minute a timestamp can hold.
std::optional<minute> decode_decimal(std::string_view digits) noexcept;

// Nanoseconds since the epoch, wall clock, zero seconds; and back (seconds
// dropped).
std::int64_t to_ns(const minute& m) noexcept;
minute minute_of(std::int64_t ns) noexcept;

// Midnight (ns) of an eight-digit "%Y%m%d" text of a real date, or of a
// "%Y%m%d%H%M" / "%Y%m%d%H%M%S" text (12 or 14 digits) as that time; nullopt
// for anything else.  These are the forms the general timestamp parser reads
// the same way.
std::optional<std::int64_t> parse_compact_time(std::string_view text) noexcept;

}  // namespace zx::live
