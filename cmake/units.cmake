# tavrix_layer(name USES layer... UNITS unit...): the static library
# layer_<name> of the calling folder, built from <unit>.cpp of that folder
# and linking the layers below it that it may use. A unit whose file is
# missing stops the configuration. Which folder may include which is
# checked by the layers test (scripts/check-layers.sh).
function(tavrix_layer name)
  cmake_parse_arguments(LAYER "" "" "USES;UNITS" ${ARGN})
  add_library(layer_${name} STATIC)
  foreach(unit ${LAYER_UNITS})
    tavrix_require_files(${unit}.cpp)
    target_sources(layer_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${unit}.cpp)
  endforeach()
  foreach(below ${LAYER_USES})
    target_link_libraries(layer_${name} PUBLIC layer_${below})
  endforeach()
  target_link_libraries(tavrix_core INTERFACE layer_${name})
endfunction()
