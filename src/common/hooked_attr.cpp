#include "common/hooked_attr.hpp"

#include "common/cpython_layout.hpp"
#include "common/fields.hpp"

namespace py = pybind11;

namespace zx::hooked {

namespace {

// The attribute slot CPython gives a Python class that defines __getattr__
// (read off a class made for the purpose at load); null until then, and in
// the generic build.
getattrofunc g_getattr_hook = nullptr;

}  // namespace

void note_getattr_hook() {
  if (!cpython::quiet_generic_attr_paths || g_getattr_hook) return;
  py::dict ns;
  ns["__getattr__"] = py::module_::import("builtins").attr("getattr");  // never called: only its presence counts
  py::object probe = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "_getattr_probe", py::tuple(), ns);
  g_getattr_hook = reinterpret_cast<PyTypeObject*>(probe.ptr())->tp_getattro;
}

PyObject* attr(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (g_getattr_hook && tp->tp_getattro == g_getattr_hook && PyUnicode_CheckExact(name)) {
    PyObject* getattribute = cpython::type_lookup(tp, ZX_NAME("__getattribute__"));
    PyObject* getattr = cpython::type_lookup(tp, ZX_NAME("__getattr__"));
    const bool generic = !getattribute || (Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) &&
                                           reinterpret_cast<PyWrapperDescrObject*>(getattribute)->d_wrapped ==
                                               reinterpret_cast<void*>(PyObject_GenericGetAttr));
    if (getattr && generic) {
      Py_INCREF(getattr);  // the look-up may run code that replaces it
      PyObject* r = cpython::quiet_generic_attr(obj, name);
      if (!r && !PyErr_Occurred()) {
        if (PyFunction_Check(getattr)) {
          PyObject* const args[] = {obj, name};
          r = PyObject_Vectorcall(getattr, args, 2, nullptr);
        } else if (descrgetfunc get = Py_TYPE(getattr)->tp_descr_get) {
          PyObject* bound = get(getattr, obj, reinterpret_cast<PyObject*>(tp));
          r = bound ? PyObject_CallOneArg(bound, name) : nullptr;
          Py_XDECREF(bound);
        } else {
          r = PyObject_CallOneArg(getattr, name);
        }
      }
      Py_DECREF(getattr);
      return r;
    }
  }
  return fields::lookup(obj, name);
}

py::object run_frequency(py::handle env) {
  py::object config = fields::attr(env, ZX_NAME("config"));
  py::object base = fields::steal(attr(config.ptr(), ZX_NAME("base")));
  return fields::steal(attr(base.ptr(), ZX_NAME("frequency")));
}


}  // namespace zx::hooked
