/*
 * Binds vectorcall arguments to a list of C string names without building any parameter object.
 * Positional arguments are stored first, then keywords, and last the required slots are checked.
 * Slots hold borrowed references, and an optional one not given stays null for the caller to
 * handle.
 */
#include "common/fastargs.hpp"

#include <string>
#include <vector>

namespace zx::fastargs {

bool bind(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::initializer_list<const char*> names, int required, PyObject** out) {
  // Clears the flag bit that a vectorcall caller may set in the count; a plain count passes
  // through unchanged.
  nargs = PyVectorcall_NARGS(nargs);
  const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    // Without optional parameters the text gives one number, otherwise a range such as "from 1 to
    // 3".
    if (required == n)
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", fname, n,
                   n == 1 ? "" : "s", nargs);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %d to %zd positional arguments but %zd were given",
                   fname, required, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1;
    Py_ssize_t i = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
        slot = i;
        break;
      }
      ++i;
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
      return false;
    }
    // Keyword values come right after the positional ones, in the order of kwnames.
    out[slot] = args[nargs + k];
  }
  std::vector<std::string> missing;
  Py_ssize_t i = 0;
  for (const char* name : names) {
    if (i < required && !out[i]) missing.push_back(std::string("'") + name + "'");
    ++i;
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t j = 0; j < missing.size(); ++j) {
      // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'".
      if (j) list += (j + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += missing[j];
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

}  // namespace zx::fastargs
