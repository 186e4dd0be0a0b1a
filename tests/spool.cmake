# The spool of kept readings: the unit on real files (corrupt ones, a full
# and a read-only tmpfs), and the gateway end to end with --spool.
tavrix_add_test(spool_test ${CMAKE_CURRENT_LIST_DIR}/spool_test.cpp)
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_spool_test ${CMAKE_CURRENT_LIST_DIR}/e2e_spool_test.cpp)
  add_dependencies(e2e_spool_test tavrix_sim tavrix_http)
endif()
