#include "mod/kelpo/modules/vxcelery_utils/scorer_face.hpp"

#include <deque>

#include "common/modattr.hpp"
#include "core/measures/kernels.hpp"

namespace zx::scorer {

namespace {

struct spec {
  std::string qualname;
  std::vector<PyObject*> names;        // interned, self first
  std::vector<PyObject*> defaults;     // owned; null where required
  body fn;
  PyMethodDef def;
};

std::deque<spec>& specs() {
  static std::deque<spec> all;
  return all;
}

int find_name(const spec& s, PyObject* key) {
  for (std::size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < s.names.size(); ++i) {
    int eq = PyObject_RichCompareBool(s.names[i], key, Py_EQ);
    if (eq < 0) PyErr_Clear();
    if (eq == 1) return static_cast<int>(i);
  }
  return -1;
}

// Python's own wording for a bad call.
PyObject* trampoline(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* s = static_cast<spec*>(PyCapsule_GetPointer(capsule, nullptr));
  const Py_ssize_t n = static_cast<Py_ssize_t>(s->names.size());
  PyObject* slots[24] = {};
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", s->qualname.c_str(),
                 n, nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const int at = find_name(*s, key);
    if (at < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s->qualname.c_str(), key);
      return nullptr;
    }
    if (slots[at]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", s->qualname.c_str(), key);
      return nullptr;
    }
    slots[at] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (slots[i]) continue;
    if (!s->defaults[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%U'", s->qualname.c_str(),
                   s->names[i]);
      return nullptr;
    }
    slots[i] = s->defaults[i];
  }
  try {
    return s->fn(slots[0], slots + 1).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace

py::object method(const char* cls, const char* module, const char* name,
                  std::initializer_list<namedfn::param> params, body fn, const char* doc) {
  spec& s = specs().emplace_back();
  s.qualname = std::string(cls) + "." + name;
  s.fn = fn;
  std::vector<namedfn::param> all{{"self"}};
  all.insert(all.end(), params.begin(), params.end());
  for (const auto& p : all) {
    s.names.push_back(PyUnicode_InternFromString(p.name));
    s.defaults.push_back(p.default_value ? p.default_value.inc_ref().ptr() : nullptr);
  }
  s.def = PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                      METH_FASTCALL | METH_KEYWORDS, nullptr};
  py::object capsule = steal(PyCapsule_New(&s, nullptr, nullptr));
  py::object c = steal(PyCFunction_NewEx(&s.def, capsule.ptr(), nullptr));
  py::object sig = py::module_::import("inspect").attr("Signature")();
  {
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list list;
    for (const auto& p : all) {
      py::dict kw;
      if (p.default_value) kw["default"] = p.default_value;
      list.append(Parameter(py::str(p.name), Parameter.attr("POSITIONAL_OR_KEYWORD"), **kw));
    }
    sig = inspect.attr("Signature")(list);
  }
  return namedfn::make(c, name, module, doc ? py::object(py::str(doc)) : py::object(py::none()), sig,
                       s.qualname);
}

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {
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
  PyObject* argv[16];
  std::size_t n = 0;
  argv[n++] = self.ptr();
  for (py::handle a : args) argv[n++] = a.ptr();
  const std::size_t npos = n;
  for (const auto& kv : kwargs) argv[n++] = kv.second.ptr();
  py::object kwnames = py::reinterpret_steal<py::object>(kwnames_of(kwargs));
  return steal(PyObject_VectorcallMethod(name, argv, npos, kwnames ? kwnames.ptr() : nullptr));
}

py::object call(py::handle self, PyObject* name, std::initializer_list<py::handle> args) {
  return call_kw(self, name, args, {});
}

py::object call_md(py::handle self, PyObject* name, std::initializer_list<py::handle> args, py::handle md) {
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

py::object get(py::handle self, PyObject* name) { return steal(PyObject_GetAttr(self.ptr(), name)); }

void set(py::handle self, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

void warn(py::handle self, const std::string& text) {
  py::object logger = get(self, SC_NAME("logger"));
  py::str t(text);
  steal(PyObject_CallMethodOneArg(logger.ptr(), SC_NAME("warn"), t.ptr()));
}

py::object pair(bool flag, py::handle value) {
  return py::reinterpret_steal<py::object>(PyTuple_Pack(2, flag ? Py_True : Py_False, value.ptr()));
}

std::pair<py::object, py::object> unpack2(py::handle item) {
  PyObject* o = item.ptr();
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
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    got[i] = py::reinterpret_steal<py::object>(v);
  }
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

std::string trace_text(py::error_already_set& e) {
  py::object fmt = modattr::get("traceback").attr("format_exception");
  py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
  py::object lines = fmt(e.type(), e.value(), tb);
  return py::str("").attr("join")(lines).cast<std::string>();
}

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
  throw py::error_already_set();
}

py::object guarded(const std::function<py::object()>& f, bool none_payload) {
  try {
    try {
      return f();
    } catch (...) {
      rethrow_as_python();
    }
  } catch (py::error_already_set& e) {
    if (none_payload) return fail_none();
    const std::string text = trace_text(e);
    return pair(false, py::str(text));
  }
}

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
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::size_t length(py::handle o) {
  const Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

pairs read_pairs(py::handle list) {
  pairs out;
  py::object seq = steal(PySequence_Fast(list.ptr(), "a value list must be a sequence of (date, value) pairs"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  out.items.reserve(n);
  out.dates.reserve(n);
  out.values.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto [d, v] = unpack2(items[i]);
    out.items.push_back(py::reinterpret_borrow<py::object>(items[i]));
    out.values.push_back(as_double(v));
    out.dates.push_back(std::move(d));
  }
  return out;
}

std::vector<double> second_members(py::handle list) {
  py::object seq = steal(PySequence_Fast(list.ptr(), "market_ratio_list must be a sequence of pairs"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<double> out;
  out.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(as_double(steal(PySequence_GetItem(items[i], 1))));
  return out;
}

std::vector<double> doubles(py::handle s) {
  py::object seq = steal(PySequence_Fast(s.ptr(), "a series must be a sequence of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<double> out;
  out.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(as_double(items[i]));
  return out;
}

py::list float_list(const std::vector<double>& v) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!l) throw py::error_already_set();
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(l);
      throw py::error_already_set();
    }
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
  }
  return py::reinterpret_steal<py::list>(l);
}

py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

py::object member(py::handle seq, Py_ssize_t i, int which) {
  auto p = unpack2(item(seq, i));
  return which == 0 ? p.first : p.second;
}

std::pair<bool, double> ask(py::handle self, PyObject* name, py::handle vl, py::handle md) {
  auto [flag, value] = unpack_result(md.is_none() ? call(self, name, {vl}) : call_md(self, name, {vl}, md));
  return {flag, flag ? as_double(value) : 0.0};
}

std::pair<bool, double> days_of(py::handle self, py::handle list) {
  auto [flag, d] = unpack_result(call(self, SC_NAME("countCalendarDays"), {member(list, 0, 0), member(list, -1, 0)}));
  return {flag, flag ? as_double(d) : 0.0};
}

}  // namespace zx::scorer
