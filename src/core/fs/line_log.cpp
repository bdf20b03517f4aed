#include "core/fs/line_log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zx::fs {

void write_text(const std::string& path, std::string_view content, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd;
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw file_error(errno, path);
  int err = 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A failed close can be the first report of a failed write (NFS, quota).
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) throw file_error(err, path);
}

namespace {

// rename() that refuses to replace `to`: 0, or the errno.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::string set_aside(const std::string& path, const std::string& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    throw set_aside_error(errno, path, path);
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return "";
  const std::string base = path + "." + stamp;
  std::string to = base;
  for (unsigned n = 1;; ++n) {
    const int err = rename_no_replace(path, to);
    if (err == 0) return to;
    // Bounded, so a directory that reports every name as taken cannot spin.
    if (err != EEXIST || n > 100000) throw set_aside_error(err, path, to);
    to = base + "." + std::to_string(n);
  }
}

}  // namespace zx::fs
