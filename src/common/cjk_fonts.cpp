#include "common/cjk_fonts.hpp"

namespace zx::cjk_fonts {

namespace {

// Families that hold the Chinese glyphs of the labels, tried after the
// user's own fonts (matplotlib falls back family by family, glyph by glyph).
constexpr const char* kCjkFamilies[] = {
    "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Source Han Sans SC", "SimHei",
    "Microsoft YaHei",     "PingFang SC"};
constexpr const char* kCjkFiles[] = {"wqy", "notosanscjk", "sourcehansans", "simhei", "msyh", "pingfang"};

py::list cjk_known(py::handle manager) {
  py::set names;
  for (py::handle font : manager.attr("ttflist")) names.add(font.attr("name"));
  py::list hits;
  for (const char* family : kCjkFamilies) {
    if (names.contains(family)) hits.append(family);
  }
  return hits;
}

// A font installed after matplotlib built its font cache is not in it: look
// for one once among the system's fonts.
py::list cjk_families(py::module_ font_manager) {
  py::object manager = font_manager.attr("fontManager");
  py::list hits = cjk_known(manager);
  static bool searched = false;
  if (py::len(hits) || searched) return hits;
  searched = true;
  py::object basename = py::module_::import("os.path").attr("basename");
  for (py::handle path : font_manager.attr("findSystemFonts")()) {
    // As text: a file name of bytes that are not UTF-8 comes as surrogates.
    py::object file = basename(path).attr("lower")();
    for (const char* key : kCjkFiles) {
      const int found = PySequence_Contains(file.ptr(), py::str(key).ptr());
      if (found < 0) throw py::error_already_set();
      if (!found) continue;
      try {
        manager.attr("addfont")(path);
      } catch (py::error_already_set&) {
        // an unreadable font file is simply not used
      }
      break;
    }
  }
  return cjk_known(manager);
}

}  // namespace

font_scope::font_scope(py::module_ matplotlib) {
  py::list families = cjk_families(py::module_::import("matplotlib.font_manager"));
  if (!py::len(families)) return;
  py::list family;
  py::object current = matplotlib.attr("rcParams")["font.family"];
  if (py::isinstance<py::str>(current)) {
    family.append(current);
  } else {
    for (py::handle f : current) family.append(f);
  }
  for (py::handle f : families) family.append(f);
  py::dict settings;
  settings["font.family"] = family;
  context_ = matplotlib.attr("rc_context")(settings);
  context_.attr("__enter__")();
}

font_scope::~font_scope() {
  if (!context_) return;
  try {
    context_.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("restoring matplotlib's font settings");
  }
}

}  // namespace zx::cjk_fonts
