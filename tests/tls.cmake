# TLS connections: the handshake, its refusals and bounds, resumption and
# the stream, against nginx and the kit's TLS test server.
tavrix_add_test(tls_stream_test ${CMAKE_CURRENT_LIST_DIR}/tls_stream_test.cpp)
tavrix_add_test(report_https_test ${CMAKE_CURRENT_LIST_DIR}/report_https_test.cpp)
# Readings over https end to end, inside tavrix_sim's testbed.
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_https_test ${CMAKE_CURRENT_LIST_DIR}/e2e_https_test.cpp)
  add_dependencies(e2e_https_test tavrix_sim tavrix_http)
endif()
