/*
 * Finds the home directory, joins path parts and splits dotted keys. home_directory() gathers the
 * candidates and leaves the choice and the trimming of slashes to expand_home().
 */
#include "core/kelpo/settings_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zx::settings {

std::string expand_home(std::optional<std::string_view> env_home, std::optional<std::string_view> db_home) {
  std::optional<std::string_view> home = env_home ? env_home : db_home;
  if (!home) return "~";
  std::string_view h = *home;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return h.empty() ? std::string("/") : std::string(h);
}

std::string home_directory() {
  // An empty HOME still counts as set and ends up as "/", without a look in the user database.
  if (const char* env = std::getenv("HOME")) return expand_home(std::string_view(env), std::nullopt);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit the buffer, so the call is repeated with twice the room.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // A user without an entry is no error to getpwuid_r(); it shows only as a null result.
  if (!found || !found->pw_dir) return expand_home(std::nullopt, std::nullopt);
  return expand_home(std::nullopt, std::string_view(found->pw_dir));
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::vector<std::string> split_dotted(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      // The rest after the last dot is always added, so "a..b" gives "a", "", "b" and an empty key
      // gives one empty part.
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace zx::settings
