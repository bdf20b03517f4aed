// The JSON answers of the futures quote services:
//   {"error": null, "result": {"data": [{"4": <code>, "table": [{<id>: <value>, ...}, ...]}, ...]}}
// Only the first element of "data" is read; record keys keep their order.
#pragma once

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

}  // namespace zx::live
