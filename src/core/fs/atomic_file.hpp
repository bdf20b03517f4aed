// Replacing a file's whole content so that readers see either the old file or
// the new one, never a truncated or half-written one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zx::fs {

// A failure of the file system, with the errno and the path the caller named.
struct file_error : std::system_error {
  file_error(int err, std::string path_)
      : std::system_error(err, std::generic_category(), path_), path(std::move(path_)) {}
  std::string path;
};

// A new file beside `path` that takes its place only on commit(): written
// through fd() or by name (temp_path(), for a writer that opens the file
// itself), then flushed to disk and renamed over `path`.  A symbolic link at
// `path` is followed, so the link stays and its target is replaced.  The new
// file gets `mode` exactly when one is given (created no wider, whatever the
// umask and the old file's mode); otherwise an existing file's permission
// bits are kept and a new file gets 0666 less the umask, as open() would
// give.  Dropped without commit(), or on any failure, the temporary file is
// removed and `path` is untouched; failures throw file_error naming `path`.
// The directory is never created.
class replacement {
 public:
  explicit replacement(const std::string& path, std::optional<unsigned> mode = std::nullopt);
  ~replacement();
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  const std::string& temp_path() const { return temp_; }
  int fd() const { return fd_; }
  // Appends to the temporary file.
  void write(std::string_view content);
  void commit();

 private:
  [[noreturn]] void fail(int err);
  std::string path_, target_, temp_;
  int fd_ = -1;
  bool done_ = false;
};

// A replacement of `path` holding exactly `content`.
void replace_file(const std::string& path, std::string_view content,
                  std::optional<unsigned> mode = std::nullopt);

// Removes the temporary files that replace_file() of `path` left behind in a
// process that died while writing: only names of its own pattern for this
// file, whose process no longer runs (never this process's own, never one
// another live process is still writing).  Best effort: nothing is reported.
void remove_stale_temps(const std::string& path) noexcept;

// True when stat() succeeds on the path (anything exists there).
bool exists(const std::string& path) noexcept;

}  // namespace zx::fs
