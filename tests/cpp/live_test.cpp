/*
 * Covers the path from a quote server's answer to typed bars: minute codes, numbers written as
 * text, the XML and JSON readers built on them, and the trading windows. A reader takes the list
 * of wanted field ids, and a cell refers to its field by position in that list. Text whose meaning
 * the number reader cannot settle is marked for a later step instead of being guessed. Malformed
 * answers throw, while an unknown XML id ends the reading and leaves a message beside the bars
 * already read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"
#include "core/live/quote_json.hpp"
#include "core/live/quote_xml.hpp"
#include "core/live/windows.hpp"
#include "core/time/civil.hpp"

using namespace zx::live;

TEST(MinuteCode, WorkedCodes) {
  // The code packs year - 1900 from bit 20, month from bit 16, day from bit 11, hour from bit 6
  // and the minute below. Here that is 130023424 + 524288 + 43008 + 896 + 30 = 130591646.
  EXPECT_EQ(encode({2024, 8, 21, 14, 30}), 130591646u);
  EXPECT_EQ(encode({2024, 8, 21, 9, 30}), 130591326u);
  EXPECT_EQ(encode({2024, 8, 21, 15, 0}), 130591680u);
  EXPECT_EQ(encode({1900, 1, 1, 0, 0}), 1u * 65536 + 1u * 2048);
  EXPECT_EQ(decode_binary(130591646), (minute{2024, 8, 21, 14, 30}));
  // In the decimal form the leading 34 stands for 2024, followed by two digits each for month,
  // day, hour and minute.
  EXPECT_EQ(decode_decimal("3408211430"), (minute{2024, 8, 21, 14, 30}));
  EXPECT_EQ(decode_decimal("3408210931"), (minute{2024, 8, 21, 9, 31}));
}

TEST(MinuteCode, RoundTripOverTheYearField) {
  const std::int64_t first = zx::civil::days_from_civil(1900, 1, 1);
  const std::int64_t last = zx::civil::days_from_civil(2155, 12, 31);
  // k moves on by 7 minutes a step. As 7 and 1440 share no factor, 1440 steps meet each minute of
  // the day once.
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
  // 2155 is 1900 + 255, the last year that the eight year bits can hold.
  EXPECT_EQ(decode_binary(encode({2155, 12, 31, 23, 59})), (minute{2155, 12, 31, 23, 59}));
}

TEST(MinuteCode, RefusesWhatNoCodeHolds) {
  EXPECT_THROW(encode({1899, 12, 31, 23, 59}), code_error);
  EXPECT_THROW(encode({2156, 1, 1, 0, 0}), code_error);
  EXPECT_FALSE(decode_binary(0));                                       // month 0
  // The hour has five bits and so can carry 24 to 31, which the decoder has to reject itself.
  EXPECT_FALSE(decode_binary(encode({2024, 8, 21, 0, 0}) | 24u << 6));  // hour 24
  // Bit 28 lies just above the year field, so a wider number must be refused and not cut down.
  EXPECT_FALSE(decode_binary(std::uint64_t{1} << 28));
  EXPECT_FALSE(decode_decimal("08211430"));    // eight digits: no year
  EXPECT_FALSE(decode_decimal("3413211430"));  // month 13
  EXPECT_FALSE(decode_decimal("3408211460"));  // minute 60
}

TEST(NumberText, ReadsAsPythonDoes) {
  struct F {
    const char* text;
    // bad means that Python would reject the text too. undecided means that this reader does not
    // settle it: 1e999 is beyond a double, and the last entry is a digit outside ASCII.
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
    // The value of a text that was not read has no meaning, so the zeros in those rows are
    // fillers.
    if (f.v == verdict::ok) {
      EXPECT_DOUBLE_EQ(r.value, f.value) << f.text;
    }
  }
  EXPECT_TRUE(std::isinf(read_float("-Infinity").value));
  EXPECT_TRUE(std::isnan(read_float("NaN").value));
  // The digits come back as text with blanks and leading zeros removed, ready for decode_decimal,
  // which wants ten digits.
  EXPECT_EQ(read_int(" 003408211430\n").digits, "3408211430");
  // Zero has no sign as a Python int, so the minus is dropped.
  EXPECT_TRUE(read_int("-0").v == verdict::ok && !read_int("-0").negative);
  EXPECT_EQ(read_int("12.0").v, verdict::bad);
}

namespace {
// Cells report an index into this list: id 1 is field 1 and id 11 is field 5.
const std::vector<std::string> stock_ids{"5", "1", "7", "8", "9", "11", "13", "19"};

// Wraps records in the envelope of a single code. head goes before the root element, where a DTD
// would stand.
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
  // The binary and decimal codes of a minute must end in the same nanosecond time, so the
  // expectation goes through to_ns.
  EXPECT_EQ(cells[0].ns, to_ns({2024, 8, 21, 9, 31}));
  EXPECT_EQ(cells[1].kind, cell_kind::number);
  // An empty Value still yields a cell, of kind none, so the bar records that the field was
  // present.
  EXPECT_EQ(cells[2].kind, cell_kind::none);
}

TEST(QuoteXml, RefusesDtdsMalformedDocumentsAndUnknownIds) {
  const std::string bomb = "<!DOCTYPE Root [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>" +
                           doc("<Record><Item Id=\"11\"><Value>&b;</Value></Item></Record>");
  // The document type itself is grounds for refusal, which means nested entities such as b are
  // never expanded into the value.
  EXPECT_THROW(read_quote_xml(bomb, stock_ids, xml_time::minute), answer_error);
  EXPECT_THROW(read_quote_xml("<Root><DataResult>", stock_ids, xml_time::minute), answer_error);
  const answer unknown =
      read_quote_xml(doc("<Record><Item Id=\"11\"><Value>1</Value></Item></Record>"
                         "<Record><Item Id=\"10\"><Value>1</Value></Item></Record><Record/>"),
                     stock_ids, xml_time::minute);
  // The call returns instead of throwing, and the caller must look at failure to learn that the
  // bars are incomplete.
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
  // The second entry, with code "no", has no table and adds no bar.
  ASSERT_EQ(a.bars.size(), 1u);
  EXPECT_EQ(a.codes[0].value, "IF1909");
  const auto& cells = a.bars[0].cells;
  ASSERT_EQ(cells.size(), 3u);
  // Cells follow the key order of the record, not of ids: 65 comes first and is field 10, then 1,
  // then 7. Key 5 is skipped.
  EXPECT_EQ(cells[0].field, 10u);
  EXPECT_EQ(cells[1].ns, to_ns({2024, 8, 21, 9, 30}));
  EXPECT_DOUBLE_EQ(cells[2].number, 350.2);

  // Turns the thrown reason into an int so it can be compared directly; -1 means that nothing was
  // thrown.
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
  // The error key must be null for the answer to count as good; even false is taken as a reported
  // error.
  EXPECT_EQ(reason(R"({"error": false})"), futures_answer_error::reported);
  EXPECT_EQ(reason(R"({"error": null, "result": {"data": []}})"), futures_answer_error::shape);
  // An empty table is a valid answer without bars, unlike the empty data list above, which is a
  // shape error.
  EXPECT_TRUE(read_futures_json(R"({"error": null, "result": {"data": [{"4": "c", "table": []}]}})", ids,
                                json_time::general)
                  .bars.empty());
}

namespace {
const std::vector<std::string> futures_ids{"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"};

// Builds k arrays inside one another, so the text adds exactly k levels.
std::string nest(std::size_t k) { return std::string(k, '[') + std::string(k, ']'); }

// The reason of a refused answer, or -1 when the text is read without an exception.
int reason_of(const std::string& text) {
  try {
    read_futures_json(text, futures_ids, json_time::general);
  } catch (const futures_answer_error& e) {
    return static_cast<int>(e.reason);
  }
  return -1;
}
}  // namespace

// Levels count the document's own: the answer object is level 1, a record 6.
TEST(QuoteJson, RefusesNestingPastTheBoundWhereverItStands) {
  // Tests both sides of the bound and then a depth at which a parser recursing once per level
  // could exhaust its stack. The smallest depth must be at least 6, or depth - 6 below would wrap
  // around.
  for (const std::size_t depth : {max_nesting - 1, max_nesting, max_nesting + 1, std::size_t{200000}}) {
    const bool deep = depth > max_nesting;
    // The enclosing object takes one level, so nest gets depth - 1. Within the bound the array is
    // a non-null error and is reported; past it the text counts as not JSON.
    EXPECT_EQ(reason_of("{\"error\": " + nest(depth - 1) + "}"),
              deep ? futures_answer_error::not_json : futures_answer_error::reported)
        << depth;
    // The deep part sits under a key the reader has no use for and must still be counted. Within
    // the bound only the absent result is left to complain about.
    EXPECT_EQ(reason_of("{\"x\": " + nest(depth - 1) + ", \"error\": null}"),
              deep ? futures_answer_error::not_json : futures_answer_error::shape);
    EXPECT_EQ(reason_of(nest(depth)), deep ? futures_answer_error::not_json : futures_answer_error::no_error_key);
    const std::string record = R"({"error": null, "result": {"data": [{"4": "c", "table": [{"7": )" +
                               nest(depth - 6) + "}]}]}}";
    if (deep) {
      EXPECT_EQ(reason_of(record), futures_answer_error::not_json);
    } else {
      const answer a = read_futures_json(record, futures_ids, json_time::general);
      ASSERT_EQ(a.bars.size(), 1u);
      // An array in place of a number is no error: the cell is kept without a value.
      EXPECT_EQ(a.bars[0].cells[0].kind, cell_kind::none);
    }
  }
}

TEST(QuoteJson, ReportsTheErrorAsJsonThatReadsBackTheSame) {
  try {
    read_futures_json(R"({"error": [1, -0, 2.50, 1e2, 123456789012345678901234567890, "a\"\u0001", {"k": 1, "k": 2}], "error": {"x": [true, false, null]}})",
                      futures_ids, json_time::general);
    FAIL();
  } catch (const futures_answer_error& e) {
    EXPECT_EQ(e.reason, futures_answer_error::reported);
    // Of two error keys the last one counts, so the list in the first is not reported.
    EXPECT_EQ(e.detail, R"({"x":[true,false,null]})");
  }
  try {
    read_futures_json(R"({"error": [1, -0, 2.50, 1e2, 123456789012345678901234567890, "a\"\u0001", {"k": 1, "k": 2}]})",
                      futures_ids, json_time::general);
    FAIL();
  } catch (const futures_answer_error& e) {
    // Numbers are rewritten as Python would print them: -0 becomes 0, 1e2 becomes 100.0, and an
    // integer too large for 64 bits turns into a double. The repeated key k is kept twice.
    EXPECT_EQ(e.detail, R"([1,0,2.5,100.0,1.2345678901234568e+29,"a\"\u0001",{"k":1,"k":2}])");
  }
}

TEST(QuoteJson, ColumnsHoldWhatTheRowsHold) {
  const std::string text =
      R"({"error": null, "result": {"data": [{"table": [{"7": 1, "1": 130591326}, {"8": "2.5", "7": null}, {"5": 1}, {"7": 3, "7": 4}], "4": "IF1909"}]}})";
  const std::optional<answer_columns> c = read_futures_columns(text, futures_ids, json_time::binary);
  ASSERT_TRUE(c);
  // The code follows the table in this text, so it must be found wherever the key stands.
  EXPECT_EQ(c->code, "IF1909");
  // The third row holds just the skipped key 5 and still counts, which keeps the columns aligned
  // by row.
  EXPECT_EQ(c->rows, 4u);
  ASSERT_EQ(c->columns.size(), 3u);  // in order of first appearance: 7, 1, 8
  EXPECT_EQ(c->columns[0].field, 1u);
  EXPECT_EQ(c->columns[1].field, 0u);
  EXPECT_TRUE(c->columns[1].is_time);
  EXPECT_EQ(c->columns[2].field, 2u);
  const std::vector<double>& open = c->columns[0].numbers;
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[0], 1.0);
  // Row 1 has a null and row 2 has no such key; a number column shows both as NaN.
  EXPECT_TRUE(std::isnan(open[1]) && std::isnan(open[2]));
  EXPECT_EQ(open[3], 4.0);  // a repeated key: its last value
  EXPECT_EQ(c->columns[1].ns[0], to_ns({2024, 8, 21, 9, 30}));
  // Integer times have no NaN, so the smallest int64 marks a row without a time.
  EXPECT_EQ(c->columns[1].ns[3], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c->columns[2].numbers[1], 2.5);

  // What only rows carry: a code that is no text, a value left to the
  // binding, an unknown id.
  for (const char* rows_only :
       {R"({"error": null, "result": {"data": [{"4": 1, "table": [{"7": 1}]}]}})",
        R"({"error": null, "result": {"data": [{"4": "c", "table": [{"7": "\uff11"}]}]}})",
        R"({"error": null, "result": {"data": [{"4": "c", "table": [{"7": 1}, {"10": 1}]}]}})"})
    EXPECT_FALSE(read_futures_columns(rows_only, futures_ids, json_time::general)) << rows_only;
  // Broken text throws here as it does in the row reader. An empty optional is kept for valid
  // answers that columns cannot express.
  EXPECT_THROW(read_futures_columns(text + " x", futures_ids, json_time::binary), futures_answer_error);
}

TEST(QuoteXml, RefusesNestingPastTheBoundAndCharactersXmlExcludes) {
  // Opens depth elements, Root among them, around an empty b. The attribute value contains "/>",
  // so a count that ignored quotes would take each a for a closed element.
  const auto deep = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 1; i < depth; ++i) {
      open += "<a x=\"/>\">";
      close += "</a>";
    }
    return "<Root>" + open + "<b/>" + close + "</Root>";
  };
  EXPECT_NO_THROW(read_quote_xml(deep(max_nesting), stock_ids, xml_time::minute));
  EXPECT_THROW(read_quote_xml(deep(max_nesting + 1), stock_ids, xml_time::minute), answer_error);
  EXPECT_THROW(read_quote_xml(deep(300000), stock_ids, xml_time::minute), answer_error);
  // Text before, between and after the markup, with and without references
  // (each once read in a loop that never ended).
  for (const char* text : {" <Root/>", "\n<Root>a&amp;b</Root>\n", "]><Root/>", "x&#49;<Root/>", "<Root/>&", "a"}) {
    // Either outcome is accepted, since the point is that the call returns at all.
    try {
      read_quote_xml(text, stock_ids, xml_time::minute);
    } catch (const answer_error&) {
    }
  }
  EXPECT_NO_THROW(read_quote_xml(" \n<Root>1 &amp; 2</Root>\n ", stock_ids, xml_time::minute));
  // Markup that looks like tags inside comments, CDATA and instructions
  // does not count.
  EXPECT_NO_THROW(read_quote_xml("<Root><!--" + deep(2000) + "--><![CDATA[" + deep(2000) + "]]><?p " +
                                     deep(2000) + "?></Root>",
                                 stock_ids, xml_time::minute));

  // These are NUL, a control character, a noncharacter, a surrogate, a value above U+10FFFF and
  // one too big for 32 bits, followed by raw bytes that XML excludes as well.
  for (const char* bad : {"1&#0;2", "1&#x0;", "&#8;", "&#xFFFE;", "&#xdfff;", "&#x110000;", "&#99999999999;",
                          "1\x01", "1\xef\xbf\xbf" /* U+FFFF written out */}) {
    const std::string text = doc(std::string("<Record><Item Id=\"11\"><Value>") + bad + "</Value></Item></Record>");
    EXPECT_THROW(read_quote_xml(text, stock_ids, xml_time::minute), answer_error) << bad;
  }
  // The NUL is added as a std::string of length one, because a string literal converted from a
  // char pointer would end there.
  const std::string nul = doc("<Record><Item Id=\"11\"><Value>1") + std::string(1, '\0') + "2</Value></Item></Record>";
  EXPECT_THROW(read_quote_xml(nul, stock_ids, xml_time::minute), answer_error);

  // Text split by a comment or CDATA is read whole.
  const answer a = read_quote_xml(
      doc("<Record><Item Id=\"11\"><Value>1<!-- c -->2<![CDATA[.5]]>&#x35;</Value></Item>"
          "<Item Id=\"7\"><Value>&#x10FFFF;</Value></Item></Record>"),
      stock_ids, xml_time::minute);
  ASSERT_EQ(a.bars.size(), 1u);
  // The pieces join as 1, 2, .5 and the reference &#x35;, which is the digit 5, giving 12.55.
  EXPECT_EQ(a.bars[0].cells[0].number, 12.55);
  EXPECT_EQ(a.bars[0].cells[1].kind, cell_kind::later);  // not ASCII: left to Python's float()
}

TEST(Windows, WeekdaysOnly) {
  // Days run from 0 to 6, with 5 and 6 as the weekend. The opening minute 9:30 belongs to the
  // window.
  EXPECT_TRUE(in_stock_window(0, 9, 30));
  EXPECT_FALSE(in_stock_window(0, 9, 29));
  EXPECT_FALSE(in_stock_window(5, 10, 15));
  EXPECT_FALSE(in_stock_window(6, 9, 45));
  EXPECT_TRUE(in_futures_window(4, 21, 30));
  EXPECT_FALSE(in_futures_window(5, 21, 30));
  EXPECT_FALSE(in_futures_window(1, 0, 30));
}
