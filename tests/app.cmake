tavrix_add_test(rulefile_test ${CMAKE_CURRENT_LIST_DIR}/rulefile_test.cpp)
tavrix_add_test(shell_test ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
tavrix_add_test(service_test ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp)
