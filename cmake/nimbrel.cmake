# Helpers shared by the folders' CMakeLists.

# nimbrel_library(NAME DIR [EXCLUDE file...] [LINK lib...]): a static library of every .cpp
# directly in DIR (picked up at configure time and re-checked on each build). Includes are
# written from src/ ("store/store.hpp"); the top folders beside it ("silero/", "tests/support/")
# are written from the project root.
function(nimbrel_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${dir}/${ex}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# nimbrel_embed(TARGET MODE FUNCTION OUTPUT INPUTS path... [DEPENDS file...]): compiles files into
# TARGET as an EmbeddedDir returned by FUNCTION ("nimbrel::embedded::icons"). MODE "brotli"
# stores each file as a Brotli stream, "raw" as it is. INPUTS are folders or single files.
function(nimbrel_embed target mode function output)
  cmake_parse_arguments(ARG "" "" "INPUTS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${output}
    COMMAND asset_gen ${mode} ${function} ${output} ${ARG_INPUTS}
    DEPENDS asset_gen ${ARG_DEPENDS}
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  # Generated tables all use the same names: each is a unit of its own.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
