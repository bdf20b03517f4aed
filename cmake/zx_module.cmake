# zx_module(<dotted.module.path> [NO_INSTALL] <sources...>)
#
# Builds one deliverable: an extension module written to
# ${ZX_PYTHON_OUT}/<dotted/module/path><ext>, and installed to the same
# place below the install prefix (ZX_INSTALL_PYDIR) unless NO_INSTALL (the
# test-only modules).  The shared C++ of src/common and src/core is linked in
# statically, so no module depends on another at load.
set(ZX_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter)

function(zx_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 ZXM "NO_INSTALL" "" "")
  set(sources ${ZXM_UNPARSED_ARGUMENTS})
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
  if(NOT ZXM_NO_INSTALL)
    set(dest ${subdir})
    if(ZX_INSTALL_PYDIR)
      set(dest ${ZX_INSTALL_PYDIR}/${subdir})
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION ${dest} COMPONENT modules)
  endif()
endfunction()

# zx_native_module(<name> <sources...>)
#
# The native top-level binding: ${ZX_PYTHON_OUT}/<name><ext>, linked against
# the terminal-information library (target zx_ctp) and finding it beside
# itself: its run path is $ORIGIN alone, in the build tree as well.
# Installed at the top of ZX_INSTALL_PYDIR, the library beside it.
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
  set(dest .)
  if(ZX_INSTALL_PYDIR)
    set(dest ${ZX_INSTALL_PYDIR})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${dest} COMPONENT modules)
  if(ZX_CTP_LIBRARY)
    install(FILES ${ZX_CTP_LIBRARY} DESTINATION ${dest} COMPONENT modules)
  else()
    install(TARGETS zx_ctp LIBRARY DESTINATION ${dest} COMPONENT modules)
  endif()
endfunction()
