// The figure of one backtest result: thirteen summary figures with the
// drawdown text, the strategy and benchmark curves with the marks of the
// deepest drawdown and the longest drawdown period, and the user's own
// series; shown in a window, written to a PNG file, or both.
//
// Only `gettext` is bound at load; matplotlib and numpy are imported by the
// call, so loading the module costs nothing where no figure is drawn.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "common/cjk_fonts.hpp"
#include "common/docs.hpp"
#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyvalue.hpp"
#include "core/drawdown/drawdown.hpp"
#include "core/fs/atomic_file.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zx::analyser_plot {

namespace {

constexpr const char* kModule = "zantrix.mod.analyser.plot";
constexpr const char* kRed = "#aa4643";
constexpr const char* kBlue = "#4572a7";
constexpr const char* kBlack = "#000000";
constexpr int kFontSize = 12;
constexpr int kValueFontSize = 11;

bool truth(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// --- the label function ------------------------------------------------------------

// _(txt): the framework's gettext of the text, both unchanged; gettext is the
// module's global at each call.  Made once and kept for the life of the
// process (never freed after the interpreter is gone).
py::object label_function() {
  static PyObject* fn = fastfn::function({"_", "plot_result.<locals>._", kModule}, {"txt"},
                                         [](PyObject* const* a) -> PyObject* {
                                           PyObject* gettext = modattr::global(ZX_NAME("gettext"));
                                           if (!gettext) return nullptr;
                                           return PyObject_CallOneArg(gettext, a[0]);
                                         })
                            .release()
                            .ptr();
  return py::reinterpret_borrow<py::object>(fn);
}

// --- the drawdown statistics ---------------------------------------------------------

struct statistics {
  drawdown::stretch deepest;
  drawdown::stretch period;
  py::str info;
};

// "YYYY-mm-dd HH:MM:SS~...", and the whole calendar days between them.
py::str span_text(const char* head, py::handle index, drawdown::stretch s) {
  py::object from = index[py::int_(s.start)];
  py::object to = index[py::int_(s.end)];
  py::object days = (to - from).attr("days");
  return py::str("{} {}~{}, {} days").format(head, from, to, days);
}

statistics measure(py::handle index, py::array_t<double, py::array::c_style> rt) {
  const auto n = static_cast<std::size_t>(rt.size());
  if (n == 0) throw py::value_error("attempt to get argmax of an empty sequence");
  const std::span<const double> values(rt.data(), n);
  statistics st{drawdown::deepest(values), drawdown::longest_period(values), py::str()};
  py::str first = span_text("MaxDD ", index, st.deepest);
  py::str second = span_text("MaxDDD", index, st.period);
  st.info = py::str("{}\n{}").format(first, second);
  return st;
}

// --- the summary row ------------------------------------------------------------------

struct entry {
  double x;
  double y1;
  double y2;
  const char* label;
  bool translated;
  const char* key;
  bool optional;  // read with get(key, 0)
  const char* format;
  const char* label_color;
};

const entry kEntries[] = {
    {0.00, 0.8, 0.6, "策略收益", false, "total_returns", false, "{0:.3%}", kRed},
    {0.15, 0.8, 0.6, "策略年化收益", false, "annualized_returns", false, "{0:.3%}", kRed},
    {0.00, 0.35, 0.15, "基准收益", false, "benchmark_total_returns", true, "{0:.3%}", kBlue},
    {0.15, 0.35, 0.15, "基准年化收益", false, "benchmark_annualized_returns", true, "{0:.3%}", kBlue},
    {0.30, 0.8, 0.6, "Alpha", true, "alpha", false, "{0:.4}", kBlack},
    {0.40, 0.8, 0.6, "Beta", true, "beta", false, "{0:.4}", kBlack},
    {0.55, 0.8, 0.6, "Sharpe", true, "sharpe", false, "{0:.4}", kBlack},
    {0.70, 0.8, 0.6, "Sortino", true, "sortino", false, "{0:.4}", kBlack},
    {0.85, 0.8, 0.6, "Information Ratio", true, "information_ratio", false, "{0:.4}", kBlack},
    {0.30, 0.35, 0.15, "Volatility", true, "volatility", false, "{0:.4}", kBlack},
    {0.40, 0.35, 0.15, "最大回撤", false, "max_drawdown", false, "{0:.3%}", kBlack},
    {0.55, 0.35, 0.15, "Tracking Error", true, "tracking_error", false, "{0:.4}", kBlack},
    {0.70, 0.35, 0.15, "Downside Risk", true, "downside_risk", false, "{0:.4}", kBlack},
};

// A whole number is shown as the float of it and a missing figure as NaN, so
// "{0:.4}" never meets a type it cannot format.
py::object shown_number(py::object value, py::handle integral) {
  if (value.is_none()) return py::float_(NAN);
  if (PyLong_Check(value.ptr()) || py::isinstance(value, integral)) {
    return py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
  }
  return value;
}

struct text_record {
  const entry* e;
  py::object label;
  py::str value;
};

std::vector<text_record> summary_texts(py::handle summary, py::handle label) {
  std::vector<text_record> out;
  py::object integral = py::module_::import("numbers").attr("Integral");
  for (const entry& e : kEntries) {
    py::object shown = e.translated ? label(e.label) : py::str(e.label);
    py::object raw = e.optional ? summary.attr("get")(e.key, 0) : summary[e.key];
    py::object number = shown_number(std::move(raw), integral);
    if (!number) throw py::error_already_set();
    out.push_back({&e, shown, py::str(e.format).format(number)});
  }
  return out;
}

// --- saving ----------------------------------------------------------------------------

// Inside a directory the file is named after the strategy: its last path
// component only, control characters made "_", so the name never leads out
// of the directory or into an odd file.  The name stays a str throughout, so
// whatever it holds reaches the file system as Python's open() takes it.
py::object file_name(py::handle strategy_name) {
  py::object text = py::str("{}").format(strategy_name);
  for (const char* sep : {"/", "\\"}) text = text.attr("rpartition")(sep)[py::int_(2)];
  static PyObject* const controls = [] {
    PyObject* table = PyDict_New();
    for (int c = 0; c < 0x20; ++c) PyDict_SetItem(table, py::int_(c).ptr(), py::int_('_').ptr());
    PyDict_SetItem(table, py::int_(0x7f).ptr(), py::int_('_').ptr());
    return table;
  }();
  text = text.attr("translate")(py::handle(controls));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (n == 0 || (n <= 2 && PyUnicode_CompareWithASCIIString(text.ptr(), n == 1 ? "." : "..") == 0)) {
    py::object message = py::str("策略名 {!r} 不能用作文件名").format(strategy_name);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  }
  return text + py::str(".png");
}

// The figure goes to a temporary file beside its final name and takes that
// name only once written whole: a process killed while saving leaves the old
// file or the new one, never a cut image, and a failed save leaves nothing
// behind.  The format is the one the plotting library takes from the final
// name: its extension, or without one the library's default, the name then
// getting that extension as the library itself would name the file.
void save_figure(py::handle pyplot, py::handle fig, py::object fname) {
  py::module_ os = py::module_::import("os");
  py::object name = fname;
  if (PyObject_IsInstance(fname.ptr(), os.attr("PathLike").ptr()) == 1) name = os.attr("fspath")(fname);
  if (PyErr_Occurred()) throw py::error_already_set();
  const bool text = PyUnicode_Check(name.ptr());
  py::object format =
      text ? py::object(os.attr("path").attr("splitext")(name)[py::int_(1)])[py::slice(1, {}, {})]
           : py::object(py::str(""));
  if (!truth(format)) {
    format = fig.attr("canvas").attr("get_default_filetype")();
    if (text) name = name.attr("rstrip")(".") + py::str(".") + format;
  }

  const std::string target = pyvalue::fs_path(name);
  std::optional<fs::replacement> file;
  try {
    file.emplace(target);
  } catch (const fs::file_error& e) {
    errors::raise_os_error(e.code().value(), name);
  }
  const std::string& temp = file->temp_path();
  py::object temp_name = text ? py::object(pyvalue::fs_text(temp)) : py::object(py::bytes(temp));
  pyplot.attr("savefig")(temp_name, "format"_a = format, "bbox_inches"_a = "tight");
  int err = 0;
  {
    py::gil_scoped_release nogil;
    try {
      file->commit();
      // A save killed midway left its temporary beside the figure.
      fs::remove_stale_temps(target);
    } catch (const fs::file_error& e) {
      err = e.code().value();
    }
  }
  if (err) errors::raise_os_error(err, name);
}

// --- the call ------------------------------------------------------------------------------

py::object plot(py::handle result_dict, py::handle show_windows, py::handle savefile) {
  py::module_ os_path = py::module_::import("os.path");
  py::module_ pyplot = py::module_::import("matplotlib.pyplot");
  py::module_ gridspec = py::module_::import("matplotlib.gridspec");
  py::module_ ticker = py::module_::import("matplotlib.ticker");
  py::module_ np = py::module_::import("numpy");

  py::object summary = result_dict["summary"];
  py::object title = summary["strategy_file"];
  py::object portfolio = result_dict["portfolio"];
  py::object benchmark_portfolio = result_dict.attr("get")("benchmark_portfolio");
  py::object index = portfolio.attr("index");
  py::object unit_net_value = portfolio["unit_net_value"];
  py::object portfolio_value = unit_net_value * portfolio["units"];
  py::object xs = portfolio_value.attr("values");
  py::object rt = unit_net_value.attr("values");

  // Both statistics on the drawn curve, so marks and text agree with it.
  py::array_t<double, py::array::c_style> rt_values = np.attr("ascontiguousarray")(rt, "dtype"_a = "float64");
  const statistics st = measure(index, rt_values);
  const double* r = rt_values.data();

  pyplot.attr("style").attr("use")("ggplot");
  const bool has_plots = PySequence_Contains(result_dict.ptr(), py::str("plots").ptr()) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();
  const int plots_area_size = has_plots ? 5 : 0;
  auto fonts = std::make_unique<cjk_fonts::font_scope>(py::module_::import("matplotlib"));
  const int height = 6 + static_cast<int>(plots_area_size * 0.9);
  py::object fig = pyplot.attr("figure")(title, "figsize"_a = py::make_tuple(18, height));
  // A figure of the same title may be open: start it afresh at this size.
  fig.attr("clf")();
  fig.attr("set_size_inches")(18, height);
  const int max_height = 10 + plots_area_size;
  py::object gs = gridspec.attr("GridSpec")(max_height, 8);
  py::object label = label_function();

  const std::vector<text_record> texts = summary_texts(summary, label);

  auto cells = [&gs](py::object rows, py::object cols) { return gs[py::make_tuple(rows, cols)]; };
  auto slice = [](py::object start, py::object stop) { return py::slice(start, stop, py::none()); };
  py::object ax =
      pyplot.attr("subplot")(cells(slice(py::none(), py::int_(3)), slice(py::none(), py::int_(-1))));
  ax.attr("axis")("off");
  for (const text_record& t : texts) {
    ax.attr("text")(t.e->x, t.e->y1, t.label, "color"_a = t.e->label_color, "fontsize"_a = kFontSize);
    ax.attr("text")(t.e->x, t.e->y2, t.value, "color"_a = kBlack, "fontsize"_a = kValueFontSize);
  }
  ax.attr("text")(0.85, 0.35, "最大回撤区间/最大回撤持续期", "color"_a = kBlack, "fontsize"_a = kFontSize);
  ax.attr("text")(0.85, 0.15, st.info, "color"_a = kBlack, "fontsize"_a = 8);

  ax = pyplot.attr("subplot")(cells(slice(py::int_(4), py::int_(10)), slice(py::none(), py::none())));
  ax.attr("get_xaxis")().attr("set_minor_locator")(ticker.attr("AutoMinorLocator")());
  ax.attr("get_yaxis")().attr("set_minor_locator")(ticker.attr("AutoMinorLocator")());
  ax.attr("grid")("visible"_a = true, "which"_a = "minor", "linewidth"_a = 0.2);
  ax.attr("grid")("visible"_a = true, "which"_a = "major", "linewidth"_a = 1);

  ax.attr("plot")(unit_net_value - py::float_(1.0), "label"_a = label("strategy"), "alpha"_a = 1,
                  "linewidth"_a = 2, "color"_a = kRed);
  if (!benchmark_portfolio.is_none()) {
    py::object bench_net = benchmark_portfolio["unit_net_value"];
    ax.attr("plot")(bench_net - py::float_(1.0), "label"_a = label("benchmark"), "alpha"_a = 1,
                    "linewidth"_a = 2, "color"_a = kBlue);
  }
  auto at = [&index](std::size_t i) { return index[py::int_(i)]; };
  auto marks = [&](drawdown::stretch s, bool trough_first, const char* shape, const char* color,
                   const char* text) {
    const std::size_t first = trough_first ? s.end : s.start;
    const std::size_t second = trough_first ? s.start : s.end;
    py::list x, y;
    x.append(at(first));
    x.append(at(second));
    y.append(r[first] - 1.0);
    y.append(r[second] - 1.0);
    ax.attr("plot")(x, y, shape, "color"_a = color, "markersize"_a = 8, "alpha"_a = 0.7, "label"_a = text);
  };
  marks(st.deepest, true, "v", "Green", "最大回撤区间");
  marks(st.period, false, "D", "Blue", "最大回撤持续期");
  pyplot.attr("legend")("loc"_a = "best").attr("get_frame")().attr("set_alpha")(0.5);

  // Percent labels for the ticks as they stand now; the positions are fixed
  // with them, so the labels stay on their ticks when the view moves.
  py::object vals = ax.attr("get_yticks")();
  py::list tick_labels;
  for (py::handle v : vals) tick_labels.append(py::str("{:3.2f}%").format(v * py::int_(100)));
  ax.attr("yaxis").attr("set_major_locator")(ticker.attr("FixedLocator")(vals));
  ax.attr("set_yticklabels")(tick_labels);

  if (has_plots) {
    py::object plots_df = result_dict["plots"];
    py::object ax2 =
        pyplot.attr("subplot")(cells(slice(py::int_(11), py::none()), slice(py::none(), py::none())));
    for (py::handle column : plots_df.attr("columns")) {
      ax2.attr("plot")(plots_df[column], "label"_a = column);
    }
    pyplot.attr("legend")("loc"_a = "best").attr("get_frame")().attr("set_alpha")(0.5);
  }

  fonts.reset();

  if (truth(show_windows)) pyplot.attr("show")();
  if (truth(savefile)) {
    py::object fname = py::reinterpret_borrow<py::object>(savefile);
    if (truth(os_path.attr("isdir")(savefile))) {
      fname = os_path.attr("join")(savefile, file_name(summary["strategy_name"]));
    }
    save_figure(pyplot, fig, fname);
    // Written: the figure is done with, and a later call starts a new one.
    pyplot.attr("close")(fig);
  }
  return py::none();
}

}  // namespace

void init(py::module_& m) {
  modattr::bind(m);
  modattr::bring("qzquant.utils.i18n", "gettext");
  using fastarg::opt;
  m.attr("plot_result") =
      fastfn::function({"plot_result", "", kModule},
                       {"result_dict", opt("show_windows", py::bool_(true)), opt("savefile", py::none())},
                       [](PyObject* const* a) { return plot(a[0], a[1], a[2]); });
  docs::apply(m, {{"plot_result",
                   "画出一次回测结果的图：摘要指标、策略与基准净值曲线、最大回撤与最长回撤期。\n\n"
                   "result_dict 中读取的键：\n"
                   "  \"summary\"（必需）：摘要字典，读取 \"strategy_file\"（图标题）、\"total_returns\"、\n"
                   "      \"annualized_returns\"、\"alpha\"、\"beta\"、\"sharpe\"、\"sortino\"、\"information_ratio\"、\n"
                   "      \"volatility\"、\"max_drawdown\"、\"tracking_error\"、\"downside_risk\"，可选的\n"
                   "      \"benchmark_total_returns\"、\"benchmark_annualized_returns\"（默认 0），以及 savefile\n"
                   "      为目录时的 \"strategy_name\"（文件名）；\n"
                   "  \"portfolio\"（必需）：按交易日的 DataFrame，列 \"unit_net_value\" 与 \"units\"；\n"
                   "  \"benchmark_portfolio\"（可选）：基准的 DataFrame，列 \"unit_net_value\"；\n"
                   "  \"plots\"（可选）：用户曲线的 DataFrame，列名为图例。\n"
                   "show_windows 为真时显示窗口；savefile 为文件路径时存为 PNG，为已有目录时存为\n"
                   "目录下的 \"<strategy_name>.png\"。"}});
  m.doc() = "回测结果图：plot_result 画出摘要指标、净值曲线与回撤标记，显示在窗口中或存为 PNG 文件。";
}

}  // namespace zx::analyser_plot

ZX_PYMODULE(plot, m) { zx::analyser_plot::init(m); }
