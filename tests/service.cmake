# Running unattended end to end: readiness and the heartbeat through a
# manager socket of the test's own, stop by Enter and signals, reload, and
# the receiver chosen by its port.
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_service_test ${CMAKE_CURRENT_LIST_DIR}/e2e_service_test.cpp)
  add_dependencies(e2e_service_test tavrix_sim tavrix_http)
endif()
