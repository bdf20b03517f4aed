// A dry run of a pickle stream: it follows pickle's machine opcode by opcode
// without making a single object, and reports every numpy data type the
// stream builds together with the state a BUILD gives it.
//
// numpy trusts a data type's state blindly (flags that say "holds objects",
// field offsets, item sizes), so a state from outside must be checked before
// any array is made from it, and the real unpickler gives no hook between
// the two.  Anything this walk cannot follow exactly is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::wire {

// One value as the walk knows it.  Only what a data type's arguments and
// state are made of is kept in full; the rest is `other`.
struct scanned_value {
  enum class kind : std::uint8_t {
    none,
    boolean,
    integer,  // fits int64
    floating,
    text,
    bytes,
    tuple,
    dict,    // `filled` once an item went in
    global,  // text: module (as written), name: the name
    dtype,   // number: its index in pickle_scan::dtypes
    other,
  };
  kind k = kind::other;
  bool filled = false;
  bool built = false;   // a BUILD gave it its state
  bool sealed = false;  // a view of another's memory: never given a state
  std::int64_t number = 0;
  double real = 0;
  std::string_view text;  // into the scanned data or pickle_scan::owned
  std::string_view name;
  std::uint32_t first = 0, count = 0;  // tuple: pickle_scan::items[first, first + count)
};

struct dtype_build {
  std::uint32_t args = 0;   // node of the argument tuple of numpy.dtype(...)
  std::uint32_t state = 0;  // node of the BUILD state when `built`
  bool built = false;
};

// Valid while the scanned data lives: texts point into it.
struct pickle_scan {
  std::vector<scanned_value> nodes;
  std::vector<std::uint32_t> items;
  std::deque<std::string> owned;  // texts the walk made itself (Latin-1 bytes)
  std::vector<dtype_build> dtypes;
  std::string error;  // not empty: refuse the stream, for this reason

  std::span<const std::uint32_t> items_of(const scanned_value& v) const {
    return std::span<const std::uint32_t>(items).subspan(v.first, v.count);
  }
};

pickle_scan scan_pickle(std::string_view data);

}  // namespace zx::wire
