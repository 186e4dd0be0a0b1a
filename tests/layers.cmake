# The layers: every include between the layer folders runs downward.
add_test(NAME layers COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh)
