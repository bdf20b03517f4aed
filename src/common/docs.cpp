/*
 * Gives existing Python objects a __doc__. apply picks the namespace, a class's tp_dict or another
 * owner's __dict__, apply_to matches the table against it, and set decides whether each member
 * found takes its text.
 */
#include "common/docs.hpp"


namespace zx::docs {

namespace {

// A missing __doc__ counts as no text, but an empty string counts as one.
bool has_text(py::handle obj) {
  py::object doc = py::getattr(obj, "__doc__", py::none());
  return !doc.is_none();
}

}  // namespace

void set(py::handle obj, const char* text) {
  py::handle target = obj;
  py::object inner;
  // A class namespace holds the wrapper object itself, so the check and the write go to the
  // function inside it.
  if (PyObject_TypeCheck(obj.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(obj.ptr(), &PyStaticMethod_Type)) {
    inner = obj.attr("__func__");
    target = inner;
  }
  // A text of its own stays (a type's inherited __doc__ is not its own).
  const bool own = PyType_Check(target.ptr())
                       ? py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(target.ptr())->tp_dict)
                                 .contains("__doc__") &&
                             has_text(target)
                       : has_text(target);
  if (own) return;
  py::setattr(target, "__doc__", py::str(text));
  if (inner) py::setattr(obj, "__doc__", py::str(text));
}

void apply_to(py::dict ns, table texts) {
  for (const auto& [name, text] : texts) {
    if (ns.contains(name)) set(ns[name], text);
  }
}

void apply(py::handle owner, table texts) {
  if (PyType_Check(owner.ptr())) {  // a class's own namespace, not its read-only view
    apply_to(py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict), texts);
    // Drops attribute lookups cached for the class and its subclasses.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(owner.ptr()));
    return;
  }
  apply_to(py::reinterpret_borrow<py::dict>(py::getattr(owner, "__dict__")), texts);
}

}  // namespace zx::docs
