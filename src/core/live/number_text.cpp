/*
 * Reads decimal text as floats or integers by Python's rules and says whether it is a number, is
 * not one, or must be decided elsewhere. Both readers trim the text, take off the sign and let
 * digit_run() gather digits without underscores. The float reader then hands the cleaned text to
 * from_chars(), while the integer reader keeps its digits as text, so their number is not limited
 * by an integer type.
 */
#include "core/live/number_text.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace zx::live {

namespace {

bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Trims whitespace; false when a non-ASCII byte is present.
bool ascii_trim(std::string_view& s) noexcept {
  // The whole text is scanned before trimming, so one non-ASCII byte anywhere makes the result
  // undecided rather than bad.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return true;
}

// Only `a` is folded to lower case, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Appends a run of digits with single underscores between digits; false on a
// misplaced underscore.  Returns the number of digits.
std::size_t digit_run(std::string_view s, std::size_t& i, std::string& out, bool& ok) {
  std::size_t n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++n;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  if (i < s.size() && s[i] == '_') ok = false;
  return n;
}

}  // namespace

float_read read_float(std::string_view s) noexcept {
  if (!ascii_trim(s)) return {verdict::undecided};
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // The sign is kept apart because from_chars() accepts no leading plus.
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return {verdict::ok,
            negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()};
  if (iequals(s, "nan")) return {verdict::ok, std::numeric_limits<double>::quiet_NaN()};
  std::string clean;
  bool ok = true;
  std::size_t i = 0;
  const std::size_t whole = digit_run(s, i, clean, ok);
  std::size_t frac = 0;
  if (ok && i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    frac = digit_run(s, i, clean, ok);
  }
  // One side of the point may be empty, so "5." and ".5" pass but "." alone does not.
  if (!ok || whole + frac == 0) return {verdict::bad};
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (digit_run(s, i, clean, ok) == 0 || !ok) return {verdict::bad};
  }
  // Whatever is left over, such as the "x" in "1.5x", makes the whole text bad.
  if (i != s.size()) return {verdict::bad};
  double value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // from_chars() reports values too small for a double this way as well as those too large, so
  // both are left to the caller.
  if (ec == std::errc::result_out_of_range) return {verdict::undecided};
  if (ec != std::errc() || end != clean.data() + clean.size()) return {verdict::bad};
  return {verdict::ok, negative ? -value : value};
}

int_read read_int(std::string_view s) {
  if (!ascii_trim(s)) return {verdict::undecided, false, {}};
  // Starts out as bad, so the early return below needs no verdict of its own.
  int_read r{verdict::bad, false, {}};
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    r.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool ok = true;
  std::size_t i = 0;
  std::string digits;
  if (digit_run(s, i, digits, ok) == 0 || !ok || i != s.size()) return r;
  const std::size_t first = digits.find_first_not_of('0');
  // "007" becomes "7"; a text of zeros alone has no other digit to start from and becomes "0".
  r.digits = first == std::string::npos ? "0" : digits.substr(first);
  // Zero has one form, so "-0" reads the same as "0".
  if (r.digits == "0") r.negative = false;
  r.v = verdict::ok;
  return r;
}

}  // namespace zx::live
