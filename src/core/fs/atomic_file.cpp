/*
 * Replaces a file by filling a temporary one in the target's own directory and renaming it over
 * the target. The constructor picks the target and opens the temporary, writes append to it, and
 * commit() syncs, closes and renames, in that order. An error along the way goes through fail(),
 * which removes the temporary before throwing. The process id in each temporary name lets
 * remove_stale_temps() tell leftovers of ended processes from files still being written.
 */
#include "core/fs/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

namespace zx::fs {

namespace {

// The file that really gets replaced: the target of a link, when it resolves.
std::string resolve_target(const std::string& path) {
  struct stat st {};
  // lstat() looks at the link itself; stat() would follow it and S_ISLNK could not hold.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  // A dangling link does not resolve, so its own path is returned and the rename then replaces the
  // link.
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at 0, where substr() would give an empty name instead of the root.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ".<name>.tmp": every temporary of the file starts so, then "<pid>-<salt>".
std::string temp_prefix_for(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return "." + base + ".tmp";
}

// The temporary stays in the target's directory because rename() cannot cross file systems. With
// process 42 and salt 7, "/etc/a.conf" gives "/etc/.a.conf.tmp42-7".
std::string temp_name_for(const std::string& target, unsigned long long salt) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  return dir + temp_prefix_for(target) + std::to_string(getpid()) + "-" + std::to_string(salt);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The writer's process id of a temporary name, when the name is exactly of
// our pattern.
std::optional<long> writer_of(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash), salt = name.substr(dash + 1);
  // Nine digits fit a long of any width, so stol() cannot overflow; twenty are the most a 64-bit
  // salt can have. The empty texts all_digits() refuses would make stol() throw.
  if (!all_digits(pid) || !all_digits(salt) || pid.size() > 9 || salt.size() > 20) return std::nullopt;
  return std::stol(std::string(pid));
}

// Signal 0 is not delivered, it only tests that the process exists; EPERM means it does but
// belongs to another user. Zero is refused because kill() would take it as the caller's own
// process group.
bool process_runs(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take fewer bytes than offered, so the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void remove_stale_temps(const std::string& path) noexcept {
  try {
    const std::string target = resolve_target(path);
    const std::string dir = directory_of(target);
    const std::string prefix = temp_prefix_for(target);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    while (const dirent* e = readdir(d.get())) {
      const auto pid = writer_of(e->d_name, prefix);
      // This process's own temporaries are skipped because another replacement here may still be
      // filling one. A process id that has been reused also keeps its file.
      if (!pid || *pid == getpid() || process_runs(*pid)) continue;
      const std::string stale = dir + "/" + e->d_name;
      struct stat st {};
      if (lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(stale.c_str());
    }
  } catch (...) {
    // best effort (an allocation failure): the temporaries stay
  }
}

bool exists(const std::string& path) noexcept {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

replacement::replacement(const std::string& path, std::optional<unsigned> mode)
    : path_(path), target_(resolve_target(path)) {
  struct stat old {};
  const bool had_file = stat(target_.c_str(), &old) == 0;

  thread_local std::mt19937_64 rng{std::random_device{}()};
  // A fixed mode is never wider than asked, not even before the fchmod.
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode & 07777) : 0666;
  // O_EXCL makes a taken name fail with EEXIST, and the next round draws a new salt; other errors
  // throw at once. Nothing needs removing then, as no file was created.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_ = temp_name_for(target_, rng());
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd_ < 0 && (errno != EEXIST || attempt > 100)) throw file_error(errno, path_);
  }
  // open() applies the umask but fchmod() does not: with umask 077, a mode of 0644 is created as
  // 0600 and widened here. A throwing constructor never runs the destructor, so fail() has to
  // clean up itself.
  if (mode) {
    if (fchmod(fd_, create_mode) != 0) fail(errno);
  } else if (had_file && fchmod(fd_, old.st_mode & 07777) != 0) {
    fail(errno);
  }
}

replacement::~replacement() {
  if (fd_ >= 0) close(fd_);
  if (!done_) unlink(temp_.c_str());
}

// The error number comes by value because close() and unlink() may overwrite errno. Setting done_
// keeps the destructor from unlinking the name a second time.
void replacement::fail(int err) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unlink(temp_.c_str());
  done_ = true;
  throw file_error(err, path_);
}

void replacement::write(std::string_view content) {
  if (!write_all(fd_, content)) fail(errno);
}

void replacement::commit() {
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (fsync(fd_) != 0) fail(errno);
  const int closed = close(fd_);
  // Cleared before the result is checked, so that fail() does not close the number again when
  // another thread may already have it.
  fd_ = -1;
  if (closed != 0) fail(errno);
  if (rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  // The temporary name is gone after the rename, so the destructor has nothing to remove.
  done_ = true;

  // Make the rename itself durable; a failure here leaves a complete file.
  const int dir = open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void replace_file(const std::string& path, std::string_view content, std::optional<unsigned> mode) {
  replacement file(path, mode);
  file.write(content);
  file.commit();
}

}  // namespace zx::fs
