// Replacing a file's whole content so that readers see either the old file or
// the new one, never a truncated or half-written one.
#pragma once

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

// Writes `content` to a new file beside `path`, flushes it to disk and renames
// it over `path`.  A symbolic link at `path` is followed, so the link stays
// and its target is replaced.  An existing file's permission bits are kept; a
// new file gets 0666 less the umask, as open() would give.  On failure the
// temporary file is removed, `path` is untouched and file_error is thrown.
// The directory is never created.
void replace_file(const std::string& path, std::string_view content);

// Removes the temporary files that replace_file() of `path` left behind in a
// process that died while writing: only names of its own pattern for this
// file, whose process no longer runs (never this process's own, never one
// another live process is still writing).  Best effort: nothing is reported.
void remove_stale_temps(const std::string& path) noexcept;

// True when stat() succeeds on the path (anything exists there).
bool exists(const std::string& path) noexcept;

}  // namespace zx::fs
