# tavrix_units(unit...): adds <unit>.cpp of the calling folder to the core
# library.
function(tavrix_units)
  foreach(unit ${ARGN})
    target_sources(tavrix_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cpp)
  endforeach()
endfunction()
