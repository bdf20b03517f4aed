#include "common/fastargs.hpp"

namespace zx::fastargs {

namespace {

int slot_of(const params& p, PyObject* key) {
  for (int i = 0; i < p.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

bool bind(const params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > p.count && !p.extra_positional) {
    if (p.required == p.count)
      PyErr_Format(PyExc_TypeError, "%s() takes exactly %d positional arguments (%zd given)", p.fname,
                   p.count, nargs);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", p.fname,
                   p.count, nargs);
    return false;
  }
  const Py_ssize_t given = nargs < p.count ? nargs : p.count;
  for (int i = 0; i < p.count; ++i) out[i] = i < given ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const int slot = slot_of(p, key);
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.fname, key);
        return false;
      }
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.fname, p.names[slot]);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  for (int i = 0; i < p.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", p.fname, p.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace zx::fastargs
