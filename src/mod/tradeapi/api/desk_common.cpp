/*
 * Turns rows of a desk reply into Python records and supplies the lookup, logging and error-text
 * helpers that the query modules share. A list of rows goes through records to record, which walks
 * a table of fields, reads each value by the field's conversion and wraps the finished dict with
 * name_dict. Conversions that depend on the account type go through the SIDE, PRICETYPE and MARKET
 * attributes of the object passed in, so a subclass can change them. Python failures leave as C++
 * exceptions, which lets a caller guard a whole query with one catch.
 */
#include "mod/tradeapi/api/desk_shared.hpp"

#include "common/name_table.hpp"

namespace zx::desk {

// Callers here use the result as a borrowed reference and do not release it.
PyObject* key(const char* literal) { return fields::named(literal); }

// The fallback stands in only for an absent key; in a plain dict a stored None is returned as
// None. Dict subclasses and other mappings are asked through their own get method, so an override
// is respected.
py::object get(py::handle mapping, const char* name, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    // Returns a borrowed reference, hence the borrow below. Null means either an absent key or a
    // failed lookup, and only PyErr_Occurred tells them apart.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key(name));
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return call_method(mapping, "get", py::handle(key(name)), fallback);
}

py::object optional_item(py::handle row, const char* name) {
  if (PyDict_CheckExact(row.ptr())) return get(row, name);
  PyObject* v = PyObject_GetItem(row.ptr(), key(name));
  if (v) return py::reinterpret_steal<py::object>(v);
  // Only a missing key is forgiven; another error from the row's own lookup is passed on. The
  // KeyError must be cleared before returning a value.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Equivalent to logger.<level>(message_key, extra=details), with the level name used as the method
// name.
void log_record(py::handle logger, const char* level, const char* message_key, py::handle details) {
  static PyObject* extra = PyTuple_Pack(1, PyUnicode_InternFromString("extra"));
  PyObject* argv[] = {logger.ptr(), py::str(message_key).release().ptr(), details.ptr()};
  // The count 2 covers the logger and the message; details follows them as the value of the
  // keyword named in extra.
  PyObject* r = PyObject_VectorcallMethod(key(level), argv, 2, extra);
  // The message string was released from its holder above, so this frees it, before the result is
  // examined.
  Py_DECREF(argv[1]);
  steal(r);
}

void log_record(const char* level, const char* message_key, py::handle details) {
  log_record(g("system_log"), level, message_key, details);
}

std::string trace_text(py::error_already_set& e) { return formatted_report(e); }

// Uses the bare class name without its module, as in "ValueError: bad price".
py::str kind_text(py::error_already_set& e) {
  return concat(str_of(py::type::of(e.value()).attr("__name__")), ": ", str_of(e.value()));
}

std::string kind_and_text(py::error_already_set& e) { return kind_text(e); }

// Calls Python's own round with 4 digits, so an int stays an int and a text raises TypeError.
py::object round4(py::handle x) {
  static PyObject* round = nullptr;  // kept for the life of the process
  static PyObject* four = nullptr;
  if (!round) {
    round = py::object(py::module_::import("builtins").attr("round")).release().ptr();
    four = PyLong_FromLong(4);
  }
  PyObject* argv[] = {x.ptr(), four};
  return steal(PyObject_Vectorcall(round, argv, 2, nullptr));
}

// Falls back when error is None and also when its message is empty, so the caller gets some text
// in both cases.
py::str reply_message(py::handle reply, const char* fallback) {
  py::object error = get(reply, "error");
  if (error.is_none()) return py::str(fallback);
  py::object message = get(error, "message");
  return truthy(message) ? str_of(message) : py::str(fallback);
}

py::str reply_id(py::handle reply) { return str_of(get(reply, "id")); }

py::str formatted_report(py::error_already_set& e) {
  return errors::format_exception(attr(g("traceback"), "format_exception"), e);
}

namespace {
py::object timestamp(py::handle text) {
  return steal(PyObject_CallOneArg(attr(g("pd"), "Timestamp").ptr(), text.ptr()));
}
}  // namespace

// With date_required the date is read by item, otherwise by optional_item, which accepts a missing
// key. In both modes an empty date leaves the time text to be parsed alone.
py::object stamp(py::handle row, const char* date_key, const char* time_key, bool date_required) {
  py::object date = date_required ? item(row, date_key) : optional_item(row, date_key);
  if (date.is_none() || !truthy(date)) return timestamp(str_of(item(row, time_key)));
  py::str day = str_of(date);
  return timestamp(concat(day, " ", str_of(item(row, time_key))));
}

// Asks the object's market table for the suffix: code 600000 with market SH gives "600000.SH".
// When no market is found the code is returned unchanged, without conversion to text.
py::object suffixed(py::handle obj, py::handle code) {
  py::object market = call_method(attr(obj, "MARKET"), "revert", code);
  if (market.is_none() || !truthy(market)) return py::reinterpret_borrow<py::object>(code);
  py::object text = steal(PyObject_Str(code.ptr()));
  text = steal(PyUnicode_Concat(text.ptr(), key(".")));
  return steal(PyUnicode_Concat(text.ptr(), steal(PyObject_Str(market.ptr())).ptr()));
}

// Output keys follow the order of the field table. An exception in one field abandons the record,
// and records then abandons the whole list.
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
        v = call_method(attr(self, "SIDE"), "revert", item(row, f.key));
        break;
      case how::price_type:
        v = call_method(attr(self, "PRICETYPE"), "revert", item(row, f.key));
        break;
      case how::stamp:
        v = stamp(row, f.key, f.key2, /*date_required=*/true);
        break;
      case how::stamp_no_date:
        v = stamp(row, f.key, f.key2, /*date_required=*/false);
        break;
      // Differs from stamp in what counts as no date: here it is an absent key or an empty text,
      // judged after conversion, while stamp tests the raw value.
      case how::stamp_as_text: {
        py::str date = str_of(get(row, f.key, py::str("")));
        py::str time = str_of(item(row, f.key2));
        v = timestamp(PyUnicode_GET_LENGTH(date.ptr()) ? concat(date, " ", time) : time);
        break;
      }
      case how::upper:
        v = call_method(item(row, f.key), "upper");
        break;
    }
    put(out, f.name, v);
  }
  return name_dict(out);
}

// The caller supplies what varies between brokers' replies. time_key is used only by the three
// stamp conversions, so stamp_how must be one of them for it to have effect.
py::object broker_order(py::handle obj, py::handle row, const char* price_type_key, how stamp_how,
                        const char* time_key) {
  return record(obj, row,
                {{"symbol", "SecurityID", how::symbol},
                 {"name", "SecurityName"},
                 {"secondary_order_id", "OrderID"},
                 {"amount", "OrderQty"},
                 {"side", "Side", how::side},
                 {"price", "OrderPrice"},
                 {"price_type", price_type_key},
                 {"datetime", "OrderDate", stamp_how, time_key},
                 {"status", "OrderStatusMsg", how::optional},
                 {"trade_amount", "TradeVolume"},
                 {"trade_price", "AvgPx"}});
}

py::list records(py::handle obj, py::handle rows, std::initializer_list<field> fields) {
  py::list out;
  for (py::handle row : rows) out.append(record(obj, row, fields));
  return out;
}

}  // namespace zx::desk
