#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

py::object optional_item(py::handle row, const char* key) {
  try {
    return row[py::str(key)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    return py::none();
  }
}

std::string reply_message(py::handle reply, const char* fallback) {
  py::object error = get(reply, "error");
  if (error.is_none()) return fallback;
  py::object message = get(error, "message");
  return truthy(message) ? text_of(message) : std::string(fallback);
}

std::string reply_id(py::handle reply) { return text_of(get(reply, "id")); }

py::object stamp(py::handle row, const char* date_key, const char* time_key, bool date_required) {
  py::object date = date_required ? item(row, date_key) : optional_item(row, date_key);
  std::string text;
  if (!date.is_none() && truthy(date)) text = text_of(date) + " ";
  text += text_of(item(row, time_key));
  return g("pd").attr("Timestamp")(py::str(text));
}

py::object suffixed(py::handle obj, py::handle code) {
  py::object market = obj.attr("MARKET").attr("revert")(code);
  if (market.is_none() || !truthy(market)) return py::reinterpret_borrow<py::object>(code);
  return py::str(text_of(code) + "." + text_of(market));
}

py::object record(py::handle self, py::handle row, std::initializer_list<field> fields) {
  py::dict out;
  for (const field& f : fields) {
    py::object v;
    switch (f.conv) {
      case how::as_is:
        v = item(row, f.key);
        break;
      case how::optional:
        v = optional_item(row, f.key);
        break;
      case how::symbol:
        v = suffixed(self, item(row, f.key));
        break;
      case how::side:
        v = self.attr("SIDE").attr("revert")(item(row, f.key));
        break;
      case how::price_type:
        v = self.attr("PRICETYPE").attr("revert")(item(row, f.key));
        break;
      case how::stamp:
        v = stamp(row, f.key, f.key2, /*date_required=*/true);
        break;
      case how::stamp_no_date:
        v = stamp(row, f.key, f.key2, /*date_required=*/false);
        break;
      case how::stamp_as_text: {
        std::string text = text_of(get(row, f.key, py::str("")));
        if (!text.empty()) text += " ";
        text += text_of(item(row, f.key2));
        v = g("pd").attr("Timestamp")(py::str(text));
        break;
      }
    }
    out[py::str(f.name)] = v;
  }
  return g("NameDict")(out);
}

}  // namespace zx::desk
