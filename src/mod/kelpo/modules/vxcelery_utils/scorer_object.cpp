// The constructor, the table resets and filing, the registry operations and
// pickling.
#include "common/modglobal.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_registry.hpp"

namespace zx::scorer::members {

namespace {

py::object new_dict() { return py::dict(); }
py::object new_list() { return py::list(); }

// The module's own bindings that pickling restores by reference.
constexpr std::pair<const char*, const char*> by_reference[] = {{"logger", "system_log"},
                                                                {"hq_api", "get_price"}};

}  // namespace

SC_MEMBER(init) {
  set(self, ZX_NAME("index_code_list"), new_list());
  // Both resets go through the object, so a subclass's version runs, and it runs before the fields
  // set below exist.
  call(self, ZX_NAME("init_oneIndexData"), {});
  call(self, ZX_NAME("init_allIndexData"), {});
  set(self, ZX_NAME("hq_api"), module_global(ZX_NAME("get_price")));
  set(self, ZX_NAME("logger"), module_global(ZX_NAME("system_log")));
  set(self, ZX_NAME("fq"), py::str("post"));
  set(self, ZX_NAME("default_index"), py::str("000300.SH"));
  set(self, ZX_NAME("calculate_no_index"), py::bool_(false));
  set(self, ZX_NAME("calendarDays"), py::none());
  set(self, ZX_NAME("risk_free_rate"), py::float_(0.0325));
  // The keys interned: a batch tells the list as built by the objects it holds.
  py::list keys;
  for (const auto& r : registry::rows) keys.append(steal(PyUnicode_InternFromString(r.key)));
  set(self, ZX_NAME("measure_list"), keys);
  py::dict table;
  // Calculators are looked up on the instance once, here, so a subclass's override enters the
  // table, while one put on the object later does not. keys[i] and rows[i] must stay in step.
  for (std::size_t i = 0; i < registry::rows.size(); ++i)
    table[keys[i]] = self.attr(registry::rows[i].calculator);
  set(self, ZX_NAME("measure_function"), table);
  return py::none();
}

// Puts new containers in place instead of emptying the old ones: init_codeIndexData files these
// same objects under a code, and clearing them would empty that code's filed tables too.
SC_MEMBER(init_oneIndexData) {
  set(self, ZX_NAME("market_ratio_dict"), new_dict());
  set(self, ZX_NAME("market_price_dict"), new_dict());
  set(self, ZX_NAME("market_price_list"), new_list());
  set(self, ZX_NAME("market_value_list"), new_list());
  set(self, ZX_NAME("market_ratio_list"), new_list());
  set(self, ZX_NAME("date_list"), new_list());
  return py::none();
}

// Forgets the tables filed for every code; the current ones are left as they are.
SC_MEMBER(init_allIndexData) {
  for (PyObject* name : {ZX_NAME("market_ratio_dict_dict"), ZX_NAME("market_price_dict_dict"),
                         ZX_NAME("market_price_list_dict"), ZX_NAME("market_value_list_dict"),
                         ZX_NAME("market_ratio_list_dict"), ZX_NAME("date_list_dict")})
    set(self, name, new_dict());
  return py::none();
}

SC_MEMBER(init_codeIndexData) {
  py::handle code = a[0];
  // Files references, not copies: a later change made in place to a current table shows in the
  // filed one as well, until init_oneIndexData swaps in new containers. Filing a code again
  // replaces its entries.
  for (const auto& [per_code, current] : twin_tables()) {
    py::object d = get(self, per_code);
    py::object t = get(self, current);
    if (PyObject_SetItem(d.ptr(), code.ptr(), t.ptr()) < 0) throw py::error_already_set();
  }
  return py::none();
}

// ---- registry ---------------------------------------------------------------

SC_MEMBER(getAllMeaureList) { return get(self, ZX_NAME("measure_list")); }

SC_MEMBER(getMeasureFunction) {
  py::object table = get(self, ZX_NAME("measure_function"));
  const int has = PySequence_Contains(table.ptr(), a[0]);
  if (has < 0) throw py::error_already_set();
  // An unknown key gives None rather than KeyError; an unhashable one still raises.
  if (!has) return py::none();
  return steal(PyObject_GetItem(table.ptr(), a[0]));
}

SC_MEMBER(getWhiteMeasureList) {
  py::handle white = a[0], black = a[1];
  py::object all = call(self, ZX_NAME("getAllMeaureList"), {});
  // A non-empty white list replaces the full list, keeping its own order and duplicates: white [x,
  // y, x] with black [y] gives [x, x]. The result is a new list, so changing it leaves
  // measure_list alone.
  py::object base = length(white) > 0 ? py::reinterpret_borrow<py::object>(white) : all;
  py::list out;
  for (py::handle key : base) {
    const int skip = PySequence_Contains(black.ptr(), key.ptr());
    if (skip < 0) throw py::error_already_set();
    if (!skip) out.append(key);
  }
  return out;
}

namespace {
// Dicts keep insertion order, so rows are entered by position, counted from 1: positions 2, 1, 3
// put the second row first. A row whose position lies outside 1 to the row count is left out.
template <class Pos>
py::dict ordered_table(Pos pos, bool names) {
  py::dict d;
  for (int p = 1; p <= static_cast<int>(registry::rows.size()); ++p)
    for (const auto& r : registry::rows)
      if (pos(r) == p) d[py::str(r.key)] = py::str(names ? r.name : r.description);
  return d;
}
}  // namespace

// Builds a new dict at each call, so changes made to one handed out earlier do not carry over.
SC_MEMBER(getMeasureNameDict) {
  set(self, ZX_NAME("measure_name_dict"),
      ordered_table([](const registry::row& r) { return r.name_pos; }, true));
  return get(self, ZX_NAME("measure_name_dict"));
}

SC_MEMBER(getMeasureDescription) {
  set(self, ZX_NAME("measure_descp"),
      ordered_table([](const registry::row& r) { return r.descr_pos; }, false));
  return get(self, ZX_NAME("measure_descp"));
}

SC_MEMBER(getPercentKeyList) {
  py::list keys;
  for (const char* k : registry::percent_keys) keys.append(py::str(k));
  set(self, ZX_NAME("percent_key_list"), keys);
  return get(self, ZX_NAME("percent_key_list"));
}

// ---- pickling -------------------------------------------------------------------

// The state is the instance __dict__, with the module's logger and price
// function replaced by the names they are restored from.
SC_MEMBER(getstate) {
  // A shallow copy, so that writing None below does not touch the live object's fields.
  py::dict state = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("copy")();
  py::list refs;
  for (const auto& [field, binding] : by_reference) {
    // Compared by identity: a logger or price function that was replaced on the instance stays in
    // the state as itself.
    if (state.contains(field) && py::object(state[field]).is(modattr::get(binding))) {
      state[field] = py::none();  // keeps its place in the field order
      refs.append(py::str(field));
    }
  }
  return py::make_tuple(state, refs);
}

SC_MEMBER(setstate) {
  py::handle state = a[0];
  py::dict d = self.attr("__dict__");
  // A 2-tuple is what getstate gives; anything else is taken as a plain mapping of fields.
  if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
    auto [fields, refs] = unpack2(state);
    d.attr("update")(fields);
    // Runs after the update, so that the module's present bindings overwrite the None
    // placeholders. Names not in by_reference are passed over.
    for (py::handle field : refs) {
      for (const auto& [name, binding] : by_reference)
        if (py::str(name).equal(field)) d[field] = modattr::get(binding);
    }
  } else {
    d.attr("update")(state);
  }
  return py::none();
}

}  // namespace zx::scorer::members
