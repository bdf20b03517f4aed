// The trading status of a bar, decided from its ST flag, limits and close.
#pragma once

#include <cmath>

namespace zx::market {

enum class bar_status { error, limit_up, limit_down, normal };

// Each reader is called only when its test is reached, and afresh for every
// test that needs it: the limits of a bar may cost a data look-up each, so
// the order of the reads is part of the contract (the upper limit twice, the
// lower limit and the close only when reached).
template <typename IsSt, typename High, typename Low, typename Close>
bar_status decide_status(IsSt is_st, High high_limit, Low low_limit, Close close) {
  if (is_st()) return bar_status::error;
  if (std::isnan(high_limit())) return bar_status::error;
  if (close() >= high_limit()) return bar_status::limit_up;
  if (close() <= low_limit()) return bar_status::limit_down;
  return bar_status::normal;
}

}  // namespace zx::market
