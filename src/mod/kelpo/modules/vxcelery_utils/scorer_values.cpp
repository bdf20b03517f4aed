// Value lists: the parser of a backtest's daily values, the date alignment,
// the daily return series and the batch driver.
#include <cmath>

#include "common/modglobal.hpp"
#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_direct.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_pass.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_registry.hpp"

namespace zx::scorer::members {

namespace {

py::object strip(py::handle s) { return steal(PyObject_CallMethodNoArgs(s.ptr(), ZX_NAME("strip"))); }

py::object split(py::handle s, const char* sep) {
  return steal(PyObject_CallMethodOneArg(s.ptr(), ZX_NAME("split"), py::str(sep).ptr()));
}

}  // namespace

SC_MEMBER(getValueListFromBackTestJson) {
  return guarded([&]() -> py::object {
    py::object days = steal(PyObject_GetItem(a[0], ZX_NAME("everydayIncomeStr")));
    if (!PyUnicode_Check(days.ptr())) {
      PyErr_Format(PyExc_TypeError, "everydayIncomeStr must be str, not %s", Py_TYPE(days.ptr())->tp_name);
      throw py::error_already_set();
    }
    py::list out;
    for (py::handle piece : split(days, ",")) {
      if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
      py::object parts = split(piece, ";");
      if (py::len(parts) != 2) {
        PyErr_Format(PyExc_ValueError, "a day must be written date;value, not %R", piece.ptr());
        throw py::error_already_set();
      }
      // Blanks around the date and the value are no part of either.
      py::object date = strip(parts[py::int_(0)]);
      // float()'s own rules: underscores, inf and nan words, no locale.
      py::object value = steal(PyFloat_FromString(strip(parts[py::int_(1)]).ptr()));
      out.append(py::make_tuple(date, value));
    }
    return ok(out);
  });
}

SC_MEMBER(filterItemList) {
  py::handle white = a[1];
  py::list out;
  for (py::handle item : py::reinterpret_borrow<py::object>(a[0])) {
    auto [date, value] = unpack2(item);
    const int keep = PySequence_Contains(white.ptr(), date.ptr());
    if (keep < 0) throw py::error_already_set();
    if (keep) out.append(py::make_tuple(date, value));
  }
  return out;
}

namespace {

// The value list's dates are the benchmark's, one each, in the same order:
// their common dates are all of either, with no set to build.
bool same_dates(py::handle value_list, py::handle index_dates) {
  PyObject *vl = value_list.ptr(), *dates = index_dates.ptr();
  if (!PyList_CheckExact(vl) || !PyList_CheckExact(dates) || PyList_GET_SIZE(vl) != PyList_GET_SIZE(dates))
    return false;
  return pass::same_ordered_texts(vl, dates);
}

}  // namespace

SC_MEMBER(modValueList) {
  py::handle value_list = a[0];
  if (truth(get(self, ZX_NAME("calculate_no_index")))) return py::reinterpret_borrow<py::object>(value_list);
  if (same_dates(value_list, get(self, ZX_NAME("date_list"))))
    return py::reinterpret_borrow<py::object>(value_list);
  py::list target;
  for (py::handle item : value_list) target.append(item[py::int_(0)]);
  py::object index_dates = get(self, ZX_NAME("date_list"));
  py::object common =
      steal(PyNumber_And(steal(PySet_New(target.ptr())).ptr(), steal(PySet_New(index_dates.ptr())).ptr()));
  const std::size_t k = length(common);
  if (k == length(value_list) && k == length(index_dates))
    return py::reinterpret_borrow<py::object>(value_list);
  set(self, ZX_NAME("market_price_list"),
      call(self, ZX_NAME("filterItemList"), {get(self, ZX_NAME("market_price_list")), common}));
  set(self, ZX_NAME("market_ratio_list"),
      call(self, ZX_NAME("filterItemList"), {get(self, ZX_NAME("market_ratio_list")), common}));
  py::object result = call(self, ZX_NAME("filterItemList"), {value_list, common});
  py::list sorted = steal(PySequence_List(common.ptr()));
  if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
  set(self, ZX_NAME("date_list"), sorted);
  return result;
}

// ---- daily return series --------------------------------------------------------

SC_MEMBER(getShouyiList) {
  return guarded([&]() -> py::object {
    py::handle md = a[2];
    const bool ratio = truth(a[1]);
    PyObject* key = ratio ? ZX_NAME("RatioList") : ZX_NAME("DetaList");
    if (memo_has(md, key)) return ok(memo_get(md, key));
    if (length(a[0]) < 2) return store_ok(md, key, py::list());
    return store_ok(md, key, pass::series_list(*read_pairs(a[0]), ratio));
  });
}

SC_MEMBER(getDeltaShouyiList) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("DeltaShouyiList"))) return ok(memo_get(md, ZX_NAME("DeltaShouyiList")));
    auto [flag, returns] = unpack_result(call_md(self, ZX_NAME("getShouyiList"), {a[0]}, md));
    if (!flag) return fail("getShouyiList error");
    const std::vector<double> bench = second_members(call(self, ZX_NAME("getBenchMarkRatioList"), {}));
    // One excess return per daily return: unequal lengths are never paired.
    const std::vector<double> excess = measures::subtract(doubles(returns), bench);
    py::list answer = float_list(excess);
    pass::keep_numbers(answer.ptr(), excess);
    if (!md.is_none()) {
      py::list kept = pass::copy_of(answer);
      pass::keep_numbers(kept.ptr(), excess);
      memo_put(md, ZX_NAME("DeltaShouyiList"), kept);
    }
    return ok(answer);
  });
}

SC_MEMBER(getDeltaValueList) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("DeltaValueList"))) return ok(memo_get(md, ZX_NAME("DeltaValueList")));
    auto [flag, excess_obj] = unpack_result(call_md(self, ZX_NAME("getDeltaShouyiList"), {a[0]}, md));
    if (!flag) return fail("get getDeltaShouyiList error");
    const std::vector<double> excess = doubles(excess_obj);
    py::object first = steal(PySequence_GetItem(a[0], 0));
    const auto read = read_pairs(a[0]);
    const pairs& p = *read;
    if (excess.size() + 1 < p.size()) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      throw py::error_already_set();
    }
    py::list curve;
    curve.append(first);
    double running = p.values[0];
    for (std::size_t i = 1; i < p.size(); ++i) {
      running = running * (1.0 + excess[i - 1]);
      curve.append(py::make_tuple(p.dates[i], running));
    }
    return store_ok(md, ZX_NAME("DeltaValueList"), curve);
  });
}

// ---- batch driver ---------------------------------------------------------------

namespace {

// A numpy scalar or 0-d array, or another object with __float__ that is no
// sequence and no text.
bool zero_dim_number(py::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr())) return false;
  if (!PyObject_HasAttrString(v.ptr(), "__float__")) return false;
  if (!PySequence_Check(v.ptr())) return true;
  PyObject* ndim = PyObject_GetAttrString(v.ptr(), "ndim");
  if (!ndim) {
    PyErr_Clear();
    return false;
  }
  const long n = PyLong_AsLong(ndim);
  Py_DECREF(ndim);
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n == 0;
}

// The "%.4f" reading of one memo value, or None; a value that is no single
// number is warned about.
py::object rounded(py::handle self, py::handle key, py::handle value) {
  try {
    const bool number = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || zero_dim_number(value);
    if (!number) {
      PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(value.ptr())->tp_name);
      throw py::error_already_set();
    }
    const double x = as_double(value);
    if (std::isnan(x) || std::isinf(x)) return py::none();
    return py::float_(measures::round4(x));
  } catch (py::error_already_set& e) {
    warn(self,
         py::str("convert measure ") + text(key) + py::str(" fail-warn: ") + text(e.value()) + py::str("."));
    return py::none();
  }
}

// checkAndPreIndexOk of the code, its own body run without the call where
// it is the class's own, and not run where it would change nothing.
bool prepare(py::handle self, py::handle code) {
  if (!direct::prepare_is_own(self)) return truth(call(self, ZX_NAME("checkAndPreIndexOk"), {code}));
  if (direct::prepare_known(self, code)) return true;
  PyObject* const arg[] = {code.ptr()};
  if (!truth(checkAndPreIndexOk(self, arg))) return false;
  direct::prepare_seen(self, code);
  return true;
}

py::object batch_body(py::handle self, PyObject* const* a) {
  pass::scope converted_once;
  py::handle value_list = a[0], white = a[1], black = a[2], md = a[3];
  // The key list is made only where a pass needs it when the class's own
  // getWhiteMeasureList would give all keys (nothing else to see of it).
  py::object chosen;
  const bool all_by_default = direct::default_keys(self, white, black, chosen);
  if (!all_by_default)
    chosen = call_kw(self, ZX_NAME("getWhiteMeasureList"), {},
                     {{ZX_NAME("white_list"), white}, {ZX_NAME("black_list"), black}});
  // All keys, no memo: a pass may be computed at once (see scorer_direct.hpp).
  const bool at_once = md.is_none() && (all_by_default || direct::all_keys(chosen, black));
  py::dict code_measure_dict;
  const std::size_t given = length(value_list);
  for (py::handle code : get(self, ZX_NAME("index_code_list"))) {
    if (!prepare(self, code)) {
      warn(self, py::str("prepare index not ok,code:") + text(code));
      continue;
    }
    // A list of the benchmark's own days is measured as it is, with no
    // alignment to make.
    bool unaligned = false;
    if (at_once) {
      if (py::object result = direct::measure(self, value_list, &unaligned)) {
        code_measure_dict[code] = result;
        code_measure_dict[py::none()] = result;
        continue;
      }
    }
    py::object mod_value_list = call(self, ZX_NAME("modValueList"), {value_list});
    if (!truth(get(self, ZX_NAME("calculate_no_index")))) {
      // Days the benchmark lacks are measured as if they were not there: say so.
      const std::size_t kept = length(mod_value_list);
      if (kept < given)
        warn(self, py::str("align value list drop " + std::to_string(given - kept) + " of " +
                           std::to_string(given) + " days,code:") +
                       text(code));
      if (kept < 2) {
        warn(self, py::str("align value list less than 2 days,code:") + text(code));
        continue;
      }
    }
    if (at_once && unaligned) {
      if (py::object result = direct::measure(self, mod_value_list)) {
        code_measure_dict[code] = result;
        code_measure_dict[py::none()] = result;
        continue;
      }
    }
    if (!chosen) chosen = direct::key_list();
    py::object memo =
        md.is_none() ? py::object(py::dict()) : module_global(ZX_NAME("copy")).attr("deepcopy")(md);
    for (py::handle key : chosen) {
      const int blocked = PySequence_Contains(black.ptr(), key.ptr());
      if (blocked < 0) throw py::error_already_set();
      if (blocked || memo_has(memo, key.ptr())) continue;
      py::object fn = call(self, ZX_NAME("getMeasureFunction"), {key});
      if (fn.is_none()) {
        warn(self, py::str("unknown function for measure:") + text(key));
        continue;
      }
      static PyObject* kwnames = [] {
        PyObject* t = PyTuple_New(1);
        PyTuple_SET_ITEM(t, 0, PyUnicode_InternFromString("measure_dict"));
        return t;
      }();
      PyObject* argv[] = {mod_value_list.ptr(), memo.ptr()};
      auto [flag, _] = unpack_result(steal(PyObject_Vectorcall(fn.ptr(), argv, 1, kwnames)));
      if (!flag) warn(self, py::str("calculate measure ") + text(key) + py::str(" fail-warn"));
    }
    py::dict result;
    py::object items = steal(PyObject_CallMethodNoArgs(memo.ptr(), ZX_NAME("items")));
    for (py::handle kv : items) {
      auto [key, value] = unpack2(kv);
      const int wanted = PySequence_Contains(chosen.ptr(), key.ptr());
      if (wanted < 0) throw py::error_already_set();
      if (!wanted) continue;
      result[key] = rounded(self, key, value);
    }
    code_measure_dict[code] = result;
    code_measure_dict[py::none()] = result;
  }
  return ok(code_measure_dict);
}

}  // namespace

SC_MEMBER(batchMeasure) {
  return guarded([&] { return batch_body(self, a); });
}

SC_MEMBER(clearMeasure) { return py::none(); }

}  // namespace zx::scorer::members
