/*
 * Binds vectorcall arguments to a parameter list that is checked once, at construction. init
 * records names, defaults and kinds and derives the counts that bind relies on. parse calls bind,
 * which has a short path for plain positional calls and a full path that takes keywords, then the
 * positional count, then defaults. Both paths write borrowed references into the caller's slots,
 * and the failure helpers set the TypeError. signature builds an inspect.Signature from the same
 * lists.
 */
#include "common/fastarg.hpp"

#include <stdexcept>

namespace zx::fastarg {

params::params(std::string qualname, std::initializer_list<param> list) : qualname_(std::move(qualname)) {
  init(list.begin(), list.end());
}

params::params(std::string qualname, const std::vector<param>& list) : qualname_(std::move(qualname)) {
  init(list.data(), list.data() + list.size());
}

void params::init(const param* first, const param* last) {
  if (last - first > max_params) throw std::logic_error("too many parameters for " + qualname_);
  bool seen_default = false;
  for (const param* it = first; it != last; ++it) {
    const param& p = *it;
    // Interning lets bind match most keywords by pointer alone. The new reference belongs to
    // names_ until the destructor.
    PyObject* n = PyUnicode_InternFromString(p.name);
    if (!n) throw py::error_already_set();
    names_.push_back(n);
    // The list takes its own reference to the default, since the param it came from may be a
    // temporary.
    defaults_.push_back(p.default_value ? p.default_value.inc_ref().ptr() : nullptr);
    kinds_.push_back(p.how);
    if (has_kwargs_) throw std::logic_error("**kwargs comes last in " + qualname_);
    if (p.how == var_keyword) {
      has_kwargs_ = true;
      continue;
    }
    if (p.how == keyword_only) continue;
    // positional_ equals this parameter's index only while no keyword-only one has come before.
    // For a, then keyword-only b, then plain c, the index of c is 2 but positional_ is 1, so the
    // list is refused.
    if (positional_ != static_cast<Py_ssize_t>(names_.size()) - 1)
      throw std::logic_error("keyword-only parameters come last in " + qualname_);
    ++positional_;
    if (p.how == positional_only) ++positional_only_;
    if (p.default_value) {
      seen_default = true;
      ++positional_defaults_;
    } else if (seen_default) {
      throw std::logic_error("a required parameter follows a default in " + qualname_);
    }
  }
  // The **kwargs slot comes last and is not matched by name, so it is left out of named_.
  named_ = static_cast<Py_ssize_t>(names_.size()) - (has_kwargs_ ? 1 : 0);
  tail_defaults_ = true;
  for (Py_ssize_t i = positional_; i < named_; ++i)
    if (!defaults_[i]) tail_defaults_ = false;  // a required keyword-only parameter
}

params::~params() {
  // Parameter lists live as long as their module; at interpreter exit the
  // references may already be gone, so they are only released while Python runs.
  if (!Py_IsInitialized()) return;
  for (PyObject* n : names_) Py_XDECREF(n);
  for (PyObject* d : defaults_) Py_XDECREF(d);
}

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as Python lists missing names.
PyObject* name_list(const std::vector<PyObject*>& names) {
  // The result is a new reference, or null with a Python error set. The loop also stops when a
  // concatenation fails and leaves text null.
  const std::size_t n = names.size();
  if (n == 1) return PyUnicode_FromFormat("'%U'", names[0]);
  if (n == 2) return PyUnicode_FromFormat("'%U' and '%U'", names[0], names[1]);
  PyObject* text = PyUnicode_FromString("");
  for (std::size_t i = 0; text && i < n; ++i) {
    PyObject* part =
        i + 1 < n ? PyUnicode_FromFormat("'%U', ", names[i]) : PyUnicode_FromFormat("and '%U'", names[i]);
    if (!part) {
      Py_DECREF(text);
      return nullptr;
    }
    PyObject* joined = PyUnicode_Concat(text, part);
    Py_DECREF(text);
    Py_DECREF(part);
    text = joined;
  }
  return text;
}

}  // namespace

// Works from the slots still null after bind has filled in defaults, so it must run after that
// step. It returns false even when building the text fails, as an error is pending either way.
bool params::fail_missing(PyObject** out, bool keyword_only_part) const {
  std::vector<PyObject*> missing;
  const Py_ssize_t from = keyword_only_part ? positional_ : 0;
  const Py_ssize_t to = keyword_only_part ? named_ : positional_;
  for (Py_ssize_t i = from; i < to; ++i)
    if (!out[i]) missing.push_back(names_[i]);
  PyObject* list = name_list(missing);
  if (!list) return false;
  PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %U", qualname_.c_str(),
               static_cast<Py_ssize_t>(missing.size()), keyword_only_part ? "keyword-only" : "positional",
               missing.size() == 1 ? "" : "s", list);
  Py_DECREF(list);
  return false;
}

// Must run before defaults are filled in, because a non-null keyword-only slot is taken to mean
// that the caller gave it.
bool params::fail_too_many(Py_ssize_t given, PyObject** out) const {
  Py_ssize_t kwonly_given = 0;
  for (Py_ssize_t i = positional_; i < named_; ++i)
    if (out[i]) ++kwonly_given;
  std::string sig;
  bool plural;
  if (positional_defaults_) {
    plural = true;
    // Three positional parameters with one default give "from 2 to 3".
    sig = "from " + std::to_string(positional_ - positional_defaults_) + " to " + std::to_string(positional_);
  } else {
    plural = positional_ != 1;
    sig = std::to_string(positional_);
  }
  std::string kwonly_sig;
  if (kwonly_given)
    kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                 ")";
  // For f(a, *, k) called as f(1, 2, k=3) this reads "f() takes 1 positional argument but 2
  // positional arguments (and 1 keyword-only argument) were given".
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qualname_.c_str(),
               sig.c_str(), plural ? "s" : "", given, kwonly_sig.c_str(),
               given == 1 && !kwonly_given ? "was" : "were");
  return false;
}

bool params::bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
                  PyObject** extra) const {
  const Py_ssize_t n = named_;
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  // The common short call: positional arguments, defaults for the rest.
  if (!kwnames && given >= positional_ - positional_defaults_ && given <= positional_ && tail_defaults_) {
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
    // The test above ensures that these defaults exist. With a, b=1, *, c=2 and one argument
    // given, slot 0 takes the argument and slots 1 and 2 their defaults.
    for (Py_ssize_t i = given; i < n; ++i) out[i] = defaults_[i];
    return true;
  }
  // Null marks a slot as not given; the duplicate check, the default filling and the error texts
  // all depend on it.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
  // Surplus positional arguments are not stored, so out is never overrun; they are reported once
  // the keywords are bound.
  const Py_ssize_t take = given < positional_ ? given : positional_;
  for (Py_ssize_t i = 0; i < take; ++i) out[i] = args[i];
  // Unmatched keywords go into *extra (made at the first) when it is given.
  auto fail = [extra]() {
    if (extra) Py_CLEAR(*extra);
    return false;
  };

  // Keywords first, as the interpreter binds them before it counts the
  // positional arguments.
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t found = -1;
      // The identity pass settles interned keywords cheaply. The equality pass below catches equal
      // strings that are different objects, and its comparison can itself raise. Both start after
      // the positional-only names, which a keyword must not fill.
      for (Py_ssize_t i = positional_only_; i < n; ++i)
        if (names_[i] == key) {
          found = i;
          break;
        }
      if (found < 0) {
        for (Py_ssize_t i = positional_only_; i < n; ++i) {
          const int eq = PyObject_RichCompareBool(key, names_[i], Py_EQ);
          if (eq < 0) return fail();
          if (eq) {
            found = i;
            break;
          }
        }
      }
      // A keyword that repeats a positional-only name also lands here when extra is given, as a
      // Python function with **kwargs allows.
      if (found < 0 && extra) {
        if (!*extra && !(*extra = PyDict_New())) return false;
        // Keyword values follow the positional ones in args: in f(1, 2, x=3), given is 2 and x has
        // k 0, so its value is args[2]. The dict takes its own reference.
        if (PyDict_SetItem(*extra, key, args[given + k]) < 0) return fail();
        continue;
      }
      if (found < 0) {
        for (Py_ssize_t i = 0; i < positional_only_; ++i)
          if (PyUnicode_Compare(key, names_[i]) == 0) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                         qualname_.c_str(), key);
            return false;
          }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), key);
        return false;
      }
      // The slot may have been filled by a positional argument or by an earlier keyword.
      if (out[found]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname_.c_str(), key);
        return fail();
      }
      out[found] = args[given + k];
    }
  }
  if (given > positional_) {
    fail_too_many(given, out);
    return fail();
  }

  // Defaults fill what was not given; positional parameters are checked
  // first, as Python reports their absence before the keyword-only ones.
  auto fill = [&](Py_ssize_t from, Py_ssize_t to) {
    bool missing = false;
    for (Py_ssize_t i = from; i < to; ++i) {
      if (out[i]) continue;
      if (defaults_[i])
        out[i] = defaults_[i];
      else
        missing = true;
    }
    return !missing;
  };
  // Every missing positional slot is left null rather than stopping at the first, so that
  // fail_missing can name them all.
  if (!fill(0, positional_)) {
    fail_missing(out, false);
    return fail();
  }
  if (!fill(positional_, n)) {
    fail_missing(out, true);
    return fail();
  }
  return true;
}

bool params::parse(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out) const {
  if (!has_kwargs_) return bind(args, nargsf, kwnames, out, nullptr);
  PyObject* extra = nullptr;
  if (!bind(args, nargsf, kwnames, out, &extra)) return false;
  // Without surplus keywords the slot still gets an empty dict, as **kwargs does in Python.
  if (!extra && !(extra = PyDict_New())) return false;
  // named_ is the index of the **kwargs slot. This reference is owned by the caller, unlike the
  // borrowed ones before it.
  out[named_] = extra;
  return true;
}

bool params::parse(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
                   PyObject** extra) const {
  *extra = nullptr;
  return bind(args, nargsf, kwnames, out, extra);
}

py::object params::signature() const {
  py::object inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object kinds = inspect.attr("_ParameterKind");
  py::list list;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    py::dict kw;
    if (defaults_[i]) kw["default"] = py::handle(defaults_[i]);
    // The kind values equal those of inspect's _ParameterKind, so calling the enumeration with the
    // number gives the member.
    list.append(Parameter(py::handle(names_[i]), kinds(static_cast<int>(kinds_[i])), **kw));
  }
  return inspect.attr("Signature")(list);
}

}  // namespace zx::fastarg
