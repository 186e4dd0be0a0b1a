# tavrix_units(unit...): adds <unit>.cpp of the calling folder to the core
# library, or, while a unit is still being written, its temporary stand-in
# standin_<unit>.cpp, so that every commit links.
function(tavrix_units)
  foreach(unit ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cpp)
      target_sources(tavrix_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cpp)
    elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/standin_${unit}.cpp)
      target_sources(tavrix_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/standin_${unit}.cpp)
    else()
      message(FATAL_ERROR "no source for unit ${unit} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
