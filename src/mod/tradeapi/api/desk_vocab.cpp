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

// The result of the first (pattern, result) pair of cls.<table> that
// re.match finds in symbol; None when none does.
PyObject* first_match(PyObject* cls, PyObject* table_name, PyObject* symbol) {
  PyObject* re = modattr::global(s_re);  // borrowed
  if (!re) return nullptr;
  PyObject* table = PyObject_GetAttr(cls, table_name);
  if (!table) return nullptr;
  PyObject* it = PyObject_GetIter(table);
  Py_DECREF(table);
  if (!it) return nullptr;
  PyObject* result = nullptr;
  while (PyObject* pair = PyIter_Next(it)) {
    PyObject* seq = PySequence_Fast(pair, "MARKET 的表项须为(正则, 结果)对");
    Py_DECREF(pair);
    if (seq && PySequence_Fast_GET_SIZE(seq) != 2) {
      PyErr_SetString(PyExc_ValueError, "MARKET 的表项须为(正则, 结果)对");
      Py_CLEAR(seq);
    }
    if (!seq) break;
    PyObject* found = match_one(re, PySequence_Fast_GET_ITEM(seq, 0), symbol);
    if (found && found != Py_None) result = Py_NewRef(PySequence_Fast_GET_ITEM(seq, 1));
    Py_XDECREF(found);
    Py_DECREF(seq);
    if (!found || result) break;
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) {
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

py::tuple pairs(std::initializer_list<std::pair<const char*, py::object>> rows) {
  py::tuple t(rows.size());
  std::size_t i = 0;
  for (const auto& [pattern, result] : rows) t[i++] = py::make_tuple(py::str(pattern), result);
  return t;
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
      .put("re_convert", pairs({{R"(^(.+)\.SZ$)", int_(1)},
                                {R"(^(.+)\.SH$)", int_(2)},
                                {R"(^(1.+)\.OF$)", int_(1)},
                                {R"(^(5.+)\.OF$)", int_(2)},
                                {R"(^(.+)\.BJ$)", int_(3)}}))
      .put("re_revert", pairs({{R"(^(00|12|30|15|16|17|18)\d+$)", py::str("SZ")},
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
