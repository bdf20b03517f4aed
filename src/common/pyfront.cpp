/*
 * Swaps pybind11 functions for fastfn callables that reach the same C++ body through its function
 * record. finish() walks a module's namespace and the classes it owns, and front() reads a
 * function's record once into a state held by a capsule. That capsule comes back to call() as its
 * data; call() binds the arguments, builds pybind11's function_call by hand and runs the body.
 * When the body's casters refuse the values, fail_types() words the TypeError from the same state.
 * The state holds the original function, since the record lives only as long as that function
 * does.
 */
#include "common/pyfront.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace zx::pyfront {

namespace {

using py::detail::function_record;

// A capsule keeps this pointer and not a copy, so the text has to be static. PyCapsule_GetPointer
// fails on another name, so making, reading and destroying the state all use this one.
constexpr const char* kCapsule = "zx.pyfront.state";

// What one front needs at each call, made once.
struct state {
  py::object fn;  // the pybind11 function: it owns the record
  const function_record* rec = nullptr;
  std::unique_ptr<fastarg::params> params;
  std::size_t npos = 0;   // parameters before *args
  std::size_t named = 0;  // parameters other than *args and **kwargs
  bool has_args = false;
  bool has_kwargs = false;
  std::vector<std::string> names;  // of the named parameters, in order
  std::vector<std::string> types;  // their C++ side's Python type ("object", "int", ...)
  // Whether None may reach the C++ side; where it may not, call() refuses it before the body runs.
  std::vector<bool> none_ok;
  std::vector<bool> convert;
};

const function_record* record_of(py::handle fn) noexcept {
  if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(fn.ptr());
  if (!self || !PyCapsule_CheckExact(self)) return nullptr;
  const char* name = PyCapsule_GetName(self);
  // Compared by address, not by text: only pybind11's own name pointer shows that the capsule
  // holds a function_record of the layout cast to below.
  if (name != py::detail::get_function_record_capsule_name()) return nullptr;
  return static_cast<const function_record*>(PyCapsule_GetPointer(self, name));
}

// The parameter texts of a pybind11 signature, "(a: int, b: object = 'A') -> x":
// {"a: int", "b: object = 'A'"}, split at top-level commas.
std::vector<std::string> parameter_texts(const char* sig) {
  std::vector<std::string> out;
  // An empty result is allowed: front() then gives the parameters the type "object".
  if (!sig || *sig != '(') return out;
  // Brackets open inside the current parameter; the outer '(' is skipped and not counted. In "(a:
  // dict[str, int], b: int)" the first comma is met at depth 1 and kept, the second at depth 0 and
  // splits.
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (const char* p = sig + 1; *p; ++p) {
    const char c = *p;
    // Commas and brackets inside a quoted default are plain text, so "b: str = ',)'" stays one
    // parameter.
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
      --depth;
    } else if (c == ')' || (c == ',' && depth == 0)) {
      std::size_t b = cur.find_first_not_of(' ');
      // Drops the space after a comma. For "()" nothing was gathered, so nothing is pushed.
      if (b != std::string::npos) out.push_back(cur.substr(b));
      cur.clear();
      if (c == ')') break;
      continue;
    }
    cur += c;
  }
  return out;
}

// "b: object = 'A'" -> "object"
std::string type_of(const std::string& text) {
  std::size_t colon = text.find(": ");
  if (colon == std::string::npos) return "object";
  std::string t = text.substr(colon + 2);
  std::size_t eq = t.find(" = ");
  if (eq != std::string::npos) t.resize(eq);
  return t;
}

const char* short_type_name(PyObject* v) {
  const char* n = Py_TYPE(v)->tp_name;
  const char* dot = std::strrchr(n, '.');
  return dot ? dot + 1 : n;
}

// Whether v is plainly of a kind the C++ side cannot take, for the types
// whose acceptance is known; -1 where it is not known.
int refuses(const std::string& type, PyObject* v) {
  // 1 means surely refused, 0 not to blame, -1 unknown.
  if (type == "object") return 0;
  if (type == "int") return !(PyLong_Check(v) || (PyIndex_Check(v) && !PyFloat_Check(v)));
  if (type == "float")
    return !(PyFloat_Check(v) || PyLong_Check(v) ||
             (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float));
  if (type == "str") return !(PyUnicode_Check(v) || PyBytes_Check(v));
  if (type == "bytes") return !PyBytes_Check(v);
  // A bool parameter is never named as the culprit; if no other is, fail_types() ends in its
  // general message.
  if (type == "bool") return 0;
  if (type == "tuple") return !PyTuple_Check(v);
  if (type == "list") return !PyList_Check(v);
  if (type == "dict") return !PyDict_Check(v);
  return -1;
}

// The TypeError for arguments the C++ side would not convert, in the words
// CPython's own functions use for the same mistake.
void fail_types(const state& s, PyObject* const* slots) {
  const std::string& q = s.params->qualname();
  // The value s.named stands for "none found". A sure refusal wins over an earlier unknown one:
  // with types Foo and int, and a str given for the int, the loop notes index 0 as unknown but
  // reports index 1.
  std::size_t unknown = s.named;
  for (std::size_t i = 0; i < s.named; ++i) {
    const int r = refuses(s.types[i], slots[i]);
    if (r > 0) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", q.c_str(), s.names[i].c_str(),
                   s.types[i].c_str(), short_type_name(slots[i]));
      return;
    }
    if (r < 0 && unknown == s.named) unknown = i;
  }
  if (unknown < s.named) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", q.c_str(), s.names[unknown].c_str(),
                 s.types[unknown].c_str(), short_type_name(slots[unknown]));
    return;
  }
  // Reached when each value is of a fitting kind but still would not convert, as an int too large
  // for the C++ type.
  PyErr_Format(PyExc_TypeError, "%s() got arguments of types it cannot take", q.c_str());
}

// Arguments come in the vectorcall layout: the positional values, then one value per name in
// kwnames. The result is a new reference, or null with a Python error set.
PyObject* call(PyObject* data, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const state& s = *static_cast<const state*>(PyCapsule_GetPointer(data, kCapsule));
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  PyObject* slots[fastarg::params::max_params];

  // *args: the positional arguments past the named ones go into a tuple;
  // the rest is bound as for a function without it.
  py::object extra_args;
  // Borrowed pointers; argv may point in here, so it has to outlive parse().
  std::vector<PyObject*> moved;
  PyObject* const* argv = args;
  Py_ssize_t nargv = given;
  if (s.has_args) {
    const Py_ssize_t take = given < static_cast<Py_ssize_t>(s.npos) ? given : static_cast<Py_ssize_t>(s.npos);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* rest = PyTuple_New(given - take);
    if (!rest) return nullptr;
    // PyTuple_SET_ITEM steals a reference and args only lends them, hence the new one.
    for (Py_ssize_t i = take; i < given; ++i) PyTuple_SET_ITEM(rest, i - take, Py_NewRef(args[i]));
    extra_args = py::reinterpret_steal<py::object>(rest);
    // Keyword values must directly follow the positional ones, so cutting the surplus out means
    // closing the gap. With npos 1, f(1, 2, 3, k=4) gives take 1, rest (2, 3) and moved {1, 4}.
    // Without surplus or keywords, args already has the right shape.
    if (take < given && nkw) {
      moved.assign(args, args + take);
      moved.insert(moved.end(), args + given, args + given + nkw);
      argv = moved.data();
    }
    nargv = take;
  }
  if (!s.params->parse(argv, static_cast<std::size_t>(nargv), kwnames, slots)) return nullptr;
  py::object extra_kwargs;
  // **kwargs is last in the parameter list, so its dict is in the slot after the named ones.
  // Taking it over here releases it on every later return.
  if (s.has_kwargs) extra_kwargs = py::reinterpret_steal<py::object>(slots[s.named]);

  // pybind11's dispatcher would make this check; it is bypassed, so it is made here.
  for (std::size_t i = 0; i < s.named; ++i)
    if (!s.none_ok[i] && slots[i] == Py_None) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not None", s.params->qualname().c_str(),
                   s.names[i].c_str(), s.types[i].c_str());
      return nullptr;
    }

  try {
    // The parent is the first positional argument, as in pybind11's dispatcher; results returned
    // with reference_internal are tied to it. It is null when no argument came by position.
    py::detail::function_call c(*s.rec, given > 0 ? py::handle(args[0]) : py::handle());
    // The body loads its arguments by index, so they go in the order of the C++ parameters:
    // positional, *args, keyword-only, **kwargs. args_convert must grow in step with args.
    for (std::size_t i = 0; i < s.npos; ++i) {
      c.args.emplace_back(slots[i]);
      c.args_convert.push_back(s.convert[i]);
    }
    if (s.has_args) {
      c.args.push_back(extra_args);
      c.args_convert.push_back(false);
      // c.args holds bare handles; this reference is what lets the call own the tuple.
      c.args_ref = extra_args;
    }
    for (std::size_t i = s.npos; i < s.named; ++i) {
      c.args.emplace_back(slots[i]);
      c.args_convert.push_back(s.convert[i]);
    }
    if (s.has_kwargs) {
      c.args.push_back(extra_kwargs);
      c.args_convert.push_back(false);
      c.kwargs_ref = extra_kwargs;
    }
    py::handle r;
    {
      // Keeps temporaries made by implicit conversions alive while the body runs; casters that
      // need one fail without this frame.
      py::detail::loader_life_support guard{};
      r = s.rec->impl(c);
    }
    // A marker address and not an object, so it must be caught before r is used. front() takes
    // only functions with no further overload, so it means failure here.
    if (r.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) {
      fail_types(s, slots);
      return nullptr;
    }
    // CPython answers a null result without an error with a SystemError, so one is set; an error
    // already raised is kept.
    if (!r && !PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "%s() 的返回值无法转换为 Python 对象", s.params->qualname().c_str());
    return r.ptr();
  } catch (...) {
    // A C++ exception must not pass through the C caller; the null below needs the Python error
    // set here.
    fastfn::translate_exception();
    return nullptr;
  }
}

// The doc text given to pybind11, without the signature lines it adds.
const char* own_doc(const function_record* rec) {
  return rec->doc && *rec->doc ? rec->doc : nullptr;
}

}  // namespace

bool is_pybind(py::handle fn) noexcept { return record_of(fn) != nullptr; }

py::object front(py::handle fn, const fastfn::meta& m, const char* self) {
  const function_record* rec = record_of(fn);
  // Overload chains and constructors need work that pybind11's dispatcher does and call() does
  // not. Other objects come back too, which lets member() pass a property's None accessor through.
  if (!rec || rec->next || rec->is_constructor || rec->is_new_style_constructor)
    return py::reinterpret_borrow<py::object>(fn);

  auto s = std::make_unique<state>();
  s->fn = py::reinterpret_borrow<py::object>(fn);
  s->rec = rec;
  s->has_args = rec->has_args;
  s->has_kwargs = rec->has_kwargs;
  s->npos = rec->nargs_pos;
  // For f(a, *args, b, **kw), nargs is 4 and nargs_pos 1, so npos is 1 and named is 4 - 1 - 1 = 2.
  s->named = rec->nargs - (rec->has_args ? 1 : 0) - (rec->has_kwargs ? 1 : 0);

  std::vector<std::string> texts = parameter_texts(rec->signature);
  std::vector<std::string> named_texts;
  // Without the starred texts, "a: int, *args, b: str" leaves b at index 1, its index among the
  // named parameters.
  for (const std::string& t : texts)
    if (t.rfind("*", 0) != 0) named_texts.push_back(t);

  std::vector<fastarg::param> list;
  // Growing the vector would move the strings, and a short string keeps its text inside itself, so
  // the pointers taken below would go stale.
  s->names.reserve(s->named);  // the parameters point into these texts
  // One unnamed parameter makes all those before npos positional-only. An unnamed first one does
  // not count when self supplies its name.
  bool named_all = true;
  for (std::size_t i = 0; i < s->named; ++i) {
    const bool has_name = i < rec->args.size() && rec->args[i].name && *rec->args[i].name;
    if (!has_name && !(i == 0 && self)) named_all = false;
  }
  for (std::size_t i = 0; i < s->named; ++i) {
    const py::detail::argument_record* a = i < rec->args.size() ? &rec->args[i] : nullptr;
    std::string name;
    fastarg::kind how = i < s->npos ? fastarg::positional_or_keyword : fastarg::keyword_only;
    if (a && a->name && *a->name)
      name = a->name;
    else if (i == 0 && self)
      name = self;
    else
      name = "arg" + std::to_string(i);
    // Parameters bound without py::arg names can only be given by position.
    if (i < rec->nargs_pos_only || (i < s->npos && !named_all)) how = fastarg::positional_only;
    s->names.push_back(name);
    s->types.push_back(i < named_texts.size() ? type_of(named_texts[i]) : "object");
    // With no py::arg record, None and conversions are both allowed, as pybind11 has it.
    s->none_ok.push_back(!a || a->none);
    s->convert.push_back(!a || a->convert);
    list.emplace_back(s->names.back().c_str(), a && a->value ? py::reinterpret_borrow<py::object>(a->value)
                                                               : py::object(),
                      how);
  }
  // Must stay last, as call() reads its dict from slots[named]. *args is not listed, since call()
  // gathers it itself.
  if (s->has_kwargs) list.emplace_back("kwargs", fastarg::var_keyword);

  std::string qualname = m.qualname.empty() ? std::string(m.name) : m.qualname;
  s->params = std::make_unique<fastarg::params>(qualname, list);

  // The signature, with *args where the C++ side takes it.
  py::object sig = s->params->signature();
  if (s->has_args) {
    py::object inspect = py::module_::import("inspect");
    py::list ps(sig.attr("parameters").attr("values")());
    py::object var = inspect.attr("Parameter")(py::str("args"), inspect.attr("Parameter").attr("VAR_POSITIONAL"));
    // Between the positional and the keyword-only parameters, the one place inspect.Signature
    // accepts it: [a, b] with npos 1 becomes [a, args, b].
    ps.insert(static_cast<Py_ssize_t>(s->npos), var);
    sig = inspect.attr("Signature")(ps);
  }

  PyObject* cap = PyCapsule_New(s.get(), kCapsule, [](PyObject* c) {
    delete static_cast<state*>(PyCapsule_GetPointer(c, kCapsule));
  });
  if (!cap) throw py::error_already_set();
  // The capsule's destructor owns the state from here. Releasing earlier would leak it if
  // PyCapsule_New failed.
  s.release();
  fastfn::meta named = m;
  if (!named.doc) named.doc = own_doc(rec);
  return fastfn::raw_function(named, call, py::reinterpret_steal<py::object>(cap), sig);
}

namespace {

// member() works out the replacement for one class attribute, an empty object meaning "leave it",
// and visit_class() stores it.
struct finisher {
  std::string module;
  std::unordered_set<PyObject*> seen;

  py::object member(py::handle value, const std::string& owner, const std::string& name) {
    fastfn::meta m{nullptr, owner + "." + name, module.c_str(), nullptr};
    m.name = name.c_str();
    if (is_pybind(value)) {
      // A bare builtin in a class body does not bind: it stays a static method.
      return py::module_::import("builtins").attr("staticmethod")(front(value, m));
    }
    // pybind11 wraps methods this way so that a builtin binds. The front goes in without the
    // wrapper, so it has to bind self on its own.
    if (PyInstanceMethod_Check(value.ptr())) {
      py::handle fn = PyInstanceMethod_GET_FUNCTION(value.ptr());
      if (is_pybind(fn)) return front(fn, m, "self");
      return py::object();
    }
    const bool is_class = PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type);
    if (is_class || PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      py::object fn = value.attr("__func__");
      // The inner function gets its own reference before the assignment lets the wrapper go.
      if (PyInstanceMethod_Check(fn.ptr())) fn = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(fn.ptr()));
      if (!is_pybind(fn)) return py::object();
      return py::module_::import("builtins").attr(is_class ? "classmethod" : "staticmethod")(
          front(fn, m, is_class ? "cls" : nullptr));
    }
    // Exact type only: pybind11's static property is a subclass and is left alone.
    if (Py_TYPE(value.ptr()) == &PyProperty_Type) {
      py::object get = value.attr("fget"), set = value.attr("fset"), del = value.attr("fdel");
      if (!is_pybind(get) && !is_pybind(set)) return py::object();
      // A property's accessors are read-only, so a new one is built with the old deleter and doc.
      return py::module_::import("builtins").attr("property")(front(get, m, "self"), front(set, m, "self"), del,
                                                             value.attr("__doc__"));
    }
    return py::object();
  }

  void visit_class(py::handle cls) {
    // A class may be reached under several names, or through itself; it is handled once.
    if (!seen.insert(cls.ptr()).second) return;
    const std::string owner = py::str(cls.attr("__qualname__"));
    // A copy, because setattr below changes the class's dict during the walk.
    py::list items(cls.attr("__dict__").attr("items")());
    for (py::handle item : items) {
      py::handle key = item[py::int_(0)], value = item[py::int_(1)];
      if (!PyUnicode_Check(key.ptr())) continue;
      if (PyType_Check(value.ptr())) {
        // A class that merely is referred to here belongs to another module and must not be
        // changed.
        if (own(value)) visit_class(value);
        continue;
      }
      py::object replaced = member(value, owner, py::str(key));
      // Through setattr, since a class's __dict__ is a read-only proxy and the type has to refresh
      // its slots.
      if (replaced) py::setattr(cls, key, replaced);
    }
  }

  bool own(py::handle obj) const {
    py::object mod = py::getattr(obj, "__module__", py::none());
    return PyUnicode_Check(mod.ptr()) && py::str(mod).cast<std::string>() == module;
  }
};

}  // namespace

void finish(py::module_ m) {
  finisher f;
  f.module = py::str(m.attr("__name__"));
  py::dict ns = m.attr("__dict__");
  py::list items(ns.attr("items")());
  py::dict done;  // one front per function, however many names it has
  for (py::handle item : items) {
    py::handle key = item[py::int_(0)], value = item[py::int_(1)];
    if (!PyUnicode_Check(key.ptr())) continue;
    if (is_pybind(value)) {
      // An alias shares the front made for the first name met, and so shows that name.
      if (done.contains(value)) {
        ns[key] = done[value];
        continue;
      }
      const std::string name = py::str(key);
      py::object fr = front(value, {name.c_str(), "", f.module.c_str(), nullptr});
      done[value] = fr;
      ns[key] = fr;
    } else if (PyType_Check(value.ptr()) && f.own(value) &&
               (reinterpret_cast<PyTypeObject*>(value.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
      // Heap types only, as attributes of a static type cannot be set.
      f.visit_class(value);
    }
  }
}

}  // namespace zx::pyfront
