# Report delivery: append routines, template expansion, number format, URL
# splitting and the HTTP request against loopback servers.
tavrix_add_test(report_text_test
  ${CMAKE_CURRENT_SOURCE_DIR}/report_str_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/report_template_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/report_url_test.cpp)
tavrix_add_test(report_http_test ${CMAKE_CURRENT_SOURCE_DIR}/report_http_test.cpp)
tavrix_add_test(report_answer_test ${CMAKE_CURRENT_SOURCE_DIR}/report_answer_test.cpp)
tavrix_add_test(report_delivery_test ${CMAKE_CURRENT_SOURCE_DIR}/report_delivery_test.cpp)
tavrix_add_test(nginx_interop_test ${CMAKE_CURRENT_SOURCE_DIR}/nginx_interop_test.cpp)
tavrix_add_test(report_resolver_test ${CMAKE_CURRENT_SOURCE_DIR}/report_resolver_test.cpp)
