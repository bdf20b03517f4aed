// Argument parsing for C-API callables, with Python's own errors.
//
// A `params` is the parameter list of one function or method (self counted,
// as Python counts it), made once when the module loads.  parse() takes the
// raw vectorcall arguments and fills one slot per parameter, defaults
// included; a bad call raises the TypeError a Python function of the same
// signature raises, word for word ("Order.fill() missing 1 required
// positional argument: 'trade'"), and never shows an argument's value.
//
// Usable alone (a vectorcall function written by hand, a service client's
// callables) or through fastfn, which builds named callables on it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zx::fastarg {

namespace py = pybind11;

// inspect.Parameter kinds (no *args: that stays pybind11's).  A last
// parameter of kind var_keyword collects the keywords no other parameter
// takes, as **kwargs does: parse() hands it a new dict in the caller's order.
enum kind : int { positional_only = 0, positional_or_keyword = 1, keyword_only = 3, var_keyword = 4 };

struct param {
  const char* name;
  py::object default_value = py::object();  // empty: required
  kind how = positional_or_keyword;

  param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  param(const char* n, py::object d, kind k = positional_or_keyword)
      : name(n), default_value(std::move(d)), how(k) {}
  param(const char* n, kind k) : name(n), how(k) {}
};

// Shorthand for a parameter with a default: opt("user_warn", py::bool_(true)).
inline param opt(const char* name, py::object d) { return param(name, std::move(d)); }
inline param kwonly(const char* name, py::object d = py::object()) {
  return param(name, std::move(d), keyword_only);
}
inline param kwargs(const char* name) { return param(name, var_keyword); }

class params {
 public:
  params() = default;
  // `qualname` names the function in errors ("Order.fill", "cal_style").
  params(std::string qualname, std::initializer_list<param> list);
  // The same from a list made at run time (a parameter list read off an
  // existing callable).
  params(std::string qualname, const std::vector<param>& list);
  params(const params&) = delete;
  params& operator=(const params&) = delete;
  ~params();

  // Most parameters a callable may take; parse() writes this many slots.
  static constexpr int max_params = 16;

  std::size_t size() const noexcept { return names_.size(); }

  // Fills out[0..size()) with borrowed references (arguments or defaults);
  // a var_keyword slot gets a new reference the caller releases.  Returns
  // false with Python's TypeError set (nothing to release).
  bool parse(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out) const;
  // The same for a callable that also takes **kwargs: keywords that name no
  // parameter go into *extra (a new dict; null when there are none).
  bool parse(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
             PyObject** extra) const;

  // True when the positional arguments alone fill every slot (no copy needed).
  bool exact(std::size_t nargsf, PyObject* kwnames) const noexcept {
    return !kwnames && PyVectorcall_NARGS(nargsf) == positional_ &&
           positional_ == static_cast<Py_ssize_t>(names_.size());
  }

  // The last slot is a **kwargs dict (a new reference after parse()).
  bool has_kwargs() const noexcept { return has_kwargs_; }

  const std::string& qualname() const noexcept { return qualname_; }
  void rename(std::string qualname) { qualname_ = std::move(qualname); }

  // An inspect.Signature with these names, kinds and defaults.
  py::object signature() const;

 private:
  // Binds the arguments to the slots; keywords that name no parameter go
  // into *extra (a new dict, null when there are none) when extra is given,
  // and are refused otherwise.
  bool bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
            PyObject** extra) const;
  void init(const param* first, const param* last);
  bool fail_missing(PyObject** out, bool keyword_only_part) const;
  bool fail_too_many(Py_ssize_t given, PyObject** out) const;

  std::string qualname_;
  std::vector<PyObject*> names_;     // interned, owned
  std::vector<PyObject*> defaults_;  // owned; null where required
  std::vector<kind> kinds_;
  Py_ssize_t positional_ = 0;  // parameters that take a positional argument
  Py_ssize_t positional_only_ = 0;
  Py_ssize_t positional_defaults_ = 0;
  bool tail_defaults_ = false;  // every keyword-only parameter has a default
  bool has_kwargs_ = false;
  Py_ssize_t named_ = 0;  // parameters matched by name (all but a **kwargs slot)
};

}  // namespace zx::fastarg
