// What every member of the measure class shares: calls through the object,
// result pairs, the trace text of a caught error, memo look-ups and the
// reading of (date, value) lists.  Names are interned with ZX_NAME; the
// methods themselves are fastfn callables (HoldingScorer.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/pyvalue.hpp"

namespace zx::scorer {

namespace py = pybind11;

// A member body: self, then one slot per parameter (defaults filled in).
using body = py::object (*)(py::handle self, PyObject* const* args);

using fields::steal;
// A global of this module, one probe of its dict (a monkeypatch takes effect).
inline py::object module_global(PyObject* name) {
  return py::reinterpret_borrow<py::object>(modattr::global_ref(name));
}
bool truth(py::handle o);

// self.<name>(positional..., measure_dict=md) and other calls through the
// object, so a subclass's version is the one run.
py::object call(py::handle self, PyObject* name, std::initializer_list<py::handle> args);
py::object call_md(py::handle self, PyObject* name, std::initializer_list<py::handle> args, py::handle md);
py::object call_kw(py::handle self, PyObject* name, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<PyObject*, py::handle>> kwargs);
inline py::object get(py::handle self, PyObject* name) { return fields::read(self, name); }
inline void set(py::handle self, PyObject* name, py::handle value) { fields::write(self, name, value); }
void warn(py::handle self, const std::string& text);
// The same with a str made of outside texts, which may hold what UTF-8
// cannot (a lone surrogate), as a Python str may.
void warn(py::handle self, py::handle text);
// str(o), the form in which outside values enter messages.
inline py::str text(py::handle o) { return pyvalue::str_of(o); }

// Result pairs.
py::object pair(bool flag, py::handle value);
inline py::object ok(py::handle value) { return pair(true, value); }
inline py::object fail(const char* text) { return pair(false, py::str(text)); }
inline py::object fail_none() { return pair(false, py::none()); }
// flag, value = r
std::pair<bool, py::object> unpack_result(py::handle r);
// a, b = item (Python's unpacking errors for anything else).
std::pair<py::object, py::object> unpack2(py::handle item);

// The trace text of the caught error (kind, message, calls).
py::str trace_text(py::error_already_set& e);

// Turns a kernel's C++ exception into the pending Python error.
[[noreturn]] void rethrow_as_python();
// The failure pair of the caught error: (False, trace text) or (False, None).
py::object failure_of(py::error_already_set& e, bool none_payload);

// Runs f; any error, Python's or a measure kernel's, becomes (False, trace
// text) or, with `none_payload`, (False, None).
template <class F>
py::object guarded(F&& f, bool none_payload = false) {
  try {
    try {
      return f();
    } catch (...) {
      rethrow_as_python();
    }
  } catch (py::error_already_set& e) {
    return failure_of(e, none_payload);
  }
}

// Memo protocol: md may be None.
bool memo_has(py::handle md, PyObject* key);
py::object memo_get(py::handle md, PyObject* key);
void memo_put(py::handle md, PyObject* key, py::handle value);
// (True, value) after storing it under key when md is given.
py::object store_ok(py::handle md, PyObject* key, py::handle value);

// A (date, value) list read once: dates borrowed from the kept pairs, values
// as doubles (float() of each value).
struct pairs {
  std::vector<py::object> items;  // the pairs themselves
  std::vector<py::object> dates;
  std::vector<double> values;
  std::size_t size() const { return dates.size(); }
};
// Read once per batch (see scorer_pass.hpp): the reading is shared.
std::shared_ptr<const pairs> read_pairs(py::handle list);
std::size_t length(py::handle o);
// The second member of each pair of a list (market_ratio_list), as doubles.
std::vector<double> second_members(py::handle list);
// Each element of a sequence as a double (a memoised series).
std::vector<double> doubles(py::handle seq);
double as_double(py::handle o);
// The bytes of a date text for comparing and hashing (TypeError for anything
// but a str; a lone surrogate compares as Python compares it, its bytes
// held in `keep`).
std::string_view utf8(py::handle s, std::vector<py::object>& keep);
py::list float_list(const std::vector<double>& v);

// seq[i]; the date (which 0) or value (which 1) of pair i (i may be -1).
py::object item(py::handle seq, Py_ssize_t i);
py::object member(py::handle seq, Py_ssize_t i, int which);
// A dependency asked through the object, with md handed on (None: asked
// with the value list alone): its flag and, on success, its value as a double.
std::pair<bool, double> ask(py::handle self, PyObject* name, py::handle vl, py::handle md);
// countCalendarDays of the list's first and last dates.
std::pair<bool, double> days_of(py::handle self, py::handle list);

}  // namespace zx::scorer
