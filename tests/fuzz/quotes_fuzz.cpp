// libFuzzer target for the quote answer readers (./dev fuzz quotes; not part
// of the test run).  The first byte picks the reader and its time reading,
// the rest is the answer.  A reader may refuse an answer, never crash on it;
// the futures answer read into columns must hold what its rows hold, and be
// refused only as the rows are.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"

using namespace zx::live;

namespace {

const std::vector<std::string> futures_ids{"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"};
const std::vector<std::string> stock_ids{"5", "1", "7", "8", "9", "11", "13", "19"};

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 8) == 0; }

// The columns against the rows of the same answer.
void compare(const answer_columns& c, const answer& a) {
  check(a.failure.empty() && a.codes.size() == 1 && a.codes[0].kind == code_value::text);
  check(a.codes[0].value == c.code && a.bars.size() == c.rows);
  for (const answer_columns::column& col : c.columns)
    check((col.is_time ? col.ns.size() : col.numbers.size()) == c.rows);
  for (std::size_t r = 0; r < c.rows; ++r) {
    for (const answer_columns::column& col : c.columns) {
      const cell* found = nullptr;
      for (const cell& x : a.bars[r].cells)
        if (x.field == col.field) found = &x;
      if (col.is_time) {
        const std::int64_t want = found && found->kind == cell_kind::time ? found->ns : INT64_MIN;
        check(col.ns[r] == want);
      } else {
        const double want = found && found->kind == cell_kind::number ? found->number : NAN;
        check(same_number(col.numbers[r], want));
      }
    }
  }
}

void futures(std::string_view text, json_time reading) {
  std::optional<answer> rows;
  int row_reason = -1;
  try {
    rows = read_futures_json(text, futures_ids, reading);
  } catch (const futures_answer_error& e) {
    row_reason = e.reason;
  }
  std::optional<answer_columns> columns;
  int column_reason = -1;
  try {
    columns = read_futures_columns(text, futures_ids, reading);
  } catch (const futures_answer_error& e) {
    column_reason = e.reason;
  }
  // Columns give way to rows (nullopt) before the whole answer is read, so
  // only a refusal or a reading of the columns must match the rows.
  check(column_reason == -1 || column_reason == row_reason);
  if (columns) {
    check(rows.has_value());
    compare(*columns, *rows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      futures(text, json_time::binary);
      break;
    case 1:
      futures(text, json_time::general);
      break;
    default:
      try {
        const xml_time reading = data[0] % 5 == 2 ? xml_time::minute
                                 : data[0] % 5 == 3 ? xml_time::general
                                                    : xml_time::by_length;
        const answer a = read_quote_xml(text, stock_ids, reading);
        for (const bar& b : a.bars) check(b.code < a.codes.size());
      } catch (const answer_error&) {
      }
  }
  return 0;
}
