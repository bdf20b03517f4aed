// The 38 measure keys: display names, descriptions, percentage keys and the
// calculator each key runs.
#pragma once

#include <array>

namespace zx::scorer::registry {

struct row {
  const char* key;
  const char* name;
  const char* calculator;
  const char* description;
  int name_pos;   // place in the display-name table (1-based)
  int descr_pos;  // place in the description table (1-based)
};

extern const std::array<row, 38> rows;
extern const std::array<const char*, 5> percent_keys;

}  // namespace zx::scorer::registry
