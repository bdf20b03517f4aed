// Documentation texts for members already made, as one table after them:
//
//   docs::apply(m, {{"get_price", "取行情。"}, {"QuickFeed", "数据源。"}});
//   b.docs({{"get_state", "..."}, {"quantity", "..."}});   (pyclass)
//
// A function, class, class or static method, or property gets the text as its
// __doc__.  A member that already has a text (one given where it was made)
// keeps it, and a name the namespace lacks is passed over: a table never
// stops a module from loading (the Python-face test finds what it missed).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace zx::docs {

namespace py = pybind11;

using table = std::initializer_list<std::pair<const char*, const char*>>;

// The text of one object (the function inside a class or static method).
void set(py::handle obj, const char* text);

// The members of a module or class, looked up in its own namespace.
void apply(py::handle owner, table texts);
void apply_to(py::dict ns, table texts);

}  // namespace zx::docs
