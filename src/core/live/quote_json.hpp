// The JSON answers of the futures quote services:
//   {"error": null, "result": {"data": [{"4": <code>, "table": [{<id>: <value>, ...}, ...]}, ...]}}
// Only the first element of "data" is read; record keys keep their order.
//
// The whole document is read and checked as JSON before any of it is judged
// (a fault anywhere makes the answer no JSON); a key that repeats counts with
// its last value in its first place, as json.loads reads it.  Containers
// nested deeper than max_nesting make the answer no JSON, and nothing walks
// the document recursively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/quote_answer.hpp"

namespace zx::live {

// How a bar time (id "1") is read.
enum class json_time {
  binary,  // a number in the binary minute form
  general  // the value's text through the general timestamp parser
};

// Why an answer carries no bars; each is an error of the request.
struct futures_answer_error : answer_error {
  enum reason_t { not_json, no_error_key, reported, shape } reason;
  std::string detail;  // reported: the "error" value as JSON
  futures_answer_error(reason_t r, const std::string& message, std::string d = {})
      : answer_error(message), reason(r), detail(std::move(d)) {}
};

// Id "5" is skipped; any other id must be in `ids` (answer::failure
// otherwise).
// The one code of the answer is codes[0].
answer read_futures_json(std::string_view text, const std::vector<std::string>& ids, json_time reading);

// The same answer straight into columns, one per field in order of first
// appearance, for a request without completion.  nullopt where the answer
// holds what only rows carry (a value left to the binding's readers, a code
// that is no text, an unknown id): read_futures_json then gives the rows or
// the failure.  Errors as read_futures_json.
struct answer_columns {
  struct column {
    std::size_t field;  // position in the id table
    bool is_time;       // the bar time (id "1"): `ns`, else `numbers`
    bool has_value;     // some cell of it was read
    std::vector<double> numbers;    // NaN where missing or unreadable
    std::vector<std::int64_t> ns;   // INT64_MIN (not a time) likewise
  };
  std::string code;
  std::size_t rows = 0;
  std::vector<column> columns;
};
std::optional<answer_columns> read_futures_columns(std::string_view text, const std::vector<std::string>& ids,
                                                   json_time reading);

}  // namespace zx::live
