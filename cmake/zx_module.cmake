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
