// The query-text builder over the financial tables: tables (StrModel) whose
// member reads give columns (StrModelAttr), whose comparisons give condition
// texts, collected by a query (StrQuery) into one line of query text.
//
// The classes are ordinary Python classes (class_builder) whose members are
// C-API callables: research code builds many conditions in loops, and each
// one is a handful of text operations.
#include <pybind11/pybind11.h>

#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;

namespace zx::sheet_forge {

namespace {

constexpr const char* kModule = "zantrix.mod.kelpo.research.normal_query.sheet_forge";

// Interned names, made once at load.
PyObject* s_name = nullptr;
PyObject* s_key = nullptr;
PyObject* s_encode = nullptr;
PyObject* s_fields = nullptr;
PyObject* s_filters = nullptr;
PyObject* s_limit = nullptr;
PyObject* s_offset = nullptr;
PyObject* s_append = nullptr;
PyObject* s_StrModelAttr = nullptr;
PyObject* s_Number = nullptr;
PyObject* s_Iterable = nullptr;
PyObject* s_empty = nullptr;
PyObject* s_comma = nullptr;
PyObject* s_one = nullptr;
PyObject* s_zero = nullptr;

// A reference that is released however the function leaves.
struct ref {
  PyObject* p = nullptr;
  ref() = default;
  explicit ref(PyObject* o) : p(o) {}
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  ~ref() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

// Table and column names enter the query text as they are, so a text that is
// no identifier ("a).filter(b", "x, y") could change what the text says.
bool is_identifier(PyObject* o) { return PyUnicode_IsIdentifier(o) == 1; }

bool check_name(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value) || is_identifier(value)) return true;
  PyErr_Format(PyExc_ValueError, "%s must be an identifier, got %R", what, value);
  return false;
}

// --- value encoding -----------------------------------------------------------

// 'text' with every backslash and single quote preceded by a backslash.
PyObject* quoted(PyObject* text) {
  static PyObject* const backslash = modattr::intern("\\");
  static PyObject* const doubled = modattr::intern("\\\\");
  static PyObject* const quote = modattr::intern("'");
  static PyObject* const escaped_quote = modattr::intern("\\'");
  ref step(PyUnicode_Replace(text, backslash, doubled, -1));
  if (!step) return nullptr;
  ref done(PyUnicode_Replace(step.p, quote, escaped_quote, -1));
  if (!done) return nullptr;
  return PyUnicode_FromFormat("'%U'", done.p);
}

// The text at the top level is quoted, inside a list it stays plain.
PyObject* text_at(PyObject* text, PyObject* top) {
  const int t = PyObject_IsTrue(top);
  if (t < 0) return nullptr;
  if (t) return quoted(text);
  return Py_NewRef(text);
}

int is_instance_of_global(PyObject* o, PyObject* name) {
  PyObject* cls = modattr::global(name);
  if (!cls) return -1;
  return PyObject_IsInstance(o, cls);
}

PyObject* encode(PyObject* self, PyObject* o, PyObject* top) {
  if (PyUnicode_Check(o)) return text_at(o, top);
  if (o == Py_None || o == Py_True || o == Py_False) return Py_NewRef(o);
  // int and float are registered Numbers for good; others ask numbers.Number.
  if (PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return Py_NewRef(o);
  const bool plain_sequence = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  int r = plain_sequence ? 0 : is_instance_of_global(o, s_Number);
  if (r < 0) return nullptr;
  if (r) return Py_NewRef(o);
  r = plain_sequence ? 1 : is_instance_of_global(o, s_Iterable);
  if (r < 0) return nullptr;
  if (r) {
    ref it(PyObject_GetIter(o));
    if (!it) return nullptr;
    ref out(PyList_New(0));
    if (!out) return nullptr;
    while (PyObject* item = PyIter_Next(it.p)) {
      ref held(item);
      // Through the object, so a subclass's _encode writes the items too.
      PyObject* call_args[] = {self, item, s_zero};
      ref enc(PyObject_VectorcallMethod(s_encode, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (!enc || PyList_Append(out.p, enc.p) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
  }
  ref text(PyObject_Str(o));
  if (!text) return nullptr;
  return text_at(text.p, top);
}

// --- StrModelAttr ---------------------------------------------------------------
// Bodies of fastfn callables: a[0] is the instance, then the parameters with
// their defaults filled in.

PyObject* attr_init(PyObject* const* a) {
  if (!check_name(a[1], "table name") || !check_name(a[2], "column name")) return nullptr;
  if (PyObject_SetAttr(a[0], s_name, a[1]) < 0 || PyObject_SetAttr(a[0], s_key, a[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// format(value, ''), as str.format fills a placeholder.
PyObject* placeholder(PyObject* value) { return PyObject_Format(value, s_empty); }

// "{}.{}" of the column's two names, read afresh.
PyObject* column_text(PyObject* self) {
  ref name(PyObject_GetAttr(self, s_name));
  if (!name) return nullptr;
  ref key(PyObject_GetAttr(self, s_key));
  if (!key) return nullptr;
  ref n(placeholder(name.p));
  if (!n) return nullptr;
  ref k(placeholder(key.p));
  if (!k) return nullptr;
  return PyUnicode_FromFormat("%U.%U", n.p, k.p);
}

// One condition: name, key, then self._encode(obj), filled into
// "{}.{}<before>{}<after>"; `parts` is the pair (before, after).
PyObject* condition(PyObject* const* a, PyObject* parts) {
  ref name(PyObject_GetAttr(a[0], s_name));
  if (!name) return nullptr;
  ref key(PyObject_GetAttr(a[0], s_key));
  if (!key) return nullptr;
  PyObject* call_args[] = {a[0], a[1]};
  ref enc(PyObject_VectorcallMethod(s_encode, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!enc) return nullptr;
  ref n(placeholder(name.p));
  if (!n) return nullptr;
  ref k(placeholder(key.p));
  if (!k) return nullptr;
  ref v(placeholder(enc.p));
  if (!v) return nullptr;
  return PyUnicode_FromFormat("%U.%U%U%U%U", n.p, k.p, PyTuple_GET_ITEM(parts, 0), v.p,
                              PyTuple_GET_ITEM(parts, 1));
}

// --- StrModel ----------------------------------------------------------------------

PyObject* model_init(PyObject* const* a) {
  if (!check_name(a[1], "table name")) return nullptr;
  if (PyObject_SetAttr(a[0], s_name, a[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* no_attribute(PyObject* self, PyObject* key) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, key);
  return nullptr;
}

PyObject* model_getattr(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* key = a[1];
  // A name that is no identifier is no column (hasattr/getattr with a
  // default keep working); a table without its own name has no columns
  // either, rather than asking itself for "name" without end.
  if (!PyUnicode_Check(key) || !is_identifier(key) || PyUnicode_Compare(key, s_name) == 0) {
    return no_attribute(self, key);
  }
  ref name(PyObject_GetAttr(self, s_name));
  if (!name) return nullptr;
  PyObject* cls = modattr::global(s_StrModelAttr);
  if (!cls) return nullptr;
  PyObject* call_args[] = {nullptr, name.p, key};
  return PyObject_Vectorcall(cls, call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// --- StrQuery ----------------------------------------------------------------------
// __init__ and filter take *args, which fastarg leaves out: they are
// vectorcall functions of their own (self, then the arguments; no keywords).

bool self_and_no_keywords(const char* qualname, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname,
                 PyTuple_GET_ITEM(kwnames, 0));
    return false;
  }
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", qualname);
    return false;
  }
  return true;
}

PyObject* query_init(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (!self_and_no_keywords("StrQuery.__init__", n, kwnames)) return nullptr;
  PyObject* self = args[0];
  ref fields(PyTuple_New(n - 1));
  if (!fields) return nullptr;
  for (Py_ssize_t i = 1; i < n; ++i) PyTuple_SET_ITEM(fields.p, i - 1, Py_NewRef(args[i]));
  ref filters(PyList_New(0));
  if (!filters) return nullptr;
  if (PyObject_SetAttr(self, s_fields, fields.p) < 0 || PyObject_SetAttr(self, s_filters, filters.p) < 0 ||
      PyObject_SetAttr(self, s_limit, Py_None) < 0 || PyObject_SetAttr(self, s_offset, Py_None) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* query_filter(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (!self_and_no_keywords("StrQuery.filter", n, kwnames)) return nullptr;
  PyObject* self = args[0];
  ref filters(PyObject_GetAttr(self, s_filters));
  if (!filters) return nullptr;
  for (Py_ssize_t i = 1; i < n; ++i) {
    ref r(PyObject_CallMethodOneArg(filters.p, s_append, args[i]));
    if (!r) return nullptr;
  }
  return Py_NewRef(self);
}

// The value of limit/offset: a whole number of 0 or more through int(),
// none to remove the part.  Anything else is refused before the query
// changes, so the text can only ever hold digits there.
PyObject* whole_count(PyObject* value, PyObject* what) {
  if (value == Py_None) return Py_NewRef(value);
  ref n(PyNumber_Long(value));
  if (!n) return nullptr;
  const int negative = PyObject_RichCompareBool(n.p, s_zero, Py_LT);
  if (negative < 0) return nullptr;
  if (negative) {
    PyErr_Format(PyExc_ValueError, "%U must be 0 or more, got %R", what, value);
    return nullptr;
  }
  return n.release();
}

// limit(limit) / offset(limit); `which` is the pair (field, word).
PyObject* set_count(PyObject* const* a, PyObject* which) {
  ref value(whole_count(a[1], PyTuple_GET_ITEM(which, 1)));
  if (!value || PyObject_SetAttr(a[0], PyTuple_GET_ITEM(which, 0), value.p) < 0) return nullptr;
  return Py_NewRef(a[0]);
}

// ".limit(%s)" of the value, or nothing when it is none.
PyObject* count_part(PyObject* self, PyObject* field, const char* word) {
  ref value(PyObject_GetAttr(self, field));
  if (!value) return nullptr;
  if (value.p == Py_None) return Py_NewRef(s_empty);
  ref text(PyObject_Str(value.p));
  if (!text) return nullptr;
  return PyUnicode_FromFormat(".%s(%U)", word, text.p);
}

PyObject* query_str(PyObject* const* a) {
  PyObject* self = a[0];
  ref fields(PyObject_GetAttr(self, s_fields));
  if (!fields) return nullptr;
  ref field_texts(PyList_New(0));
  if (!field_texts) return nullptr;
  {
    ref it(PyObject_GetIter(fields.p));
    if (!it) return nullptr;
    while (PyObject* item = PyIter_Next(it.p)) {
      ref held(item);
      ref text(PyObject_Str(item));
      if (!text || PyList_Append(field_texts.p, text.p) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  ref fields_part(PyUnicode_Join(s_comma, field_texts.p));
  if (!fields_part) return nullptr;
  ref filters(PyObject_GetAttr(self, s_filters));
  if (!filters) return nullptr;
  // Conditions are texts already; anything else fails here, as join does.
  ref filters_part(PyUnicode_Join(s_comma, filters.p));
  if (!filters_part) return nullptr;
  ref limit_part(count_part(self, s_limit, "limit"));
  if (!limit_part) return nullptr;
  ref offset_part(count_part(self, s_offset, "offset"));
  if (!offset_part) return nullptr;
  return PyUnicode_FromFormat("query(%U).filter(%U)%U%U", fields_part.p, filters_part.p, limit_part.p,
                              offset_part.p);
}

// --- classes -------------------------------------------------------------------------

void intern_names() {
  s_name = modattr::intern("name");
  s_key = modattr::intern("key");
  s_encode = modattr::intern("_encode");
  s_fields = modattr::intern("fields");
  s_filters = modattr::intern("filters");
  s_limit = modattr::intern("_limit");
  s_offset = modattr::intern("_offset");
  s_append = modattr::intern("append");
  s_StrModelAttr = modattr::intern("StrModelAttr");
  s_Number = modattr::intern("Number");
  s_Iterable = modattr::intern("Iterable");
  s_empty = modattr::intern("");
  s_comma = modattr::intern(", ");
  s_one = PyLong_FromLong(1);
  s_zero = PyLong_FromLong(0);
}

py::object make_column_class() {
  using fastarg::opt;
  pyclass::class_builder b("StrModelAttr", kModule);
  b.method("__init__", {"self", "name", "key"}, [](PyObject* const* a) { return attr_init(a); });
  b.method("_encode", {"self", "o", opt("top", py::int_(1))},
           [](PyObject* const* a) { return encode(a[0], a[1], a[2]); });
  b.method("__str__", {"self"}, [](PyObject* const* a) { return column_text(a[0]); });
  const std::pair<const char*, std::pair<const char*, const char*>> conditions[] = {
      {"__eq__", {"==", ""}},    {"__ne__", {"!=", ""}},   {"__lt__", {"<", ""}},   {"__gt__", {">", ""}},
      {"__le__", {"<=", ""}},    {"__ge__", {">=", ""}},   {"in_", {".in_(", ")"}}, {"is_", {".is_(", ")"}},
      {"any_", {".any_(", ")"}}, {"all_", {".all_(", ")"}}};
  for (const auto& [name, parts] : conditions) {
    b.method(
        name, {"self", "obj"}, [](PyObject* const* a, PyObject* p) { return condition(a, p); }, nullptr,
        py::make_tuple(py::str(parts.first), py::str(parts.second)));
  }
  b.doc("财务表的一列（表名 name、字段名 key）：比较与成员运算给出查询条件文本。");
  b.docs({{"__init__", "name 为表名，key 为字段名。"},
          {"in_", "条件文本 \"表.字段.in_(obj)\"：字段值在 obj 之中。"},
          {"is_", "条件文本 \"表.字段.is_(obj)\"。"},
          {"any_", "条件文本 \"表.字段.any_(obj)\"。"},
          {"all_", "条件文本 \"表.字段.all_(obj)\"。"}});
  return b.build();
}

py::object make_table_class() {
  pyclass::class_builder b("StrModel", kModule);
  b.method("__init__", {"self", "name"}, [](PyObject* const* a) { return model_init(a); });
  b.method("__str__", {"self"}, [](PyObject* const* a) { return PyObject_GetAttr(a[0], s_name); });
  b.method("__getattr__", {"self", "key"}, [](PyObject* const* a) { return model_getattr(a); });
  b.doc("按表名 name 指称的一张财务表；读取成员得到该表的一列 StrModelAttr。");
  b.docs({{"__init__", "name 为表名。"}});
  return b.build();
}

py::object make_query_class() {
  using P = namedfn::param;
  const auto var = P{"args", namedfn::var_positional};
  pyclass::class_builder b("StrQuery", kModule);
  b.put("__init__", namedfn::make_vector(query_init, "__init__", kModule, py::none(),
                                         namedfn::signature({P{"self"}, var}), "StrQuery.__init__"));
  b.put("filter", namedfn::make_vector(query_filter, "filter", kModule, py::none(),
                                       namedfn::signature({P{"self"}, var}), "StrQuery.filter"));
  b.method(
      "limit", {"self", "limit"}, [](PyObject* const* a, PyObject* w) { return set_count(a, w); }, nullptr,
      py::make_tuple(py::reinterpret_borrow<py::object>(s_limit), py::str("limit")));
  b.method(
      "offset", {"self", "limit"}, [](PyObject* const* a, PyObject* w) { return set_count(a, w); }, nullptr,
      py::make_tuple(py::reinterpret_borrow<py::object>(s_offset), py::str("offset")));
  b.method("__str__", {"self"}, [](PyObject* const* a) { return query_str(a); });
  b.doc("一条查询：选取的字段、条件、limit 与 offset；其文本形式为\n"
        "query(...).filter(...).limit(...).offset(...) 的查询文本。");
  b.docs({{"__init__", "选取的字段，按顺序给出（表或列）。"},
          {"filter", "把各个条件文本追加到查询的条件中，返回查询本身。"},
          {"limit", "设置返回条数（None 去掉），返回查询本身。"},
          {"offset", "设置偏移量（参数名为 limit；None 去掉），返回查询本身。"}});
  return b.build();
}

constexpr const char* kTables[] = {"bonus",         "valuation",     "balance",         "cashflow",
                                   "income",        "profit_report", "profit_forecast", "operating",
                                   "debtrepay",     "profit",        "growth",          "cashflow_sq",
                                   "income_sq",     "profit_sq",     "growth_sq",       "asharevalue",
                                   "ashareoperate", "asharedebt",    "ashareprofit"};

}  // namespace

void init(py::module_& m) {
  modattr::bind(m);
  intern_names();
  modattr::bring("numbers", "Number");
  modattr::bring("collections.abc", "Iterable");
  m.attr("StrModelAttr") = make_column_class();
  py::object model = make_table_class();
  m.attr("StrModel") = model;
  m.attr("StrQuery") = make_query_class();
  py::list all;
  for (const char* table : kTables) {
    m.attr(table) = model(table);
    all.append(table);
  }
  m.attr("__all__") = all;
  m.doc() =
      "财务表查询文本的构造。\n\n"
      "bonus、valuation、balance 等为各张财务表（StrModel），其成员为列（StrModelAttr），\n"
      "比较得到条件文本；StrQuery(字段...).filter(条件...).limit(n).offset(m) 得到查询文本。";
}

}  // namespace zx::sheet_forge

ZX_PYMODULE(sheet_forge, m) { zx::sheet_forge::init(m); }
