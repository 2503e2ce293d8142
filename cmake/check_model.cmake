# cmake -DSOURCE=file -DDESTINATION=file -DSIZE=bytes [-DSHA256=hex] -P check_model.cmake
# Copies a model file to DESTINATION only when its size and, when given, its SHA-256 are the
# expected ones.
file(SIZE "${SOURCE}" size)
if(NOT size EQUAL SIZE)
  message(FATAL_ERROR "${SOURCE}: ${size} bytes, expected ${SIZE}")
endif()
if(SHA256)
  file(SHA256 "${SOURCE}" sha)
  if(NOT sha STREQUAL SHA256)
    message(FATAL_ERROR "${SOURCE}: SHA-256 ${sha}, expected ${SHA256}")
  endif()
endif()
get_filename_component(dir "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(COPY_FILE "${SOURCE}" "${DESTINATION}")
