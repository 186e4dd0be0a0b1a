# tavrix_require_files(path...): stops the configuration, naming the file,
# when a file the build lists is missing. Relative paths are taken from the
# calling folder. CMake itself reports a missing source of a target only at
# the end of the configuration, and not at all for an installed file or a
# script a test runs; this check makes every such loss loud at once.
function(tavrix_require_files)
  foreach(path ${ARGN})
    if(NOT IS_ABSOLUTE ${path})
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "listed in the build but missing: ${path}")
    endif()
  endforeach()
endfunction()
