/*
 * Builds the lookup function from a captureless lambda: the interned table name travels as the
 * function's own object, and a call resolves it to the table before indexing.
 */
#include "common/table_lookup.hpp"

#include "common/fastfn.hpp"
#include "common/modglobal.hpp"

namespace zx::table_lookup {

py::object make(const char* fname, const char* arg, const char* table, const char* module) {
  return fastfn::function(
      {fname, "", module}, {arg},
      [](PyObject* const* a, PyObject* table_name) -> PyObject* {
        PyObject* t = modattr::global(table_name);
        return t ? PyObject_GetItem(t, a[0]) : nullptr;
      },
      py::reinterpret_steal<py::object>(modattr::intern(table)));
}

}  // namespace zx::table_lookup
