// What the files of zantrix.mod.tradeapi.api.dealing_desk share: the module's
// globals, Python truth and text, reply reading, and the definitions each
// file adds to the module.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"

namespace zx::desk {

namespace py = pybind11;

inline constexpr const char* kModule = "zantrix.mod.tradeapi.api.dealing_desk";

// An interned str for a name (fields::named).
PyObject* key(const char* literal);

inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A global of the module, looked up at each use (a monkeypatch takes effect):
// one probe of the module's dict.
inline py::object g(const char* name) {
  PyObject* v = modattr::global(key(name));
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

inline py::object attr(py::handle obj, const char* name) {
  return steal(PyObject_GetAttr(obj.ptr(), key(name)));
}

// obj.name(args...), through vectorcall.
template <typename... A>
py::object call_method(py::handle obj, const char* name, A... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(key(name), argv, sizeof...(A) + 1, nullptr));
}

inline bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

inline bool equal(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline std::string text_of(py::handle v) { return py::str(v); }

// str(v), kept a str.  Texts stay str objects from the outside value to the
// message: a reply's text may hold what UTF-8 cannot (a lone surrogate from a
// JSON escape), and Python would carry it along.
using pyvalue::concat;
using pyvalue::str_of;

// mapping.get(key, fallback), as Python code would call it (a plain dict is
// read directly: same result, no method call).
py::object get(py::handle mapping, const char* name, py::handle fallback = py::none());

// row[key]: a missing required key fails with the mapping's own KeyError.
inline py::object item(py::handle row, const char* name) {
  return steal(PyObject_GetItem(row.ptr(), key(name)));
}

// row[key], or None where the row lacks it.
py::object optional_item(py::handle row, const char* key);

// out[name] = value for a new dict being filled.
inline void put(py::handle out, const char* name, py::handle value) {
  if (PyDict_SetItem(out.ptr(), key(name), value.ptr()) < 0) throw py::error_already_set();
}

// The reply's error text: "error" -> "message" when non-empty, else `fallback`.
// An absent or null "error" counts as an empty mapping.
py::str reply_message(py::handle reply, const char* fallback);

// str(reply.get("id")): "None" when the reply has none.
py::str reply_id(py::handle reply);

[[noreturn]] inline void trade_error(py::handle text) { errors::raise_instance(g("TradeException")(text)); }

// The text of the caught error as traceback.format_exception writes it (an
// error raised in C++ has no traceback: None, as Python's `with` passes).
py::str formatted_report(py::error_already_set& e);

// system_log.<level>(key, extra=details), the module's logger looked up now.
void log_record(const char* level, const char* message_key, py::handle details);
// logger.<level>(key, extra=details) on a logger the caller looked up.
void log_record(py::handle logger, const char* level, const char* message_key, py::handle details);

// The caught error's printed trace (traceback.format_exception through the
// module's `traceback`), several lines ending with its kind and text.
std::string trace_text(py::error_already_set& e);
// "KeyError: 'commission'": the caught error's kind and text, on one line.
std::string kind_and_text(py::error_already_set& e);
// The same, kept a str.
py::str kind_text(py::error_already_set& e);

// Arguments of a fastfn body as pybind11 handles.
inline py::object arg(PyObject* const* a, int i) { return py::reinterpret_borrow<py::object>(a[i]); }

// NameDict(mapping), the module's record type.
inline py::object name_dict(py::handle mapping) {
  return steal(PyObject_CallOneArg(g("NameDict").ptr(), mapping.ptr()));
}

// builtins.round(x, 4).
py::object round4(py::handle x);

// "<date> <time>" read by pandas Timestamp; no blank without a date.
py::object stamp(py::handle row, const char* date_key, const char* time_key, bool date_required);

// The code with its exchange suffix from obj.MARKET.revert, or bare.
py::object suffixed(py::handle obj, py::handle code);

// --- records: one NameDict per row, built from a field table ---------------

enum class how {
  as_is,          // row[key], unchanged
  optional,       // row.get(key): None where the row lacks it
  symbol,         // the code with its exchange suffix (suffixed)
  side,           // obj.SIDE.revert(row[key])
  price_type,     // obj.PRICETYPE.revert(row[key])
  stamp,          // date (required) and time (key2) read as one Timestamp
  stamp_no_date,  // the same, the date optional (absent or null: none)
  stamp_as_text,  // the same, the date's text form ("" where absent)
  upper,          // row[key].upper()
};

struct field {
  const char* name;
  const char* key;
  how conv = how::as_is;
  const char* key2 = nullptr;  // the time part of a stamp
};

py::object record(py::handle obj, py::handle row, std::initializer_list<field> fields);

// One record per row, in row order.
py::list records(py::handle obj, py::handle rows, std::initializer_list<field> fields);

// The record of one broker order, as the order query and the order pushes
// both write it: they differ only in the price type's field and the time's.
py::object broker_order(py::handle obj, py::handle row, const char* price_type_key, how stamp_how,
                        const char* time_key);

// Definitions, in module order.
void define_vocabularies(py::module_& m);
void define_trader_rpc(py::module_& m);
void define_rate_limit(py::module_& m);
void define_trade_api(py::module_& m);

// Members of TradeAPI by concern, put in the class's definition order:
// portfolio, positions, get_tradelogs, secondary_orders, _trans_inst,
// get_orders; then _trans_order, register_push.
void add_queries(pyclass::class_builder& cls);
void add_pushes(pyclass::class_builder& cls);

}  // namespace zx::desk
