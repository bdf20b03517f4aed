// Chinese labels in matplotlib figures.  The fonts matplotlib ships have no
// Chinese glyphs, so a figure with Chinese texts shows empty boxes unless a
// font that holds them is added to the families for the drawing.
#pragma once

#include <pybind11/pybind11.h>

namespace zx::cjk_fonts {

namespace py = pybind11;

// matplotlib.rc_context for the drawing, with an installed Chinese font
// tried after the user's own families (Latin text keeps the user's font);
// the settings are restored when the scope ends.  Nothing changes where no
// such font is installed.
class font_scope {
 public:
  explicit font_scope(py::module_ matplotlib);
  font_scope(const font_scope&) = delete;
  font_scope& operator=(const font_scope&) = delete;
  ~font_scope();

 private:
  py::object context_;
};

}  // namespace zx::cjk_fonts
