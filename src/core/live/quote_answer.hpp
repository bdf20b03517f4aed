// What the answer readers make of a quote answer: bars as lists of cells,
// each cell a field position and a value the binding turns into a Python
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zx::live {

// The deepest nesting of containers (JSON) or elements (XML) an answer may
// have; the readers refuse a deeper one before walking it.  Real answers are
// six levels deep.
inline constexpr std::size_t max_nesting = 512;

// A malformed answer, or one naming a field outside the table: the whole
// answer fails.
struct answer_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class cell_kind : std::uint8_t {
  none,    // unreadable value
  number,  // a float
  time,    // a timestamp, ns
  nat,     // the not-a-time value
  // Left to the general readers of the binding (a text with non-ASCII
  // characters, a time text in a form read here only by pandas): `text` holds
  // the text, or for JSON values that are no text the value's JSON.
  later,
};

struct cell {
  std::size_t field;  // position in the request's id table
  cell_kind kind = cell_kind::none;
  bool is_time = false;       // the bar time (id "1")
  bool text_is_json = false;  // later: `text` is JSON, not a text value
  double number = 0;
  std::int64_t ns = 0;
  std::string text;
};

struct bar {
  std::size_t code;  // index into answer::codes
  std::vector<cell> cells;
};

// A code as the answer gives it: a text, none (no attribute), or (JSON) a
// value that is no text, as its JSON.
struct code_value {
  enum kind_t : std::uint8_t { text, none, json } kind = none;
  std::string value;
};

struct answer {
  std::vector<code_value> codes;
  std::vector<bar> bars;
  // An id outside the table fails the whole answer, but only where it
  // stands: the bars before it still go through completion (whose effects,
  // such as a mark in the last stored row, are kept), then the answer fails.
  std::string failure;
};

}  // namespace zx::live
