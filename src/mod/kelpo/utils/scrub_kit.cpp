// Factor-table cleaning: clipping of extreme values and rescaling of the
// floating-point columns of a data frame, one named step after another.
//
// A step takes the frame's values as one float64 buffer, runs in src/core
// column by column (no Python call per value) and wraps the result in a new
// frame with the input's labels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "core/scrub/steps.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zx::scrub_kit {

namespace {

constexpr const char* kModule = "zantrix.mod.kelpo.utils.scrub_kit";

bool same_dtype(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Python's truth of an answer (numpy's or a replaced object's): its own
// error where it has none (an array's ambiguity).
bool truth(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The frame's values as float64, rows × columns: no copy when every column
// is float64 already, one conversion otherwise.
py::array float_values(py::handle df, py::handle dtypes, py::handle f64) {
  bool all_f64 = true;
  for (py::handle dt : dtypes) {
    if (!same_dtype(dt, f64)) {
      all_f64 = false;
      break;
    }
  }
  if (all_f64) return py::array::ensure(df.attr("values"));
  py::object nan = modattr::get("np").attr("nan");
  return py::array::ensure(df.attr("to_numpy")("dtype"_a = f64, "na_value"_a = nan));
}

// Floating-point columns narrower than float64 come back in their own type,
// as pandas' arithmetic keeps them; the percentage score is float64 always.
py::object restore_widths(py::object frame, py::handle dtypes, py::handle f64) {
  py::object np = modattr::get("np");
  py::object floating = np.attr("floating");
  py::object issubdtype = np.attr("issubdtype");
  std::vector<std::pair<std::size_t, py::object>> narrow;
  std::size_t j = 0;
  for (py::handle dt : dtypes) {
    if (!same_dtype(dt, f64) && truth(issubdtype(dt, floating))) {
      narrow.emplace_back(j, py::reinterpret_borrow<py::object>(dt));
    }
    ++j;
  }
  if (narrow.empty()) return frame;
  if (narrow.size() == j) {
    bool one_type = true;
    for (auto& [k, dt] : narrow) one_type = one_type && same_dtype(dt, narrow.front().second);
    if (one_type) return frame.attr("astype")(narrow.front().second);
  }
  py::object iloc = frame.attr("iloc");
  for (auto& [k, dt] : narrow) {
    frame.attr("isetitem")(
        k, iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)].attr("astype")(dt));
  }
  return frame;
}

// A frame's labels and its values as one float64 buffer, rows x columns.
struct step_input {
  py::object index;
  py::object columns;
  py::object dtypes;
  py::object f64;
  py::array values;
};

step_input take_input(py::handle df) {
  step_input in;
  in.columns = df.attr("columns");
  in.index = df.attr("index");
  in.dtypes = df.attr("dtypes").attr("values");
  in.f64 = modattr::get("np").attr("dtype")("float64");
  in.values = float_values(df, in.dtypes, in.f64);
  if (!in.values || in.values.ndim() != 2) throw py::type_error("需要二维的数值表");
  return in;
}

scrub::table table_of(const py::array& values) {
  return {static_cast<const double*>(values.data()), static_cast<std::size_t>(values.shape(0)),
          static_cast<std::size_t>(values.shape(1)),
          values.strides(0) / static_cast<py::ssize_t>(sizeof(double)),
          values.strides(1) / static_cast<py::ssize_t>(sizeof(double))};
}

// A new buffer for the result of step `s` over `values`: row-major where the
// step sweeps the rows of a row-major table, column-major otherwise.
py::array new_values(scrub::step s, const py::array& values) {
  const std::vector<py::ssize_t> shape{values.shape(0), values.shape(1)};
  if (scrub::keeps_rows(s, table_of(values))) return py::array_t<double, py::array::c_style>(shape);
  return py::array_t<double, py::array::f_style>(shape);
}

// One step from `values` into `dest`, laid out as new_values gives; `dest`
// may be the buffer of `values` itself when that is a buffer of ours of
// that layout.
void clean_into(scrub::step s, const py::array& values, py::array& dest) {
  const scrub::table in = table_of(values);
  double* out = static_cast<double*>(dest.mutable_data());
  const bool rows = scrub::keeps_rows(s, in);
  py::gil_scoped_release unlocked;
  if (rows) {
    scrub::apply_rows(s, in, out);
  } else {
    scrub::apply(s, in, out);
  }
}

// Step `s` over a buffer of ours: in place where its layout is the one the
// step writes, else into a new one.  Returns the buffer holding the result.
py::array step_on_own(scrub::step s, py::array values) {
  const scrub::table in = table_of(values);
  const bool in_place = scrub::keeps_rows(s, in) || in.row_step == 1 || in.rows <= 1;
  py::array dest = in_place ? values : new_values(s, values);
  clean_into(s, values, dest);
  return dest;
}

py::object make_frame(const py::array& values, py::handle index, py::handle columns) {
  return modattr::get("pd").attr("DataFrame")(values, "index"_a = index, "columns"_a = columns,
                                              "copy"_a = false);
}

py::object run_step(scrub::step s, const step_input& in) {
  py::array out = new_values(s, in.values);
  clean_into(s, in.values, out);
  py::object frame = make_frame(out, in.index, in.columns);
  if (s == scrub::step::percentage_score) return frame;
  return restore_widths(std::move(frame), in.dtypes, in.f64);
}

py::object run_step(scrub::step s, py::handle df) { return run_step(s, take_input(df)); }

bool all_float64(py::handle dtypes, py::handle f64) {
  for (py::handle dt : dtypes) {
    if (!same_dtype(dt, f64)) return false;
  }
  return true;
}

constexpr scrub::step kSteps[] = {scrub::step::median_extremum,   scrub::step::triple_deviation,
                                  scrub::step::four_point,        scrub::step::standardize,
                                  scrub::step::range_standardize, scrub::step::range_normalization,
                                  scrub::step::percentage_score};

// The step callables this module made, to know a frame that one of them
// returned (new, held by nobody else).
PyObject* own_steps[std::size(kSteps)];

// The step's place in kSteps, or -1 for a callable of another kind.
int own_step(py::handle fn) {
  for (int k = 0; k < static_cast<int>(std::size(kSteps)); ++k) {
    if (fn.ptr() == own_steps[k]) return k;
  }
  return -1;
}

// The cleaned float part back beside the other columns, row for row.  Steps
// keep the labels, so the parts line up by position even where labels
// repeat; a step added by research code that changes the labels is joined
// by label, as join does.  Both parts are new tables of this call (the
// column selection copies) when our own step made the last one: they are
// put together without a further copy.  Such a part keeps the selected
// columns, so it can share a label with the other part only where the
// table's labels repeat.
py::object put_together(py::handle df, py::object unfloat, py::object part, bool part_is_new) {
  py::object left_index = unfloat.attr("index");
  py::object right_index = part.attr("index");
  if (!left_index.is(right_index) && !truth(left_index.attr("equals")(right_index))) {
    return unfloat.attr("join")(part);
  }
  const bool disjoint = part_is_new && truth(df.attr("columns").attr("is_unique"));
  py::object overlap;
  if (!disjoint) overlap = unfloat.attr("columns").attr("intersection")(part.attr("columns"));
  if (overlap && py::len(overlap)) {
    // The labels' own text, whatever it holds.
    py::object text = py::str("columns overlap but no suffix specified: {}").format(overlap);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
  }
  py::object concat = modattr::get("pd").attr("concat");
  if (part_is_new) return concat(py::make_tuple(unfloat, part), "axis"_a = 1, "copy"_a = false);
  return concat(py::make_tuple(unfloat, part), "axis"_a = 1);
}

py::object clean(py::handle df, py::handle clean_ty) {
  if (!truth(clean_ty)) return py::reinterpret_borrow<py::object>(df);
  py::object names = clean_ty.attr("split")("-");
  py::object floating = modattr::get("np").attr("floating");
  py::object unfloat = df.attr("select_dtypes")("exclude"_a = floating);
  py::object part = df.attr("select_dtypes")("include"_a = floating);
  py::str prefix("_");
  bool part_is_new = false;
  // Our own steps, one after another on float64 columns, run on one buffer
  // of ours: the first writes it, the next clean it in place, and it becomes
  // a frame once, when a step of another kind or the end comes.
  std::optional<py::array> pending;
  py::object index, columns;
  for (py::handle name : names) {
    // Found at each call, so a step research code adds to the module is used.
    py::object fn = modattr::self().attr(prefix + py::reinterpret_borrow<py::object>(name));
    const int k = own_step(fn);
    if (k >= 0 && pending) {
      pending = step_on_own(kSteps[k], *pending);
      continue;
    }
    if (k >= 0) {
      step_input in = take_input(part);
      part_is_new = true;
      if (!all_float64(in.dtypes, in.f64)) {
        // narrower floats come back in their own type after each step
        part = run_step(kSteps[k], in);
        continue;
      }
      pending = new_values(kSteps[k], in.values);
      clean_into(kSteps[k], in.values, *pending);
      index = std::move(in.index);
      columns = std::move(in.columns);
      continue;
    }
    if (pending) {
      part = make_frame(*pending, index, columns);
      pending.reset();
    }
    part = fn(part);
    part_is_new = false;
  }
  if (pending) part = make_frame(*pending, index, columns);
  return put_together(df, std::move(unfloat), std::move(part), part_is_new);
}

// Name and help text, the text followed by a line break and four blanks.
constexpr std::pair<const char*, const char*> kStepNames[] = {
    {"_median_extremum", "去极值:中位数法\n    "},
    {"_triple_deviation", "去极值：3倍标准差法\n    "},
    {"_four_point", "去极值：四分位法\n    "},
    {"_standardize", "因子无量纲化处理:标准化法\n    "},
    {"_range_standardize", "因子无量纲化处理：极差标准化法\n    "},
    {"_range_normalization", "因子无量纲化处理：极差正规化法\n    "},
    {"_percentage_score", "因子无量纲化处理：百分比打分法\n    "},
};

}  // namespace

void init(py::module_& m) {
  modattr::bind(m);
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  py::detail::npy_api::get();
  m.attr("factor_clean") =
      fastfn::function({"factor_clean", "", kModule, "df数据清理，clean_ty清洗方式\n    "},
                       {"df", "clean_ty"}, [](PyObject* const* a) { return clean(a[0], a[1]); });
  for (std::size_t k = 0; k < std::size(kSteps); ++k) {
    const auto [name, help] = kStepNames[k];
    // The step rides along as its number.
    py::object fn = fastfn::function(
        {name, "", kModule, help}, {"df"},
        [](PyObject* const* a, PyObject* which) { return run_step(kSteps[PyLong_AsSize_t(which)], a[0]); },
        py::int_(k));
    // Held for the process's life: a replaced step is never freed, so no
    // other object can come to share its address.
    own_steps[k] = fn.inc_ref().ptr();
    m.attr(name) = fn;
  }
  m.doc() =
      "因子表的清洗。\n\n"
      "factor_clean(df, clean_ty) 按 clean_ty 中以 \"-\" 连接的步骤名依次清洗 DataFrame 的浮点列：\n"
      "去极值（median_extremum、triple_deviation、four_point）与因子无量纲化处理（standardize、\n"
      "range_standardize、range_normalization、percentage_score）；其余列原样放在前面。";
}

}  // namespace zx::scrub_kit

ZX_PYMODULE(scrub_kit, m) { zx::scrub_kit::init(m); }
