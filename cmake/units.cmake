# tavrix_units(unit...): adds <unit>.cpp of the calling folder to the core
# library; a unit whose file is missing stops the configuration.
function(tavrix_units)
  foreach(unit ${ARGN})
    tavrix_require_files(${unit}.cpp)
    target_sources(tavrix_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cpp)
  endforeach()
endfunction()
