// Placing a time among sorted dividers (bar times, ex-dates): the binary
// search and the index rules on top of it.  Dividers are read in place
// through a byte stride, so a column of a row-major matrix needs no copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zx::almanac {

template <typename T>
struct strided {
  const char* data = nullptr;
  std::ptrdiff_t stride = sizeof(T);  // bytes
  std::int64_t size = 0;

  T operator[](std::int64_t i) const noexcept {
    T v;  // memcpy: numpy arrays may be unaligned
    std::memcpy(&v, data + i * stride, sizeof(T));
    return v;
  }
};

namespace detail {
// numpy's ordering: NaN sorts after every number.
template <typename T>
inline bool less(T a, T b) noexcept {
  if constexpr (std::is_floating_point_v<T>)
    return a < b || (b != b && a == a);
  else
    return a < b;
}

// numpy's bisection for one key, so that even an unsorted array gives the
// position numpy's searchsorted would.
template <typename T, bool Right>
std::int64_t bisect(const strided<T>& a, T key) noexcept {
  std::int64_t lo = 0, hi = a.size;
  while (lo < hi) {
    const std::int64_t mid = lo + ((hi - lo) >> 1);
    const T v = a[mid];
    if (Right ? !less(key, v) : less(v, key))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

template <typename T>
inline T as_key(std::int64_t v) noexcept {
  return static_cast<T>(v);  // int64 -> float64 rounds to nearest, as numpy does
}
}  // namespace detail

// Number of dividers < v (left) and <= v (right).
template <typename T>
std::int64_t search_left(const strided<T>& a, std::int64_t v) noexcept {
  return detail::bisect<T, false>(a, detail::as_key<T>(v));
}
template <typename T>
std::int64_t search_right(const strided<T>& a, std::int64_t v) noexcept {
  return detail::bisect<T, true>(a, detail::as_key<T>(v));
}

enum class status { ok, no_earlier, overflow };

struct outcome {
  status state = status::ok;
  std::int32_t index = 0;
};

namespace detail {
// Positions and results are 32-bit indices; anything wider is refused
// rather than wrapped.
inline outcome fit(std::int64_t v) noexcept {
  if (v < INT32_MIN || v > INT32_MAX) return {status::overflow, 0};
  return {status::ok, static_cast<std::int32_t>(v)};
}
inline bool position_fits(std::int64_t pos) noexcept { return pos <= INT32_MAX; }

// (v - target) < bar on the integers, without the wrap of a 64-bit
// difference: an overflowing difference is beyond any bar on its side.
inline bool exact_less_gap(std::int64_t v, std::int64_t target, std::int64_t bar) noexcept {
  std::int64_t d;
  if (__builtin_sub_overflow(v, target, &d)) return v < 0;
  return d < bar;
}
}  // namespace detail

// Index of the last divider <= v, -1 when there is none.
template <typename T>
outcome get_divider(const strided<T>& a, std::int64_t v) noexcept {
  const std::int64_t pos = search_right(a, v);
  if (!detail::position_fits(pos)) return {status::overflow, 0};
  return detail::fit(pos - 1);
}

// Index of the first divider > v, the length when there is none.
template <typename T>
outcome next_divider(const strided<T>& a, std::int64_t v) noexcept {
  const std::int64_t pos = search_right(a, v);
  if (!detail::position_fits(pos)) return {status::overflow, 0};
  return detail::fit(pos);
}

// Index of the last divider < v; no_earlier when there is none.
template <typename T>
outcome previous_divider(const strided<T>& a, std::int64_t v) noexcept {
  const std::int64_t pos = search_left(a, v);
  if (!detail::position_fits(pos)) return {status::overflow, 0};
  if (pos == 0) return {status::no_earlier, 0};
  return detail::fit(pos - 1);
}

// Index of the last divider < v, one less when that divider lies less than
// `bar` before v.  With no divider at all the gap counts as 0.
template <typename T>
outcome previous_bar(const strided<T>& a, std::int64_t v, std::int64_t bar) noexcept {
  const std::int64_t pos = search_left(a, v);
  if (!detail::position_fits(pos)) return {status::overflow, 0};
  const std::int64_t idx = pos - 1;
  bool near;
  if (a.size == 0) {
    near = 0 < bar;
  } else {
    const T target = a[idx < 0 ? 0 : idx];
    if constexpr (std::is_floating_point_v<T>)
      near = (static_cast<double>(v) - static_cast<double>(target)) < static_cast<double>(bar);  // NaN: false
    else
      near = detail::exact_less_gap(v, target, bar);
  }
  return detail::fit(near ? idx - 1 : idx);
}

// The index `offset` dividers away from v, or `match_plus` away from the
// divider equal to v; never negative, not bounded above.  With no divider
// at all nothing matches.
template <typename T>
outcome ensure_divider(const strided<T>& a, std::int64_t v, std::int32_t offset,
                       std::int32_t match_plus) noexcept {
  const std::int64_t pos = search_right(a, v);
  if (!detail::position_fits(pos)) return {status::overflow, 0};
  const std::int64_t idx = pos - 1;
  bool match = false;
  if (a.size > 0) {
    const T target = a[idx < 0 ? 0 : idx];
    if constexpr (std::is_floating_point_v<T>)
      match = static_cast<double>(v) == target;
    else
      match = v == target;
  }
  std::int64_t r;
  if (match)
    r = idx + match_plus;
  else if (offset < 0)
    r = idx + offset + 1;
  else
    r = idx + offset;
  return detail::fit(r < 0 ? 0 : r);
}

}  // namespace zx::almanac
