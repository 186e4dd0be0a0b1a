tavrix_add_test(convertor_test ${CMAKE_CURRENT_LIST_DIR}/convertor_test.cpp)
tavrix_add_test(catalogue_test ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cpp)
tavrix_add_test(xml_test ${CMAKE_CURRENT_LIST_DIR}/xml_test.cpp)
tavrix_add_test(catalogue_diag_test ${CMAKE_CURRENT_LIST_DIR}/catalogue_diag_test.cpp)
