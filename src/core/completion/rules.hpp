// The completion rules of live stock, futures and option bars: the fields
// the quote services do not send, worked out from the live row (L), the
// previous result row (P) and the last stored row (S).
//
// Divisions follow IEEE arithmetic (a zero divisor gives an infinity or
// NaN and keeps the row); every other failure is a completion_error.
#pragma once

#include <array>
#include <vector>

#include "core/completion/values.hpp"

namespace zx::completion {

// ---- stocks ----------------------------------------------------------------------
namespace stock {
enum slot : int {
  l_close,
  l_high,
  l_low,
  l_volume,
  l_turnover,
  p_close,
  p_volume,
  p_avg_price,
  p_turnover_rate,
  s_close,
  s_factor,
  s_is_paused,
  s_is_st,
  s_avg_price,
  s_turnover_rate,
  s_volume,
  f_prev_close,  // the previous-close function applied to S's close (daily mode with a function)
  count
};
inline constexpr const char* names[] = {"high_limit", "low_limit", "factor",     "prev_close",    "is_paused",
                                        "is_st",      "avg_price", "quote_rate", "turnover_rate", "amp_rate"};

// The limit ratio: NaN without a true high limit in S, 0.3 for ".BJ" codes,
// 0.2 for tickers "30", "688", "689", 0.05 for ST, else 0.1.
struct ratio_facts {
  bool high_limit_true, beijing, growth_board, st;
};
double limit_ratio(const ratio_facts& f) noexcept;

struct mode {
  bool daily;         // no minutes to drop
  bool has_function;  // S carries a previous-close function
  double ratio;
};
std::array<field, 10> complete(const std::vector<value>& in, const mode& m);
}  // namespace stock

// ---- futures ------------------------------------------------------------------------
namespace futures {
enum slot : int {
  l_close,
  l_settle,
  l_high,
  l_low,
  l_open_interest,
  s_settle,
  s_close,
  s_buy_margin,
  s_sell_margin,
  s_flat_fee,
  s_float_fee,
  s_float_today,
  s_d1_buy_margin,
  s_d1_sell_margin,
  s_d2_buy_margin,
  s_d2_sell_margin,
  s_d3_buy_margin,
  s_d3_sell_margin,
  s_main_contract,
  s_open_interest,
  count
};
inline constexpr const char* names[] = {
    "change",         "change1",       "amp_rate",       "high_limit",    "low_limit",      "settle",
    "prev_close",     "prev_settle",   "buy_margin",     "sell_margin",   "flat_fee",       "float_fee",
    "float_today",    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin",
    "d3_sell_margin", "quote_rate",    "main_contract",  "pos_change"};
std::array<field, 22> complete(const std::vector<value>& in);
}  // namespace futures

// ---- options --------------------------------------------------------------------------
namespace option {
enum slot : int {
  l_close,
  l_settle,
  l_volume,
  l_turnover,
  l_trade_date,
  l_delta,
  l_implied_volatility,
  l_exercise_amount,
  l_volume_num,
  p_avg_price,
  s_settle,
  s_close,
  s_avg_price,
  count
};
inline constexpr const char* names[] = {
    "change",    "change1", "prev_close", "prev_settle",        "quote",           "quote_rate", "settle",
    "avg_price", "date",    "delta",      "implied_volatility", "exercise_amount", "volume_num"};
std::array<field, 13> complete(const std::vector<value>& in);
}  // namespace option

}  // namespace zx::completion
