#include "core/live/quote_xml.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"

namespace zx::live {

namespace {

bool ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void later(cell& c, std::string_view text) {
  c.kind = cell_kind::later;
  c.text.assign(text);
}

void read_number(cell& c, std::string_view text) {
  const float_read r = read_float(text);
  if (r.v == verdict::ok) {
    c.kind = cell_kind::number;
    c.number = r.value;
  } else if (r.v == verdict::undecided) {
    later(c, text);
  }
}

// int(text) in the decimal minute form.
void read_decimal_minute(cell& c, std::string_view text) {
  const int_read r = read_int(text);
  if (r.v == verdict::undecided) return later(c, text);
  if (r.v != verdict::ok || r.negative) return;
  if (auto m = decode_decimal(r.digits)) {
    c.kind = cell_kind::time;
    c.ns = to_ns(*m);
  }
}

void read_time(cell& c, std::string_view t, xml_time reading) {
  switch (reading) {
    case xml_time::minute:
      if (!t.empty()) read_decimal_minute(c, t);
      return;
    case xml_time::general:
      if (t.empty()) {
        c.kind = cell_kind::nat;
      } else if (auto ns = parse_compact_time(t); ns) {
        c.kind = cell_kind::time;
        c.ns = *ns;
      } else {
        later(c, t);
      }
      return;
    case xml_time::by_length:
      if (t.empty()) return;
      if (!ascii(t)) return later(c, t);
      if (t.size() != 8) return read_decimal_minute(c, t);
      if (!digits(t)) return later(c, t);
      if (auto ns = parse_compact_time(t)) {
        c.kind = cell_kind::time;
        c.ns = *ns;
      }
      return;
  }
}

[[noreturn]] void not_xml(const std::string& why) { throw answer_error("行情应答不是合法的XML: " + why); }

// Characters XML 1.0 admits: tab, line feed, carriage return, and from
// U+0020 on, less the surrogates, U+FFFE and U+FFFF.
constexpr bool xml_char(std::uint32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The raw text holds no character XML excludes (the text is UTF-8 already:
// only control characters and U+FFFE / U+FFFF can occur).  Eight bytes at a
// time: most hold neither a control character nor 0xEF.
void check_characters(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_below = [&](std::uint64_t w, unsigned n) { return (w - ones * n) & ~w & highs; };
  const auto has_byte = [&](std::uint64_t w, unsigned char b) { return has_below(w ^ (ones * b), 1); };
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!has_below(w, 0x20) && !has_byte(w, 0xEF)) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if ((c < 0x20 && !xml_char(c)) ||
          (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')))
        not_xml("含XML不允许的字符");
    }
  }
}

// A character reference at s[i] ('&'), when it is one: its character must be
// one XML admits.  Other references are the parser's to judge.
void check_reference(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i + 1] != '#') return;
  std::size_t j = i + 2;
  const bool hex = s[j] == 'x';
  if (hex) ++j;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; j < s.size(); ++j, ++digits) {
    const char c = s[j];
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      break;
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);  // past the last character
  }
  if (digits > 0 && j < s.size() && s[j] == ';' && !xml_char(value))
    not_xml("含XML不允许的字符引用(&#" + std::string(s.substr(i + 2, j - i - 2)) + ";)");
}

// What the tree parser is not asked to judge, checked on the raw text before
// it runs: characters XML excludes, written or as references, and elements
// (or a DTD's brackets) nested deeper than max_nesting.  Markup is only
// skimmed: a document this misreads is malformed, and the parser says so.
void check_markup(std::string_view s) {
  check_characters(s);
  const auto skip_to = [&](std::size_t from, std::string_view end) {
    const std::size_t at = s.find(end, from);
    return at == std::string_view::npos ? s.size() : at + end.size();
  };
  std::size_t depth = 0;
  std::size_t i = 0, amp = s.find('&');  // amp: the first '&' not yet passed
  while (i < s.size()) {
    const char c = s[i];
    if (c == '&') {
      check_reference(s, i++);
      continue;
    }
    if (c != '<') {
      // Text: on to the next markup or reference.
      if (amp < i) amp = s.find('&', i);
      i = std::min(s.find('<', i), amp);
      if (i == std::string_view::npos) break;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_to(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_to(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_to(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A declaration (the DTD): brackets nest; quoted text holds anything.
      std::size_t brackets = 0;
      char quote = 0;
      for (i += 2; i < s.size(); ++i) {
        const char d = s[i];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '[') {
          if (++brackets > max_nesting) not_xml("嵌套超过" + std::to_string(max_nesting) + "层");
        } else if (d == ']') {
          if (brackets) --brackets;
        } else if (d == '>' && brackets == 0) {
          break;
        }
      }
      ++i;
    } else if (rest.starts_with("</")) {
      if (depth) --depth;
      i = skip_to(i + 2, ">");
    } else {
      // A start tag: attribute values are quoted and may hold references.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        const char d = s[j];
        if (quote) {
          if (d == quote)
            quote = 0;
          else if (d == '&')
            check_reference(s, j);
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
      }
      if (j < s.size() && s[j - 1] != '/' && ++depth > max_nesting)
        not_xml("嵌套超过" + std::to_string(max_nesting) + "层");
      i = j + 1;
    }
  }
}

// The text of an element as ElementTree gives it: its character data (text
// and CDATA sections, whole, comments and instructions in between left out)
// up to its first child element.
std::string_view text_of(const pugi::xml_node& n, std::string& joined) {
  std::string_view first;
  std::size_t pieces = 0;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    const pugi::xml_node_type t = c.type();
    if (t == pugi::node_element) break;
    if (t != pugi::node_pcdata && t != pugi::node_cdata) continue;
    const std::string_view v(c.value());  // whole: no NUL can stand in a checked text
    if (pieces++ == 0) {
      first = v;
    } else {
      if (pieces == 2) joined.assign(first);
      joined.append(v);
    }
  }
  return pieces > 1 ? std::string_view(joined) : first;
}

bool has_element_child(const pugi::xml_node& n) {
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_element) return true;
  return false;
}

}  // namespace

answer read_quote_xml(std::string_view utf8, const std::vector<std::string>& ids, xml_time reading) {
  check_markup(utf8);
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result parsed = doc.load_buffer(utf8.data(), utf8.size(), flags, pugi::encoding_utf8);
  if (!parsed) throw answer_error(std::string("行情应答不是合法的XML: ") + parsed.description());
  pugi::xml_node root;
  int elements = 0;
  for (const pugi::xml_node& n : doc.children()) {
    if (n.type() == pugi::node_doctype) throw answer_error("行情应答含DTD, 不予读取");
    if (n.type() == pugi::node_element) {
      root = n;
      ++elements;
    }
  }
  if (elements != 1) throw answer_error("行情应答不是合法的XML: 须有且仅有一个根元素");

  answer out;
  std::string joined;
  const pugi::xml_node result = root.child("DataResult");
  if (!result || !has_element_child(result)) return out;
  for (const pugi::xml_node& index : result.children("CodeIndex")) {
    const pugi::xml_attribute code = index.attribute("Code");
    out.codes.push_back(code ? code_value{code_value::text, code.value()} : code_value{});
    const std::size_t code_at = out.codes.size() - 1;
    for (const pugi::xml_node& record : index.children("Record")) {
      bar b{code_at, {}};
      for (const pugi::xml_node& item : record.children("Item")) {
        const pugi::xml_attribute id_attr = item.attribute("Id");
        if (!id_attr) {
          out.failure = "行情应答的字段缺少编号(Id)";
          return out;
        }
        const std::string_view id = id_attr.value();
        if (id == "5") continue;
        const auto at = std::find(ids.begin(), ids.end(), id);
        if (at == ids.end()) {
          out.failure = "行情应答含未知字段编号: " + std::string(id);
          return out;
        }
        cell c;
        c.field = static_cast<std::size_t>(at - ids.begin());
        c.is_time = id == "1";
        const pugi::xml_node value = item.child("Value");
        if (value) {
          const std::string_view text = text_of(value, joined);
          if (id == "1") {
            read_time(c, text, reading);
          } else if (!text.empty()) {
            read_number(c, text);
          }
        }
        b.cells.push_back(std::move(c));
      }
      out.bars.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace zx::live
