# TEMPORARY, until the module folders land: the module libraries and include paths the new
# parts are written for ("core/error.hpp", nimbrel_store, nimbrel_onnx), over today's flat src/.
set(bridge ${CMAKE_BINARY_DIR}/layout_bridge)
foreach(header core/error core/log core/utf8 core/local_time core/file_read core/text_case core/locked
               onnx/onnx_runtime store/store app/app_state app/config)
  get_filename_component(name ${header} NAME)
  file(WRITE ${bridge}/${header}.hpp "#pragma once\n#include \"${PROJECT_SOURCE_DIR}/src/${name}.hpp\"\n")
endforeach()
target_include_directories(nimbrel_core PUBLIC ${bridge})
add_library(nimbrel_onnx ALIAS nimbrel_core)
add_library(nimbrel_store ALIAS nimbrel_core)
