// Numbers written as text, read as Python's float() and int() read them.
//
// Only ASCII texts are decided here; a text with other characters (Unicode
// digits or spaces, which Python also accepts) is left to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zx::live {

enum class verdict { ok, bad, undecided };

struct float_read {
  verdict v;
  double value = 0;
};

// float(text): surrounding whitespace, a sign, digits with single
// underscores between them, a fraction, an exponent, "inf", "infinity" and
// "nan" in any case.  Overflowing texts are left undecided.
float_read read_float(std::string_view text) noexcept;

struct int_read {
  verdict v;
  bool negative = false;
  std::string digits;  // canonical: no leading zeros ("0" for zero)
};

// int(text) in base 10.
int_read read_int(std::string_view text);

}  // namespace zx::live
