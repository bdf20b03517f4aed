// The rules of the run logs: which level names set which threshold, whether
// an operation of some level is shown, and the cap on user-display info
// lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zx::runlog {

inline constexpr long long level_all = 0;
inline constexpr long long level_info = 1;
inline constexpr long long level_warn = 2;
inline constexpr long long level_error = 3;
inline constexpr long long info_line_cap = 10000;

// The threshold a lower-cased level name sets; "all" and anything unknown set
// none (the threshold stays).
std::optional<long long> threshold_of(std::string_view lowered_name);

// An operation of `level` does nothing while the threshold is above it.
inline bool shown(long long threshold, long long level) { return !(threshold > level); }

struct info_step {
  enum kind { drop, write, notice } action;  // notice: write the limit notice
  long long log_num;                         // the count after this line
};

// One user-display info line against the cap: `cap` lines are written, the
// next one becomes the limit notice, and later ones are dropped.  Without the
// cap nothing is counted.
info_step count_info(bool capped, long long log_num, long long cap);

}  // namespace zx::runlog
