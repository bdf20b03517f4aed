// A line log kept in one file that is opened and closed around each write,
// and set aside (never overwritten) when a run starts it afresh.
#pragma once

#include <string>
#include <string_view>

#include "core/fs/atomic_file.hpp"

namespace zx::fs {

// Writes `content` into the file at `path`, created with 0666 less the umask
// when missing: appended at its end, or (append false) replacing whatever it
// held.  The file is closed before returning, also on failure; a failure
// throws file_error naming `path` (what was written before it stays).
void write_text(const std::string& path, std::string_view content, bool append);

// Moves a non-empty regular file at `path` aside to `path + "." + stamp`, or,
// when that name is taken, to the first free of `.1`, `.2`, ... after it; an
// existing file is never replaced.  Returns the new name, or "" when there is
// nothing to move (no file, an empty one, or not a regular file).  A failure
// throws set_aside_error.
struct set_aside_error : file_error {
  set_aside_error(int err, std::string from, std::string to_)
      : file_error(err, std::move(from)), to(std::move(to_)) {}
  std::string to;
};
std::string set_aside(const std::string& path, const std::string& stamp);

}  // namespace zx::fs
