tavrix_add_test(processData_test ${CMAKE_CURRENT_LIST_DIR}/processData_test.cpp)
