// The trading vocabularies: side codes (SideMixin, SIDE), exchange patterns
// (MARKET) and price types (PRICETYPE).  Every operation is class-level and
// reads the tables of the class it is called on, so a derived class that
// redeclares a table is served by it.
#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

namespace {

PyObject* s_name = nullptr;
PyObject* s_value_map = nullptr;
PyObject* s_re_convert = nullptr;
PyObject* s_re_revert = nullptr;
PyObject* s_price_revert = nullptr;
PyObject* s_match = nullptr;
PyObject* s_re = nullptr;
PyObject* s_get = nullptr;
PyObject* s_items = nullptr;

// cls(num).name, or num itself where no member has that value (ValueError
// only; any other failure reaches the caller).
PyObject* side_revert(PyObject* const* a) {
  // A listed value is found in the enumeration's own value map, the first
  // thing cls(num) looks at; anything else takes the full call.
  PyObject* map = PyObject_GetAttr(a[0], s_value_map);
  if (map) {
    PyObject* hit =
        PyDict_CheckExact(map) && PyObject_Hash(a[1]) != -1 ? PyDict_GetItemWithError(map, a[1]) : nullptr;
    if (hit) {
      PyObject* name = PyObject_GetAttr(hit, s_name);
      Py_DECREF(map);
      return name;
    }
    Py_DECREF(map);
  }
  PyErr_Clear();
  PyObject* member = PyObject_CallOneArg(a[0], a[1]);
  if (!member) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(a[1]);
  }
  PyObject* name = PyObject_GetAttr(member, s_name);
  Py_DECREF(member);
  return name;
}

PyObject* s_re_module = nullptr;  // the genuine re module, kept for the process
PyObject* s_compile = nullptr;
PyObject* compiled_patterns = nullptr;  // pattern text -> re.compile(pattern)

// re.match(pattern, symbol).  While the module's `re` is Python's own, the
// compiled pattern is kept, which is what re.match itself does through
// re._compile, minus two Python frames per pattern; a replaced `re` is
// called as it is.
PyObject* match_one(PyObject* re, PyObject* pattern, PyObject* symbol) {
  if (re == s_re_module && PyUnicode_CheckExact(pattern)) {
    PyObject* compiled = PyDict_GetItemWithError(compiled_patterns, pattern);
    if (!compiled) {
      if (PyErr_Occurred()) return nullptr;
      PyObject* fresh = PyObject_CallMethodOneArg(re, s_compile, pattern);
      if (!fresh) return nullptr;
      if (PyDict_GET_SIZE(compiled_patterns) >= 512) PyDict_Clear(compiled_patterns);
      const int stored = PyDict_SetItem(compiled_patterns, pattern, fresh);
      Py_DECREF(fresh);
      if (stored < 0) return nullptr;
      compiled = fresh;  // now held by the dict
    }
    return PyObject_CallMethodOneArg(compiled, s_match, symbol);
  }
  PyObject* match = PyObject_GetAttr(re, s_match);
  if (!match) return nullptr;
  PyObject* call_args[2] = {pattern, symbol};
  PyObject* found = PyObject_Vectorcall(match, call_args, 2, nullptr);
  Py_DECREF(match);
  return found;
}

// Tries one (pattern, result) entry: 1 with *result set when the pattern
// matches, 0 when not, -1 on an error.
int try_entry(PyObject* re, PyObject* pattern, PyObject* value, PyObject* symbol, PyObject** result) {
  PyObject* found = match_one(re, pattern, symbol);
  if (!found) return -1;
  const bool hit = found != Py_None;
  Py_DECREF(found);
  if (hit) *result = Py_NewRef(value);
  return hit ? 1 : 0;
}

// One item of a table given as pairs (or a mapping's items()).
int try_pair(PyObject* re, PyObject* pair, PyObject* symbol, PyObject** result) {
  PyObject* seq = PySequence_Fast(pair, "MARKET 的表项须为(正则, 结果)对");
  if (!seq) return -1;
  int r = -1;
  if (PySequence_Fast_GET_SIZE(seq) != 2)
    PyErr_SetString(PyExc_ValueError, "MARKET 的表项须为(正则, 结果)对");
  else
    r = try_entry(re, PySequence_Fast_GET_ITEM(seq, 0), PySequence_Fast_GET_ITEM(seq, 1), symbol, result);
  Py_DECREF(seq);
  return r;
}

// Walks a plain dict in its order; the entry is held while re.match runs,
// in case the table changes under it.
int walk_dict(PyObject* re, PyObject* table, PyObject* symbol, PyObject** result) {
  Py_ssize_t pos = 0;
  PyObject *pattern, *value;
  while (PyDict_Next(table, &pos, &pattern, &value)) {
    Py_INCREF(pattern);
    Py_INCREF(value);
    const int r = try_entry(re, pattern, value, symbol, result);
    Py_DECREF(pattern);
    Py_DECREF(value);
    if (r != 0) return r;
  }
  return 0;
}

// Any other table: a mapping (walked through its items(), so an OrderedDict
// keeps its own order) or a sequence of (pattern, result) pairs.
int walk_items(PyObject* re, PyObject* table, PyObject* symbol, PyObject** result) {
  PyObject* items = PyObject_GetAttr(table, s_items);
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  }
  PyObject* source = table;
  if (items) {
    source = PyObject_CallNoArgs(items);
    Py_DECREF(items);
    if (!source) return -1;
  } else {
    Py_INCREF(source);
  }
  PyObject* it = PyObject_GetIter(source);
  Py_DECREF(source);
  if (!it) return -1;
  int r = 0;
  while (PyObject* pair = PyIter_Next(it)) {
    r = try_pair(re, pair, symbol, result);
    Py_DECREF(pair);
    if (r != 0) break;
  }
  Py_DECREF(it);
  return PyErr_Occurred() ? -1 : r;
}

// The result of the first entry of cls.<table> whose pattern re.match finds
// in symbol, in the table's order; None when none does.
PyObject* first_match(PyObject* cls, PyObject* table_name, PyObject* symbol) {
  PyObject* re = modattr::global(s_re);  // borrowed
  if (!re) return nullptr;
  PyObject* table = PyObject_GetAttr(cls, table_name);
  if (!table) return nullptr;
  PyObject* result = nullptr;
  const int r = PyDict_CheckExact(table) ? walk_dict(re, table, symbol, &result)
                                         : walk_items(re, table, symbol, &result);
  Py_DECREF(table);
  if (r < 0) {
    Py_XDECREF(result);
    return nullptr;
  }
  return result ? result : Py_NewRef(Py_None);
}

PyObject* price_type_revert(PyObject* cls, PyObject* num) {
  PyObject* table = PyObject_GetAttr(cls, s_price_revert);
  if (!table) return nullptr;
  PyObject* call_args[2] = {table, num};
  PyObject* r = PyObject_VectorcallMethod(s_get, call_args, 2, nullptr);
  Py_DECREF(table);
  return r;
}

// A market table: pattern text -> result, in the given order.
py::dict pattern_table(std::initializer_list<std::pair<const char*, py::object>> rows) {
  py::dict table;
  for (const auto& [pattern, result] : rows) table[py::str(pattern)] = result;
  return table;
}

}  // namespace

void define_vocabularies(py::module_& m) {
  s_name = modattr::intern("name");
  s_value_map = modattr::intern("_value2member_map_");
  s_re_convert = modattr::intern("re_convert");
  s_re_revert = modattr::intern("re_revert");
  s_price_revert = modattr::intern("price_revert");
  s_match = modattr::intern("match");
  s_re = modattr::intern("re");
  s_get = modattr::intern("get");
  s_items = modattr::intern("items");
  s_compile = modattr::intern("compile");
  s_re_module = py::module_::import("re").release().ptr();
  compiled_patterns = PyDict_New();

  pyclass::class_builder side_mixin("SideMixin", kModule);
  side_mixin.classmethod("revert", {"cls", "num"}, [](PyObject* const* a) { return side_revert(a); });
  py::object SideMixin = side_mixin.build();
  m.attr("SideMixin") = SideMixin;

  pyclass::class_builder side("SIDE", kModule, py::make_tuple(SideMixin, g("Enum")));
  const std::pair<const char*, int> members[] = {{"BUY", 0},
                                                 {"SALE", 1},
                                                 {"PURCHASE", 4},
                                                 {"REDEEM", 5},
                                                 {"FINANCE_BUY", 6},
                                                 {"STOCK_SALE", 7},
                                                 {"SALE_REPAY", 8},
                                                 {"BUY_REPAY", 9},
                                                 {"DIRECT_REPAY", 10},
                                                 {"STOCK_REPAY", 11},
                                                 {"STOCK_REPAY_TRANSFER", 14},
                                                 {"STOCK_LEFT_TRANSFER", 15},
                                                 {"IPO", 16}};
  for (const auto& [name, value] : members) side.put(name, py::int_(value));
  m.attr("SIDE") = side.build();

  using py::int_;
  pyclass::class_builder market("MARKET", kModule);
  market
      .put("re_convert", pattern_table({{R"(^(.+)\.SZ$)", int_(1)},
                                {R"(^(.+)\.SH$)", int_(2)},
                                {R"(^(1.+)\.OF$)", int_(1)},
                                {R"(^(5.+)\.OF$)", int_(2)},
                                {R"(^(.+)\.BJ$)", int_(3)}}))
      .put("re_revert", pattern_table({{R"(^(00|12|30|15|16|17|18)\d+$)", py::str("SZ")},
                               {R"(^(11|60|688|689|5)\d+$)", py::str("SH")},
                               {R"(^(4|8|9)\d+$)", py::str("BJ")}}))
      .classmethod("convert", {"cls", "symbol"},
                   [](PyObject* const* a) { return first_match(a[0], s_re_convert, a[1]); })
      .classmethod("revert", {"cls", "symbol"},
                   [](PyObject* const* a) { return first_match(a[0], s_re_revert, a[1]); });
  m.attr("MARKET") = market.build();

  py::dict prices;
  prices[int_(0)] = py::str("限价单");
  prices[int_(3)] = py::str("市价单");
  pyclass::class_builder price_type("PRICETYPE", kModule);
  price_type.put("price_revert", prices).classmethod("revert", {"cls", "num"}, [](PyObject* const* a) {
    return price_type_revert(a[0], a[1]);
  });
  m.attr("PRICETYPE") = price_type.build();
}

}  // namespace zx::desk
