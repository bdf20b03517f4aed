# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.kelpo.utils.shim_kit src/mod/kelpo/utils/shim_kit.cpp)
