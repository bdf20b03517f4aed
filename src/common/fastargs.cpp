#include "common/fastargs.hpp"

#include <string>

namespace zx::fastargs {

namespace {

bool same_name(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

std::string quoted_list(const spec& s, const bool* missing) {
  std::string names;
  int total = 0;
  for (int i = 0; i < s.count; ++i) total += missing[i];
  int seen = 0;
  for (int i = 0; i < s.count; ++i) {
    if (!missing[i]) continue;
    ++seen;
    if (seen > 1) names += (seen == total) ? (total > 2 ? ", and " : " and ") : ", ";
    names += "'";
    names += s.names[i];
    names += "'";
  }
  return names;
}

}  // namespace

bool bind(const spec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > s.count) {
    if (s.required == s.count) {
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", s.qualname,
                   s.count, s.count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given",
                   s.qualname, s.required, s.count, nargs, nargs == 1 ? "was" : "were");
    }
    return false;
  }
  for (int i = 0; i < s.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int i = 0; i < s.count && slot < 0; ++i) {
        if (same_name(key, s.names[i])) slot = i;
      }
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.qualname, key);
        return false;
      }
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", s.qualname,
                     s.names[slot]);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  bool missing[16] = {};
  int count = 0;
  for (int i = 0; i < s.required && i < 16; ++i) {
    missing[i] = out[i] == nullptr;
    count += missing[i];
  }
  if (count) {
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", s.qualname, count,
                 count == 1 ? "" : "s", quoted_list(s, missing).c_str());
    return false;
  }
  return true;
}

bool no_keywords(const char* qualname, PyObject* kwnames) {
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname,
               PyTuple_GET_ITEM(kwnames, 0));
  return false;
}

}  // namespace zx::fastargs
