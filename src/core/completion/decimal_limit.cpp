/*
 * Does price arithmetic on 128-bit integers scaled by powers of ten. A double goes through its
 * shortest decimal text into a mantissa and exponent, is multiplied and rounded there, and returns
 * to a double through text again.
 */
#include "core/completion/decimal_limit.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zx::completion {

namespace {

__extension__ typedef __int128 i128;

// m * 10^e, exactly.
struct dec {
  i128 m;
  int e;
};

// 10.35 prints as "1.035e+01": the digits give m = 1035 with three after the point, so e = 1 - 3 =
// -2.
dec of(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string s(buf, r.ptr);
  const std::size_t epos = s.find('e');
  const int exp10 = std::atoi(s.c_str() + epos + 1);
  i128 m = 0;
  int frac = 0;
  bool negative = false, after_point = false;
  for (std::size_t i = 0; i < epos; ++i) {
    const char c = s[i];
    if (c == '-')
      negative = true;
    else if (c == '.')
      after_point = true;
    else {
      m = m * 10 + (c - '0');
      if (after_point) ++frac;
    }
  }
  return {negative ? -m : m, exp10 - frac};
}

i128 pow10(int n) {
  i128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

dec add(dec a, dec b) {
  // The term with the larger exponent is scaled down to the smaller one, which keeps the sum
  // exact: 1 + 0.1 becomes 10 + 1 at e = -1.
  if (a.e > b.e) std::swap(a, b);
  b.m *= pow10(b.e - a.e);
  return {a.m + b.m, a.e};
}

// To hundredths, ties away from zero; the count of hundredths.
i128 cents_half_up(dec d) {
  if (d.e >= -2) return d.m * pow10(d.e + 2);
  const i128 div = pow10(-2 - d.e);
  const bool negative = d.m < 0;
  const i128 m = negative ? -d.m : d.m;
  i128 q = m / div;
  // 11385 at e = -3 has div 10, quotient 1138 and remainder 5; 5 * 2 reaches 10, so the result is
  // 1139.
  if ((m % div) * 2 >= div) ++q;
  return negative ? -q : q;
}

double from_cents(i128 cents) {
  const bool negative = cents < 0;
  if (negative) cents = -cents;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(cents % 10)));
    cents /= 10;
  } while (cents > 0);
  digits = (negative ? "-" : "") + digits + "e-2";
  double out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

}  // namespace

double decimal_limit(double price, double ratio) {
  if (!std::isfinite(price) || !std::isfinite(ratio)) return price * (1 + ratio);
  const dec factor = add(dec{1, 0}, of(ratio));
  const dec p = of(price);
  return from_cents(cents_half_up({p.m * factor.m, p.e + factor.e}));
}

double round_half_up_cents(double x) {
  if (!std::isfinite(x)) return x;
  return from_cents(cents_half_up(of(x)));
}

}  // namespace zx::completion
