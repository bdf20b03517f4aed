#include "core/fs/atomic_file.hpp"

#include "scratch_dir.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace zx::fs;
using zx::testing::slurp;
using zx::testing::TempDir;

namespace {

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  return n;
}

}  // namespace

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  const std::string f = dir / "config.yml";
  replace_file(f, "a: 1\n");
  EXPECT_EQ(slurp(f), "a: 1\n");
  replace_file(f, "b: 2\n");
  EXPECT_EQ(slurp(f), "b: 2\n");
  EXPECT_EQ(entries(dir.path), 1);
}

TEST(AtomicFile, KeepsPermissionBits) {
  TempDir dir;
  const std::string f = dir / "config.yml";
  replace_file(f, "x");
  chmod(f.c_str(), 0640);
  replace_file(f, "y");
  struct stat st {};
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFile, FollowsASymbolicLink) {
  TempDir dir;
  const std::string real = dir / "real.yml", link = dir / "config.yml";
  replace_file(real, "old");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  replace_file(link, "new");
  struct stat st {};
  lstat(link.c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(real), "new");
}

TEST(AtomicFile, MissingDirectoryFailsWithTheNamedPath) {
  TempDir dir;
  const std::string f = dir / "absent/config.yml";
  try {
    replace_file(f, "x");
    FAIL() << "no error";
  } catch (const file_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path, f);
  }
  EXPECT_FALSE(exists(f));
}

TEST(AtomicFile, RemovesOnlyTheStaleTemporariesOfItsFile) {
  TempDir dir;
  const std::string f = dir / "config.yml";
  replace_file(f, "a: 1\n");
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);  // a writer that is gone
  const std::string dead = std::to_string(child), self = std::to_string(getpid());
  const std::string stale = ".config.yml.tmp" + dead + "-99";
  const std::string kept[] = {".config.yml.tmp" + self + "-1", ".config.yml.tmp" + dead + "-x",
                              ".config.yml.tmp" + dead, ".other.yml.tmp" + dead + "-1",
                              "config.yml.tmp" + dead + "-1"};
  for (const auto& name : kept) std::ofstream(dir / name) << "partial";
  std::ofstream(dir / stale) << "partial";
  mkdir((dir / (".config.yml.tmp" + dead + "-7")).c_str(), 0700);  // not a regular file: left
  remove_stale_temps(f);
  struct stat st {};
  EXPECT_NE(stat((dir / stale).c_str(), &st), 0);
  for (const auto& name : kept) EXPECT_EQ(stat((dir / name).c_str(), &st), 0) << name;
  EXPECT_EQ(entries(dir.path), 7);
  remove_stale_temps(dir / "missing/x");  // no such directory: nothing happens
}
