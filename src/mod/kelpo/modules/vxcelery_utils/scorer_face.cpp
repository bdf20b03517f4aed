/*
 * Carries the traffic between the measure bodies and Python objects: method calls by name, result
 * pairs, memo access, and the reading of Python sequences into C++ doubles. Python failures travel
 * as py::error_already_set, and kernel exceptions are turned into that same form, so a guarded
 * body has one kind of error to report. Readings of value lists and number series are looked up in
 * the pass store first; a fresh one is filed there, so later measures asking for the same object
 * skip the conversion.
 */
#include "mod/kelpo/modules/vxcelery_utils/scorer_face.hpp"

#include "common/errors.hpp"
#include "common/modglobal.hpp"
#include "common/pyvalue.hpp"
#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_pass.hpp"

namespace zx::scorer {

bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {
// Gives a new reference, or null for no keywords, which the vectorcall protocol takes as "none".
// Each name is increfed because PyTuple_SET_ITEM steals a reference and the caller keeps its own.
PyObject* kwnames_of(std::initializer_list<std::pair<PyObject*, py::handle>> kwargs) {
  if (kwargs.size() == 0) return nullptr;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(kwargs.size()));
  Py_ssize_t i = 0;
  for (const auto& [k, v] : kwargs) {
    Py_INCREF(k);
    PyTuple_SET_ITEM(t, i++, k);
  }
  return t;
}
}  // namespace

py::object call_kw(py::handle self, PyObject* name, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<PyObject*, py::handle>> kwargs) {
  // Borrowed pointers laid out as vectorcall wants them: self, positional arguments, then keyword
  // values in the order of the names tuple. Self, arguments and keyword values together must fit
  // in the 16 slots.
  PyObject* argv[16];
  std::size_t n = 0;
  argv[n++] = self.ptr();
  for (py::handle a : args) argv[n++] = a.ptr();
  // The count includes self: one argument and one keyword give npos 2, with the keyword's value in
  // argv[2].
  const std::size_t npos = n;
  for (const auto& kv : kwargs) argv[n++] = kv.second.ptr();
  py::object kwnames = py::reinterpret_steal<py::object>(kwnames_of(kwargs));
  return steal(PyObject_VectorcallMethod(name, argv, npos, kwnames ? kwnames.ptr() : nullptr));
}

py::object call(py::handle self, PyObject* name, std::initializer_list<py::handle> args) {
  return call_kw(self, name, args, {});
}

py::object call_md(py::handle self, PyObject* name, std::initializer_list<py::handle> args, py::handle md) {
  // Built on the first call and kept for the life of the process, since the keyword name is the
  // same each time.
  static PyObject* kwnames = [] {
    PyObject* t = PyTuple_New(1);
    PyTuple_SET_ITEM(t, 0, PyUnicode_InternFromString("measure_dict"));
    return t;
  }();
  PyObject* argv[16];
  std::size_t n = 0;
  argv[n++] = self.ptr();
  for (py::handle a : args) argv[n++] = a.ptr();
  const std::size_t npos = n;
  argv[n++] = md.ptr();
  return steal(PyObject_VectorcallMethod(name, argv, npos, kwnames));
}

void warn(py::handle self, const std::string& text) { warn(self, py::str(text)); }

void warn(py::handle self, py::handle text) {
  // Read from the object at each warning, so a logger set on the instance later is the one used.
  py::object logger = get(self, ZX_NAME("logger"));
  steal(PyObject_CallMethodOneArg(logger.ptr(), ZX_NAME("warn"), text.ptr()));
}

py::object pair(bool flag, py::handle value) {
  return py::reinterpret_steal<py::object>(PyTuple_Pack(2, flag ? Py_True : Py_False, value.ptr()));
}

std::pair<py::object, py::object> unpack2(py::handle item) {
  PyObject* o = item.ptr();
  // Only exact tuples and lists are read in place; a subclass may define its own iteration, so it
  // takes the iterator path, as do pairs of the wrong length, which get their error there.
  if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, 1))};
  if (PyList_CheckExact(o) && PyList_GET_SIZE(o) == 2)
    return {py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, 0)),
            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, 1))};
  PyObject* it = PyObject_GetIter(o);
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      // PyIter_Next returns null both at the end and on failure; only a pending error tells them
      // apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    got[i] = py::reinterpret_steal<py::object>(v);
  }
  // A third item has to be asked for to notice an overlong one; an endless iterator is thus left
  // after three steps.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {got[0], got[1]};
}

std::pair<bool, py::object> unpack_result(py::handle r) {
  auto [flag, value] = unpack2(r);
  return {truth(flag), value};
}

py::str trace_text(py::error_already_set& e) {
  return errors::format_exception(module_global(ZX_NAME("traceback")).attr("format_exception"), e);
}

// Must be called inside a catch handler, since the bare throw needs an exception in flight. Python
// errors pass through untouched. The std::exception branch has to stay last: pybind11's builtin
// exceptions derive from it and would otherwise lose their own Python type and become
// RuntimeError.
void rethrow_as_python() {
  try {
    throw;
  } catch (py::error_already_set&) {
    throw;
  } catch (measures::zero_division& x) {
    PyErr_SetString(PyExc_ZeroDivisionError, x.what());
  } catch (measures::power_overflow& x) {
    PyErr_SetString(PyExc_OverflowError, x.what());
  } catch (measures::empty_series& x) {
    PyErr_SetString(x.index ? PyExc_IndexError : PyExc_ValueError, x.what());
  } catch (measures::length_mismatch& x) {
    PyErr_SetString(PyExc_ValueError, x.what());
  } catch (py::builtin_exception& x) {
    x.set_error();
  } catch (std::exception& x) {
    PyErr_SetString(PyExc_RuntimeError, x.what());
  }
  // Picks up the error that the branch above has just set.
  throw py::error_already_set();
}

py::object failure_of(py::error_already_set& e, bool none_payload) {
  // Leaves early so that no trace is formatted when the caller wants only None.
  if (none_payload) return fail_none();
  return pair(false, trace_text(e));
}

// A None memo counts as holding nothing. memo_get has no such check, so it is called only after
// this has answered true.
bool memo_has(py::handle md, PyObject* key) {
  if (md.is_none()) return false;
  const int r = PySequence_Contains(md.ptr(), key);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object memo_get(py::handle md, PyObject* key) { return steal(PyObject_GetItem(md.ptr(), key)); }

void memo_put(py::handle md, PyObject* key, py::handle value) {
  if (md.is_none()) return;
  if (PyObject_SetItem(md.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object store_ok(py::handle md, PyObject* key, py::handle value) {
  memo_put(md, key, value);
  return ok(value);
}

double as_double(py::handle o) {
  if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  const double v = PyFloat_AsDouble(o.ptr());
  // -1.0 is also a valid value, so it means failure only together with a pending error.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::string_view utf8(py::handle s, std::vector<py::object>& keep) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "dates must be str, not %s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  return pyvalue::ordered_utf8(s, keep);
}

std::size_t length(py::handle o) {
  const Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

namespace {
// The three vectors are filled in step, so index i means the same pair in each. Values that are
// not exact floats, such as ints, go through unpack2 and as_double.
pairs read_afresh(py::handle list) {
  pairs out;
  py::object seq =
      steal(PySequence_Fast(list.ptr(), "a value list must be a sequence of (date, value) pairs"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  out.items.reserve(n);
  out.dates.reserve(n);
  out.values.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2 && PyFloat_CheckExact(PyTuple_GET_ITEM(o, 1))) {
      // the common (date, float) pair, read in place
      out.items.push_back(py::reinterpret_borrow<py::object>(o));
      out.values.push_back(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(o, 1)));
      out.dates.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, 0)));
      continue;
    }
    auto [d, v] = unpack2(o);
    out.items.push_back(py::reinterpret_borrow<py::object>(o));
    out.values.push_back(as_double(v));
    out.dates.push_back(std::move(d));
  }
  return out;
}
}  // namespace

// The reading is filed only once it is complete; a list that fails to convert throws first and
// leaves nothing kept. Callers share one const object.
std::shared_ptr<const pairs> read_pairs(py::handle list) {
  if (auto kept = pass::find(list.ptr())) return kept;
  auto read = std::make_shared<const pairs>(read_afresh(list));
  pass::keep(list.ptr(), read);
  return read;
}

namespace {
// float() of what `number` takes from each item of a sequence.
template <typename F>
std::vector<double> read_doubles(py::handle s, const char* not_a_sequence, F number) {
  py::object seq = steal(PySequence_Fast(s.ptr(), not_a_sequence));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<double> out;
  out.reserve(n);
  // What `number` returns may be a new object; as a temporary it lives until as_double has taken
  // its value.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(as_double(number(items[i])));
  return out;
}
}  // namespace

std::vector<double> second_members(py::handle list) {
  if (auto kept = pass::find(list.ptr())) return kept->values;
  if (PyList_CheckExact(list.ptr())) {
    // (date, change) tuples, as load files them: read as pairs, and kept.
    bool tuples = true;
    // Stops at the first item that is not an exact 2-tuple, which sends the whole list to the
    // general way. There only index 1 is read, so a three-member item passes, where read_pairs
    // would raise. An empty list counts as tuples and gives an empty result.
    for (Py_ssize_t i = 0; tuples && i < PyList_GET_SIZE(list.ptr()); ++i) {
      PyObject* item = PyList_GET_ITEM(list.ptr(), i);
      tuples = PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2;
    }
    if (tuples) return read_pairs(list)->values;
  }
  return read_doubles(list, "market_ratio_list must be a sequence of pairs",
                      [](PyObject* pair) { return steal(PySequence_GetItem(pair, 1)); });
}

std::vector<double> doubles(py::handle s) {
  // Returns a copy, so the caller may change its vector without touching the kept one.
  if (const auto* kept = pass::find_numbers(s.ptr())) return *kept;
  std::vector<double> out =
      read_doubles(s, "a series must be a sequence of numbers", [](PyObject* x) { return py::handle(x); });
  pass::keep_numbers(s.ptr(), out);
  return out;
}

py::list float_list(const std::vector<double>& v) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!l) throw py::error_already_set();
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      // Slots not yet filled are null, which the list's deallocation allows for, so dropping the
      // half-built list also frees the floats already in it.
      Py_DECREF(l);
      throw py::error_already_set();
    }
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
  }
  return py::reinterpret_steal<py::list>(l);
}

// For a sequence with a length, a negative index has the length added: -1 on five items reads item
// 4. On an empty list it raises IndexError.
py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

py::object member(py::handle seq, Py_ssize_t i, int which) {
  auto p = unpack2(item(seq, i));
  return which == 0 ? p.first : p.second;
}

std::pair<bool, double> ask(py::handle self, PyObject* name, py::handle vl, py::handle md) {
  auto [flag, value] = unpack_result(md.is_none() ? call(self, name, {vl}) : call_md(self, name, {vl}, md));
  // On failure the payload may be a trace text or None, so it is not converted; 0.0 only fills the
  // slot and the flag must be checked first.
  return {flag, flag ? as_double(value) : 0.0};
}

std::pair<bool, double> days_of(py::handle self, py::handle list) {
  auto [flag, d] =
      unpack_result(call(self, ZX_NAME("countCalendarDays"), {member(list, 0, 0), member(list, -1, 0)}));
  return {flag, flag ? as_double(d) : 0.0};
}

}  // namespace zx::scorer
