/*
 * Maps level names to thresholds and decides for each info line whether it is written, becomes the
 * limit notice or is dropped.
 */
#include "core/kelpo/log_gate.hpp"

namespace zx::runlog {

std::optional<long long> threshold_of(std::string_view name) {
  if (name == "info") return level_info;
  if (name == "warn") return level_warn;
  if (name == "error") return level_error;
  return std::nullopt;
}

info_step count_info(bool capped, long long log_num, long long cap) {
  if (!capped) return {info_step::write, log_num};
  if (log_num > cap) return {info_step::drop, log_num};
  // With cap 3, counts 0 to 2 write, 3 gives the notice and becomes 4, and 4 drops.
  if (log_num == cap) return {info_step::notice, log_num + 1};
  return {info_step::write, log_num + 1};
}

}  // namespace zx::runlog
