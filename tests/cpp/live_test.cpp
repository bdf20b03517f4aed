#include <gtest/gtest.h>

#include <cmath>

#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"
#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"
#include "core/live/windows.hpp"
#include "core/time/civil.hpp"

using namespace zx::live;

TEST(MinuteCode, WorkedCodes) {
  EXPECT_EQ(encode({2024, 8, 21, 14, 30}), 130591646u);
  EXPECT_EQ(encode({2024, 8, 21, 9, 30}), 130591326u);
  EXPECT_EQ(encode({2024, 8, 21, 15, 0}), 130591680u);
  EXPECT_EQ(encode({1900, 1, 1, 0, 0}), 1u * 65536 + 1u * 2048);
  EXPECT_EQ(decode_binary(130591646), (minute{2024, 8, 21, 14, 30}));
  EXPECT_EQ(decode_decimal("3408211430"), (minute{2024, 8, 21, 14, 30}));
  EXPECT_EQ(decode_decimal("3408210931"), (minute{2024, 8, 21, 9, 31}));
}

TEST(MinuteCode, RoundTripOverTheYearField) {
  const std::int64_t first = zx::civil::days_from_civil(1900, 1, 1);
  const std::int64_t last = zx::civil::days_from_civil(2155, 12, 31);
  for (std::int64_t d = first, k = 0; d <= last; ++d) {
    const zx::civil::ymd day = zx::civil::civil_from_days(d);
    // every hour and minute value turns up many times over the range
    for (int i = 0; i < 3; ++i, k += 7) {
      const minute m{day.year, day.month, day.day, static_cast<unsigned>(k / 60 % 24),
                     static_cast<unsigned>(k % 60)};
      const std::uint32_t code = encode(m);
      ASSERT_EQ(decode_binary(code), m) << m.year << "-" << m.month << "-" << m.day;
    }
  }
  EXPECT_EQ(decode_binary(encode({2155, 12, 31, 23, 59})), (minute{2155, 12, 31, 23, 59}));
}

TEST(MinuteCode, RefusesWhatNoCodeHolds) {
  EXPECT_THROW(encode({1899, 12, 31, 23, 59}), code_error);
  EXPECT_THROW(encode({2156, 1, 1, 0, 0}), code_error);
  EXPECT_FALSE(decode_binary(0));                                       // month 0
  EXPECT_FALSE(decode_binary(encode({2024, 8, 21, 0, 0}) | 24u << 6));  // hour 24
  EXPECT_FALSE(decode_binary(std::uint64_t{1} << 28));
  EXPECT_FALSE(decode_decimal("08211430"));    // eight digits: no year
  EXPECT_FALSE(decode_decimal("3413211430"));  // month 13
  EXPECT_FALSE(decode_decimal("3408211460"));  // minute 60
}

TEST(NumberText, ReadsAsPythonDoes) {
  struct F {
    const char* text;
    verdict v;
    double value;
  };
  const F floats[] = {{"350.2", verdict::ok, 350.2},
                      {" 1e3 ", verdict::ok, 1000},
                      {"1_000.5", verdict::ok, 1000.5},
                      {"-.5", verdict::ok, -0.5},
                      {"5.", verdict::ok, 5},
                      {"", verdict::bad, 0},
                      {"1__0", verdict::bad, 0},
                      {"_1", verdict::bad, 0},
                      {"0x10", verdict::bad, 0},
                      {"1e", verdict::bad, 0},
                      {"abc", verdict::bad, 0},
                      {"1e999", verdict::undecided, 0},
                      {"\xef\xbc\x91", verdict::undecided, 0}};
  for (const F& f : floats) {
    const float_read r = read_float(f.text);
    EXPECT_EQ(r.v, f.v) << f.text;
    if (f.v == verdict::ok) {
      EXPECT_DOUBLE_EQ(r.value, f.value) << f.text;
    }
  }
  EXPECT_TRUE(std::isinf(read_float("-Infinity").value));
  EXPECT_TRUE(std::isnan(read_float("NaN").value));
  EXPECT_EQ(read_int(" 003408211430\n").digits, "3408211430");
  EXPECT_TRUE(read_int("-0").v == verdict::ok && !read_int("-0").negative);
  EXPECT_EQ(read_int("12.0").v, verdict::bad);
}

namespace {
const std::vector<std::string> stock_ids{"5", "1", "7", "8", "9", "11", "13", "19"};

std::string doc(const std::string& records, const std::string& head = "") {
  return head + "<Root><DataResult><CodeIndex Code=\"SH600000\">" + records +
         "</CodeIndex></DataResult></Root>";
}
}  // namespace

TEST(QuoteXml, ReadsBarsInDocumentOrder) {
  const answer a = read_quote_xml(
      doc("<Record><Item Id=\"5\"><Value>x</Value></Item><Item Id=\"1\"><Value>3408210931</Value></Item>"
          "<Item Id=\"11\"><Value>10.5</Value></Item><Item Id=\"13\"><Value></Value></Item></Record>"),
      stock_ids, xml_time::minute);
  ASSERT_EQ(a.bars.size(), 1u);
  EXPECT_EQ(a.codes[0].value, "SH600000");
  const auto& cells = a.bars[0].cells;
  ASSERT_EQ(cells.size(), 3u);  // id 5 skipped
  EXPECT_EQ(cells[0].field, 1u);
  EXPECT_EQ(cells[0].kind, cell_kind::time);
  EXPECT_EQ(cells[0].ns, to_ns({2024, 8, 21, 9, 31}));
  EXPECT_EQ(cells[1].kind, cell_kind::number);
  EXPECT_EQ(cells[2].kind, cell_kind::none);
}

TEST(QuoteXml, RefusesDtdsMalformedDocumentsAndUnknownIds) {
  const std::string bomb = "<!DOCTYPE Root [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>" +
                           doc("<Record><Item Id=\"11\"><Value>&b;</Value></Item></Record>");
  EXPECT_THROW(read_quote_xml(bomb, stock_ids, xml_time::minute), answer_error);
  EXPECT_THROW(read_quote_xml("<Root><DataResult>", stock_ids, xml_time::minute), answer_error);
  const answer unknown =
      read_quote_xml(doc("<Record><Item Id=\"11\"><Value>1</Value></Item></Record>"
                         "<Record><Item Id=\"10\"><Value>1</Value></Item></Record><Record/>"),
                     stock_ids, xml_time::minute);
  EXPECT_EQ(unknown.bars.size(), 1u);  // the bar before the unknown id
  EXPECT_NE(unknown.failure.find("10"), std::string::npos);
  EXPECT_FALSE(
      read_quote_xml(doc("<Record><Item><Value>1</Value></Item></Record>"), stock_ids, xml_time::minute)
          .failure.empty());
  EXPECT_TRUE(read_quote_xml("<Root/>", stock_ids, xml_time::minute).bars.empty());
}

TEST(QuoteJson, KeepsRecordKeyOrderAndReportsWhyNothingCame) {
  const std::vector<std::string> ids{"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"};
  const answer a = read_futures_json(
      R"({"error": null, "result": {"data": [{"4": "IF1909", "table": [{"65": 900, "1": 130591326, "5": "x", "7": "350.2"}]}, {"4": "no"}]}})",
      ids, json_time::binary);
  ASSERT_EQ(a.bars.size(), 1u);
  EXPECT_EQ(a.codes[0].value, "IF1909");
  const auto& cells = a.bars[0].cells;
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].field, 10u);
  EXPECT_EQ(cells[1].ns, to_ns({2024, 8, 21, 9, 30}));
  EXPECT_DOUBLE_EQ(cells[2].number, 350.2);

  const auto reason = [&](const char* text) {
    try {
      read_futures_json(text, ids, json_time::general);
    } catch (const futures_answer_error& e) {
      return static_cast<int>(e.reason);
    }
    return -1;
  };
  EXPECT_EQ(reason("not json"), futures_answer_error::not_json);
  EXPECT_EQ(reason(R"({"result": {}})"), futures_answer_error::no_error_key);
  EXPECT_EQ(reason(R"({"error": false})"), futures_answer_error::reported);
  EXPECT_EQ(reason(R"({"error": null, "result": {"data": []}})"), futures_answer_error::shape);
  EXPECT_TRUE(read_futures_json(R"({"error": null, "result": {"data": [{"4": "c", "table": []}]}})", ids,
                                json_time::general)
                  .bars.empty());
}

TEST(Windows, WeekdaysOnly) {
  EXPECT_TRUE(in_stock_window(0, 9, 30));
  EXPECT_FALSE(in_stock_window(0, 9, 29));
  EXPECT_FALSE(in_stock_window(5, 10, 15));
  EXPECT_FALSE(in_stock_window(6, 9, 45));
  EXPECT_TRUE(in_futures_window(4, 21, 30));
  EXPECT_FALSE(in_futures_window(5, 21, 30));
  EXPECT_FALSE(in_futures_window(1, 0, 30));
}
