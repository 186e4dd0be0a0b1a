# The fault matrix: the real gateway inside tavrix_sim against receiver
# faults and misbehaving web servers, one CTest test per row so that
# ctest -j runs the rows side by side.
if(TARGET tavrix_sim)
  tavrix_add_test(fault_matrix_test
    ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak_sink.cpp)
  add_dependencies(fault_matrix_test tavrix_sim tavrix_http)
endif()
