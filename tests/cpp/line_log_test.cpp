/*
 * Exercises the log file helpers against real files in a temporary directory, reading the results
 * back from disk. write_text either appends or replaces, and set_aside renames a log that has
 * content to a stamped name and returns that name. An empty return means nothing was moved.
 * Failures arrive as exceptions that carry the errno and the paths involved.
 */
#include "core/fs/line_log.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace zx::fs;
using zx::testing::slurp;
using zx::testing::TempDir;

namespace {

TEST(LineLog, WritesAppendsAndTruncates) {
  TempDir d;
  const std::string log = d / "trade_logs";
  write_text(log, "a\n", true);  // created by an append
  write_text(log, "b\n", true);
  EXPECT_EQ(slurp(log), "a\nb\n");
  write_text(log, "c\n", false);
  EXPECT_EQ(slurp(log), "c\n");
  // Writing an empty text without append still truncates, so the old content goes.
  write_text(log, "", false);
  EXPECT_EQ(slurp(log), "");
}

TEST(LineLog, FailureNamesThePath) {
  TempDir d;
  const std::string log = d / "missing/trade_logs";
  try {
    write_text(log, "x\n", true);
    FAIL() << "no error";
  } catch (const file_error& e) {
    // A missing file is created, but a missing parent folder is not.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path, log);
  }
}

TEST(LineLog, SetAsideTakesTheFirstFreeName) {
  TempDir d;
  const std::string log = d / "trade_logs";
  EXPECT_EQ(set_aside(log, "20240102150000"), "");  // nothing there
  write_text(log, "", false);
  EXPECT_EQ(set_aside(log, "20240102150000"), "");  // empty: left in place
  EXPECT_EQ(slurp(log), "");

  write_text(log, "first\n", false);
  EXPECT_EQ(set_aside(log, "20240102150000"), log + ".20240102150000");
  EXPECT_NE(access(log.c_str(), F_OK), 0);
  write_text(log, "second\n", false);
  // The stamp is the same each time, so a number is added to keep the earlier file from being
  // overwritten.
  EXPECT_EQ(set_aside(log, "20240102150000"), log + ".20240102150000.1");
  write_text(log, "third\n", false);
  EXPECT_EQ(set_aside(log, "20240102150000"), log + ".20240102150000.2");
  EXPECT_EQ(slurp(log + ".20240102150000"), "first\n");
  EXPECT_EQ(slurp(log + ".20240102150000.1"), "second\n");
  EXPECT_EQ(slurp(log + ".20240102150000.2"), "third\n");
}

TEST(LineLog, SetAsideLeavesADirectory) {
  TempDir d;
  const std::string log = d / "trade_logs";
  ASSERT_EQ(mkdir(log.c_str(), 0777), 0);
  EXPECT_EQ(set_aside(log, "x"), "");
}

TEST(LineLog, SetAsideFailureNamesBothPaths) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir d;
  const std::string log = d / "trade_logs";
  write_text(log, "x\n", false);
  // Renaming needs write permission on the folder, not on the file itself.
  ASSERT_EQ(chmod(d.path.c_str(), 0555), 0);
  try {
    set_aside(log, "s");
    FAIL() << "no error";
  } catch (const set_aside_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
    EXPECT_EQ(e.path, log);
    EXPECT_EQ(e.to, log + ".s");
  }
  // Puts write permission back so that the folder's entries can be removed again.
  chmod(d.path.c_str(), 0755);
  EXPECT_EQ(slurp(log), "x\n");
}

}  // namespace
