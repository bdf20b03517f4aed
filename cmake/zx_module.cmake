# zx_module(<dotted.module.path> <sources...>)
#
# Builds one deliverable: an extension module written to
# ${ZX_PYTHON_OUT}/<dotted/module/path><ext>.  The shared C++ of src/common and
# src/core is linked in statically, so no module depends on another at load.
set(ZX_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter)

function(zx_module dotted)
  set(sources ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" subdir "${parts}")
  string(REPLACE "." "_" target "zxm_${dotted}")

  pybind11_add_module(${target} MODULE NO_EXTRAS ${sources})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${ZX_PYTHON_OUT}/${subdir})
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  target_compile_definitions(${target} PRIVATE ZX_MODULE_NAME=${leaf})
  target_link_libraries(${target} PRIVATE zx_common zx_core)
  target_precompile_headers(${target} REUSE_FROM zx_common)
  set_property(GLOBAL APPEND PROPERTY ZX_MODULE_TARGETS ${target})
endfunction()

# zx_native_module(<name> <sources...>)
#
# The native top-level binding: ${ZX_PYTHON_OUT}/<name><ext>, linked against
# the terminal-information library (target zx_ctp) and finding it beside
# itself: its run path is $ORIGIN alone, in the build tree as well.
function(zx_native_module name)
  set(target "zxn_${name}")
  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${ZX_PYTHON_OUT}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host/ctp_sysinfo)
  target_link_libraries(${target} PRIVATE zx_ctp)
  set_property(GLOBAL APPEND PROPERTY ZX_MODULE_TARGETS ${target})
endfunction()
