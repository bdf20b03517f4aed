// The XML answers of the stock and option quote services (already decoded
// to UTF-8): root / DataResult / CodeIndex(Code) / Record / Item(Id) /
// Value, direct children only, document order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/live/quote_answer.hpp"

namespace zx::live {

// How a bar time (id "1") is read.
enum class xml_time {
  minute,    // stock minute bars: int(text) in the decimal minute form
  general,   // stock daily bars: the general timestamp parser (empty: NaT)
  by_length  // options: eight characters "%Y%m%d", else the decimal minute form
};

// Items with id "5" are skipped.  answer_error for a document that is not
// well-formed or that carries a DTD (never expanded, never loaded); an Item
// without Id or with an id outside `ids` sets answer::failure.
answer read_quote_xml(std::string_view utf8, const std::vector<std::string>& ids, xml_time reading);

}  // namespace zx::live
