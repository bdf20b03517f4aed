/*
 * Derives the bar fields of three instrument kinds, one namespace each. Every complete function
 * wraps the slot vector in inputs, reads it by that namespace's slot enum, and returns an array
 * whose order must match the names list beside the enum. A field holds either a computed number or
 * the index of the slot it comes from. For stocks, the ratio given by limit_ratio travels in mode,
 * where NaN means no price limits.
 */
#include "core/completion/rules.hpp"

#include <limits>

#include "core/completion/decimal_limit.hpp"

namespace zx::completion {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// "settle of L": L's settle when true, else L's close (0 when absent).
field live_settle(const inputs& in, int settle, int close) {
  if (truthy(in[settle])) return {field::copied, 0, settle};
  return in.pick(close, 0);
}

// Computed and whole fields carry their number themselves; other kinds only point at a slot, which
// has to be read again.
double number_of(const inputs& in, const field& f) {
  if (f.source == field::computed || f.source == field::whole) return f.num;
  return in.number(f.slot, 0);
}

}  // namespace

namespace stock {

// The first match wins, so the order matters: an ST stock on the growth board gets 0.2, not 0.05.
double limit_ratio(const ratio_facts& f) noexcept {
  if (!f.high_limit_true) return nan_value;
  if (f.beijing) return 0.3;
  if (f.growth_board) return 0.2;
  if (f.st) return 0.05;
  return 0.1;
}

std::array<field, 10> complete(const std::vector<value>& v, const mode& m) {
  const inputs in(v);
  // On an ex-rights day (daily mode) the limits and the change rate start
  // from the ex-rights previous close, not the stored close.
  const bool ex_rights = m.daily && m.has_function && in[f_prev_close].k == kind::number;
  const double base_limit = ex_rights ? in[f_prev_close].num : in.number(s_close, 0);
  field high = computed(nan_value), low = computed(nan_value);
  // A NaN ratio leaves both limits NaN. With base 10.35 and ratio 0.1 the limits are 11.39 and
  // 9.32 (9.315 exactly).
  if (!std::isnan(m.ratio)) {
    high = computed(decimal_limit(base_limit, m.ratio));
    low = computed(decimal_limit(base_limit, -m.ratio));
  }
  const field factor = in.pick_or_none(s_factor);
  field prev_close;
  if (m.daily)
    prev_close = m.has_function ? field{field::copied, 0, f_prev_close} : in.pick_or_none(s_close);
  else
    prev_close = in.present(p_close) ? field{field::copied, 0, p_close} : in.pick_or_none(s_close);

  field paused;
  // A true volume in either the live or the previous row settles the flag as not paused; only
  // without one is the stored flag needed, and then its absence is an error.
  if (truthy(in[l_volume]) || truthy(in[p_volume])) {
    paused = computed(0.0);
  } else {
    if (in[s_is_paused].k == kind::absent || in[s_is_paused].k == kind::none)
      throw completion_error("no is_paused in the last stored row");
    paused = {field::float_of, 0, s_is_paused};
  }
  const field st = in.pick_or_none(s_is_st);

  // An absent live volume counts as true and takes the division with divisor 1; one that is
  // present but not true takes an earlier average price instead.
  const bool volume_true = in.present(l_volume) ? truthy(in[l_volume]) : true;
  const field avg = volume_true ? computed(in.number(l_turnover, 0) / in.number(l_volume, 1))
                                : in.pick_first({p_avg_price, s_avg_price}, 1);

  const double base_rate = ex_rights ? in[f_prev_close].num : in.number(s_close, 1);
  const field quote = computed((in.number(l_close, 0) / base_rate - 1) * 100);

  // A negative slot means that neither earlier volume was found, which also counts as true and
  // makes the divisor below 1.
  const int pv = in.first({p_volume, s_volume});
  const bool pv_true = pv < 0 ? true : truthy(in[pv]);
  field turnover;
  if (volume_true && pv_true) {
    // Scales the earlier turnover rate by the growth in volume: 3000 now against 2000 at a rate of
    // 1.5 gives 2.25.
    turnover = computed(in.number(l_volume, 0) * in.number_first({p_turnover_rate, s_turnover_rate}, 0) /
                        (pv < 0 ? 1.0 : in.number(pv, 1)));
  } else {
    turnover = in.pick_first({p_turnover_rate, s_turnover_rate}, 1);
  }
  const field amp =
      computed((in.number(l_high, 0) - in.number(l_low, 0)) / in.number_first({p_close, s_close}, 1) * 100);
  return {high, low, factor, prev_close, paused, st, avg, quote, turnover, amp};
}

}  // namespace stock

namespace futures {

std::array<field, 22> complete(const std::vector<value>& v) {
  const inputs in(v);
  const double close = in.number(l_close, 0);
  // The stored settle is read with 0 for differences, but with 1 where it divides.
  const double s_settle_0 = in.number(s_settle, 0);
  const field settle = live_settle(in, l_settle, l_close);
  std::array<field, 22> out;
  out[0] = computed(close - s_settle_0);
  out[1] = computed(number_of(in, settle) - s_settle_0);
  out[2] = computed((in.number(l_high, 0) - in.number(l_low, 0)) / in.number(s_settle, 1) * 100);
  out[3] = computed(nan_value);
  out[4] = computed(nan_value);
  out[5] = settle;
  out[6] = in.pick(s_close, 0);
  out[7] = in.pick(s_settle, 0);
  // Relies on the eleven slots from s_buy_margin to s_d3_sell_margin being consecutive and in the
  // order of names; a slot inserted among them would shift the outputs.
  for (int i = 0; i < 11; ++i) out[static_cast<std::size_t>(8 + i)] = in.pick(s_buy_margin + i, 0);
  out[19] = computed((close / in.number(s_settle, 1) - 1) * 100);
  out[20] = in.pick(s_main_contract, 0);
  out[21] = computed(in.number(l_open_interest, 0) - in.number(s_open_interest, 0));
  return out;
}

}  // namespace futures

namespace option {

std::array<field, 13> complete(const std::vector<value>& v) {
  const inputs in(v);
  const double close = in.number(l_close, 0);
  const double s_settle_0 = in.number(s_settle, 0);
  const field settle = live_settle(in, l_settle, l_close);
  std::array<field, 13> out;
  out[0] = computed(close - s_settle_0);
  out[1] = computed(number_of(in, settle) - s_settle_0);
  out[2] = in.pick(s_close, 0);
  out[3] = in.pick(s_settle, 0);
  // Chooses the base for both the change and the rate: the stored settle when present, even if it
  // is zero, else the stored close.
  const bool has_settle = in.present(s_settle);
  out[4] = computed(close - (has_settle ? in.number(s_settle, 0) : in.number(s_close, 0)));
  out[5] = computed((close / (has_settle ? in.number(s_settle, 0) : in.number(s_close, 1)) - 1) * 100);
  out[6] = settle;
  const bool volume_true = in.present(l_volume) ? truthy(in[l_volume]) : true;
  out[7] = volume_true ? computed(in.number(l_turnover, 0) / in.number(l_volume, 1) / 10000)
                       : in.pick_first({p_avg_price, s_avg_price}, 1);
  // The date has no fallback, so a live row without it fails as a whole instead of giving a
  // default.
  if (!in.present(l_trade_date)) throw completion_error("no trade_date in the live row");
  out[8] = {field::copied, 0, l_trade_date};
  out[9] = in.pick(l_delta, 0);
  out[10] = in.pick(l_implied_volatility, 0);
  out[11] = in.pick(l_exercise_amount, 0);
  out[12] = in.pick(l_volume_num, 0);
  return out;
}

}  // namespace option

}  // namespace zx::completion
