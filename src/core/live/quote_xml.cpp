#include "core/live/quote_xml.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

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

void read_time(cell& c, const char* text, xml_time reading) {
  const std::string_view t(text);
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

bool has_element_child(const pugi::xml_node& n) {
  for (const pugi::xml_node& c : n.children())
    if (c.type() == pugi::node_element) return true;
  return false;
}

}  // namespace

answer read_quote_xml(std::string_view utf8, const std::vector<std::string>& ids, xml_time reading) {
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
          if (id == "1") {
            read_time(c, value.child_value(), reading);
          } else if (*value.child_value()) {
            read_number(c, value.child_value());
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
