# The receiver simulator (sim/): its model alone, and tavrix_sim end to end
# with the libusb probe. Only built where umockdev is available.
if(TARGET tavrix_sim_model)
  tavrix_add_test(sim_model_test ${CMAKE_CURRENT_LIST_DIR}/sim_model_test.cpp)
  target_link_libraries(sim_model_test PRIVATE tavrix_sim_model)
endif()

if(TARGET tavrix_sim AND TARGET tavrix_probe)
  tavrix_add_test(sim_e2e_test ${CMAKE_CURRENT_LIST_DIR}/sim_e2e_test.cpp)
  # TAVRIX_PROBE in the environment overrides the built-in path.
  target_compile_definitions(sim_e2e_test PRIVATE
    TAVRIX_PROBE_PATH="$<TARGET_FILE:tavrix_probe>")
  add_dependencies(sim_e2e_test tavrix_sim tavrix_probe tavrix_http)
endif()
