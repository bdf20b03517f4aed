#include "core/live/quote_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"

namespace zx::live {

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void shape(const std::string& what) {
  throw futures_answer_error(futures_answer_error::shape, "期货行情应答缺少" + what);
}

// float(value): numbers and bools convert, numeric texts as float() reads
// them; null and nested values do not.
void read_number(cell& c, const json& v) {
  if (v.is_number() || v.is_boolean()) {
    c.kind = cell_kind::number;
    c.number = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const float_read r = read_float(s);
    if (r.v == verdict::ok) {
      c.kind = cell_kind::number;
      c.number = r.value;
    } else if (r.v == verdict::undecided) {
      c.kind = cell_kind::later;
      c.text = s;
    }
  }
}

void read_time(cell& c, const json& v, json_time reading) {
  if (reading == json_time::binary) {
    // Only whole numbers are minute codes.
    std::optional<minute> m;
    if (v.is_number_unsigned())
      m = decode_binary(v.get<std::uint64_t>());
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      m = decode_binary(v.get<std::uint64_t>());
    if (m) {
      c.kind = cell_kind::time;
      c.ns = to_ns(*m);
    }
    return;
  }
  // The decimal text of the value.
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number_integer()) {
    text = v.dump();
  } else {
    c.kind = cell_kind::later;
    c.text_is_json = true;
    c.text = v.dump();
    return;
  }
  if (auto ns = parse_compact_time(text)) {
    c.kind = cell_kind::time;
    c.ns = *ns;
  } else {
    c.kind = cell_kind::later;
    c.text = std::move(text);
  }
}

}  // namespace

answer read_futures_json(std::string_view text, const std::vector<std::string>& ids, json_time reading) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw futures_answer_error(futures_answer_error::not_json, "期货行情应答不是JSON");
  if (!doc.is_object() || !doc.contains("error"))
    throw futures_answer_error(futures_answer_error::no_error_key, "期货行情应答缺少\"error\"");
  const json& error = doc["error"];
  if (!error.is_null())
    throw futures_answer_error(futures_answer_error::reported, "期货行情服务报错: " + error.dump(),
                               error.dump());

  const json* result = doc.contains("result") ? &doc["result"] : nullptr;
  if (!result || !result->is_object() || !result->contains("data")) shape("\"result\".\"data\"");
  const json& data = (*result)["data"];
  if (!data.is_array() || data.empty() || !data[0].is_object()) shape("\"data\"的首个元素");
  const json& first = data[0];
  if (!first.contains("4")) shape("合约代码(\"4\")");
  if (!first.contains("table") || !first["table"].is_array()) shape("K线表(\"table\")");

  answer out;
  const json& code = first["4"];
  out.codes.push_back(code.is_string() ? code_value{code_value::text, code.get<std::string>()}
                                       : code_value{code_value::json, code.dump()});
  for (const json& record : first["table"]) {
    if (!record.is_object()) shape("K线记录(须为对象)");
    bar b{0, {}};
    for (const auto& [id, value] : record.items()) {
      if (id == "5") continue;
      const auto at = std::find(ids.begin(), ids.end(), id);
      if (at == ids.end()) {
        out.failure = "行情应答含未知字段编号: " + id;
        return out;
      }
      cell c;
      c.field = static_cast<std::size_t>(at - ids.begin());
      c.is_time = id == "1";
      if (id == "1")
        read_time(c, value, reading);
      else
        read_number(c, value);
      b.cells.push_back(std::move(c));
    }
    out.bars.push_back(std::move(b));
  }
  return out;
}

}  // namespace zx::live
