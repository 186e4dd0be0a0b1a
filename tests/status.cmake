# The status page: its pure parts through tables (with promtool, a JSON
# parser and HTML Tidy on the outputs), and end to end against the real
# gateway in the simulator.
tavrix_add_test(status_test ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_status_test ${CMAKE_CURRENT_LIST_DIR}/e2e_status_test.cpp)
  add_dependencies(e2e_status_test tavrix_sim tavrix_http)
  # The browser's screenshot of the page is kept here after the run.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/artifacts)
  target_compile_definitions(e2e_status_test PRIVATE
    TAVRIX_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
endif()
