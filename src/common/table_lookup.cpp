#include "common/table_lookup.hpp"

#include "common/callwrap.hpp"
#include "common/modglobal.hpp"
#include "common/namedfn.hpp"

namespace zx::table_lookup {

namespace {

// state: (function name, argument name, table name), all interned.
PyObject* lookup(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  PyObject* st = callwrap::state(self);
  const char* fname = PyUnicode_AsUTF8(PyTuple_GET_ITEM(st, 0));
  PyObject* arg = nullptr;
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (n + nk != 1 ||
      (nk == 1 && PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), PyTuple_GET_ITEM(st, 1)) != 0)) {
    if (nk == 1 && n == 0)
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                   PyTuple_GET_ITEM(kwnames, 0));
    else
      PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", fname, n + nk);
    return nullptr;
  }
  arg = args[0];
  PyObject* table = modattr::global(PyTuple_GET_ITEM(st, 2));
  return table ? PyObject_GetItem(table, arg) : nullptr;
}

}  // namespace

py::object make(const char* fname, const char* arg, const char* table, const char* module) {
  py::tuple st = py::make_tuple(py::reinterpret_steal<py::str>(modattr::intern(fname)),
                                py::reinterpret_steal<py::str>(modattr::intern(arg)),
                                py::reinterpret_steal<py::str>(modattr::intern(table)));
  return namedfn::make_fast(lookup, fname, module, py::none(), namedfn::signature({{arg}}), {}, st);
}

}  // namespace zx::table_lookup
