# The status page: its pure parts through tables (with promtool, a JSON
# parser and HTML Tidy on the outputs), and end to end against the real
# gateway in the simulator.
tavrix_add_test(status_test ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
