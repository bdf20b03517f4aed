/*
 * Exercises whole-file replacement through a temporary file beside the target, and the removal of
 * temporaries left by writers that have died. The tests work in scratch directories and judge the
 * outcome by file content, mode bits and the number of entries left. Child processes serve as dead
 * writers: one exits at once to supply an unused process id, others are killed in the middle of
 * writing. A replacement object covers the case where other code writes the temporary by its path
 * and the target changes only on commit.
 */
#include "core/fs/atomic_file.hpp"

#include "scratch_dir.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

using namespace zx::fs;
using zx::testing::slurp;
using zx::testing::TempDir;

namespace {

// Hidden names count too, so a leftover temporary, whose name starts with a dot, raises the
// number.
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
  // A new file under the common umask 022 would get 0644, so finding 0640 later shows that the
  // bits came from the old file.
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
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a plain file.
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
    // The error carries the path the caller gave, not that of the temporary.
    EXPECT_EQ(e.path, f);
  }
  EXPECT_FALSE(exists(f));
}

TEST(AtomicFile, RemovesOnlyTheStaleTemporariesOfItsFile) {
  TempDir dir;
  const std::string f = dir / "config.yml";
  replace_file(f, "a: 1\n");
  const pid_t child = fork();
  // _exit leaves without running the exit handlers or flushing the buffers copied from the test
  // process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped, an ended child remains as a zombie and its process id still exists, so the
  // wait has to come before the cleanup.
  waitpid(child, &status, 0);  // a writer that is gone
  const std::string dead = std::to_string(child), self = std::to_string(getpid());
  const std::string stale = ".config.yml.tmp" + dead + "-99";
  // Each name misses the pattern in one way: its writer is still running, the part after the dash
  // is no number, that part is absent, it belongs to another file, or the leading dot is lacking.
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
  // The five kept names, the directory and config.yml itself.
  EXPECT_EQ(entries(dir.path), 7);
  remove_stale_temps(dir / "missing/x");  // no such directory: nothing happens
}

TEST(AtomicFile, AFixedModeIsExactWhateverTheOldFileAndTheUmask) {
  TempDir dir;
  const std::string f = dir / "auth";
  replace_file(f, "old");
  chmod(f.c_str(), 0644);
  // The umask belongs to the whole process, so it is saved here and put back before the checks. A
  // mask of 0 would let extra bits through, and 077 would cut 0640 down to 0600, so a mode passed
  // only at creation would not pass both cases.
  const mode_t old_umask = umask(0);
  replace_file(f, "new", 0600);
  umask(077);
  replace_file(dir / "fresh", "x", 0640);
  umask(old_umask);
  struct stat st {};
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(f), "new");
  stat((dir / "fresh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path), 2);
}

TEST(AtomicFile, AReplacementWrittenByNameTakesEffectOnlyOnCommit) {
  TempDir dir;
  const std::string f = dir / "figure.png";
  replace_file(f, "old");
  {
    replacement r(f);
    // rfind with position 0 is a starts-with test. It also shows that the temporary lies in the
    // target's directory, where a rename stays within one file system.
    EXPECT_EQ(r.temp_path().rfind(dir / ".figure.png.tmp", 0), 0u);
    std::ofstream(r.temp_path(), std::ios::binary) << "written by another writer";
    EXPECT_EQ(slurp(f), "old");
  }  // dropped: the temporary goes, the file stays
  EXPECT_EQ(slurp(f), "old");
  EXPECT_EQ(entries(dir.path), 1);
  replacement r(f);
  std::ofstream(r.temp_path(), std::ios::binary) << "new";
  r.commit();
  EXPECT_EQ(slurp(f), "new");
  EXPECT_EQ(entries(dir.path), 1);
}

// A writer killed at any moment leaves the old content or the new one,
// whole, and at most its temporary beside it.
TEST(AtomicFile, AKilledWriterLeavesTheOldFileOrTheNewOne) {
  TempDir dir;
  const std::string f = dir / "auth";
  // The two contents differ in both letter and length, so a cut or mixed file equals neither.
  const std::string contents[] = {std::string(200000, 'a'), std::string(150000, 'b')};
  replace_file(f, contents[0], 0600);
  std::mt19937 rng(20240103);
  int replaced = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child cannot fall back into the test runner; only the signal
      // stops it. Its first write is contents[1], the one counted below.
      for (unsigned i = 1;; ++i) replace_file(f, contents[i % 2], 0600);
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string now = slurp(f);
    ASSERT_TRUE(now == contents[0] || now == contents[1])
        << "trial " << trial << ": " << now.size() << " bytes";
    replaced += now == contents[1];
    // The killed child has been reaped by now, so its temporary counts as stale and the directory
    // must be back to one entry.
    remove_stale_temps(f);
    ASSERT_EQ(entries(dir.path), 1) << "trial " << trial;
  }
  // Without one trial that saw the second content, the kills might all have come before a
  // replacement finished.
  EXPECT_GT(replaced, 0);
}
