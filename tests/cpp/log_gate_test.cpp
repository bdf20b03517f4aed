/*
 * Checks which log lines pass a threshold and how a capped run of info lines ends. count_info
 * keeps no state: the caller stores the returned log_num and hands it to the next call.
 */
#include "core/kelpo/log_gate.hpp"

#include <gtest/gtest.h>

using namespace zx::runlog;

TEST(LogGate, LevelNames) {
  EXPECT_EQ(threshold_of("info"), level_info);
  EXPECT_EQ(threshold_of("warn"), level_warn);
  EXPECT_EQ(threshold_of("error"), level_error);
  EXPECT_EQ(threshold_of("all"), std::nullopt);
  EXPECT_EQ(threshold_of("INFO"), std::nullopt);  // callers lower-case first
}

TEST(LogGate, ErrorIsNeverHidden) {
  // The loop tries each threshold from level_all up to level_error.
  for (long long t = level_all; t <= level_error; ++t) EXPECT_TRUE(shown(t, level_error));
  EXPECT_TRUE(shown(level_info, level_info));
  EXPECT_FALSE(shown(level_warn, level_info));
  EXPECT_FALSE(shown(level_error, level_warn));
}

TEST(LogGate, CapWritesThenNoticeThenDrops) {
  long long n = 0;
  int written = 0, notices = 0, dropped = 0;
  for (int i = 0; i < 7; ++i) {
    // With a cap of 3, calls one to three write, the fourth gives the notice and later ones drop.
    // The count then stays at 4, so the notice is not repeated.
    const info_step s = count_info(true, n, 3);
    n = s.log_num;
    written += s.action == info_step::write;
    notices += s.action == info_step::notice;
    dropped += s.action == info_step::drop;
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(n, 4);
}

TEST(LogGate, UncappedCountsNothing) {
  const info_step s = count_info(false, 10001, info_line_cap);
  EXPECT_EQ(s.action, info_step::write);
  EXPECT_EQ(s.log_num, 10001);
}
