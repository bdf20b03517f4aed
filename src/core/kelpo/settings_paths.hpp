// Paths and keys of the per-user settings file: the home directory, joining
// of path parts, and dotted keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::settings {

// The home directory from the HOME variable when it is set (even to the empty
// text), else from the user database.  Trailing slashes are dropped and an
// empty result stands for "/".  With neither source, "~" itself.
std::string expand_home(std::optional<std::string_view> env_home, std::optional<std::string_view> db_home);

// expand_home() of this process: getenv("HOME"), then getpwuid_r(getuid()).
std::string home_directory();

// "a" + "/" + "b", without doubling a slash that ends `a`; an empty `a`
// yields `b` alone.
std::string join(std::string_view a, std::string_view b);

// Splits at every "."; nothing is trimmed and empty segments count.
std::vector<std::string> split_dotted(std::string_view key);

}  // namespace zx::settings
