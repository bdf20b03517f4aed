/*
 * Checks how settings paths are built: which home directory wins, how a directory and a name are
 * joined, and how a dotted key splits. The two home sources are passed in as optional arguments,
 * so a case states both instead of changing the environment.
 */
#include "core/kelpo/settings_paths.hpp"

#include <gtest/gtest.h>

using namespace zx::settings;

TEST(SettingsPaths, HomeExpansion) {
  struct Case {
    std::optional<std::string_view> env, db;
    std::string want;
  };
  // Absent and empty differ: the database entry is used just when env is nullopt. Trailing slashes
  // are dropped, yet a text of slashes alone stays "/".
  const Case cases[] = {
      {"/home/ann", "/home/db", "/home/ann"},
      {"/home/ann//", std::nullopt, "/home/ann"},
      {"", "/home/db", "/"},  // HOME set but empty: the root, not the database
      {"///", std::nullopt, "/"},
      {std::nullopt, "/home/db/", "/home/db"},
      {std::nullopt, std::nullopt, "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.env, c.db), c.want);
}

TEST(SettingsPaths, JoinDoesNotDoubleASlash) {
  EXPECT_EQ(join("/home/ann", ".qzquant"), "/home/ann/.qzquant");
  EXPECT_EQ(join("/data/", "qzquant"), "/data/qzquant");
  EXPECT_EQ(join("/", ".qzquant"), "/.qzquant");
  EXPECT_EQ(join("", "qzquant"), "qzquant");
  EXPECT_EQ(join("~/x", "qzdata"), "~/x/qzdata");
}

TEST(SettingsPaths, DottedKeysKeepEmptySegments) {
  using v = std::vector<std::string>;
  EXPECT_EQ(split_dotted("data.path"), (v{"data", "path"}));
  EXPECT_EQ(split_dotted("plain"), (v{"plain"}));
  EXPECT_EQ(split_dotted(""), (v{""}));
  // The dots decide the count: two dots give three segments, so "a..b" keeps its empty middle one.
  EXPECT_EQ(split_dotted("a..b"), (v{"a", "", "b"}));
  EXPECT_EQ(split_dotted(".a."), (v{"", "a", ""}));
  EXPECT_EQ(split_dotted(" a . b"), (v{" a ", " b"}));
}
