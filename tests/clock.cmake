# The receiver's clock following the host's: the clock shim of the test
# kit, preloaded into the gateway alone, and the end-to-end runs that step
# the gateway's calendar clock under it.
add_library(tavrix_clockshim SHARED ${CMAKE_CURRENT_LIST_DIR}/kit/clockshim/clockshim.c)
# Loaded into sanitized and plain gateways alike: it carries no sanitizer
# runtime of its own.
target_compile_options(tavrix_clockshim PRIVATE -fno-sanitize=all)
target_link_options(tavrix_clockshim PRIVATE -fno-sanitize=all)
add_dependencies(tavrix_testkit tavrix_clockshim)
target_compile_definitions(tavrix_testkit PUBLIC
  TAVRIX_CLOCKSHIM_PATH="$<TARGET_FILE:tavrix_clockshim>")

if(TARGET tavrix_sim)
  add_executable(e2e_clock_test ${CMAKE_CURRENT_LIST_DIR}/e2e_clock_test.cpp)
  target_link_libraries(e2e_clock_test PRIVATE tavrix_testkit GTest::gtest_main)
  # The storm whose countdown runs out makes 14400 exchanges: over a minute
  # under the sanitizers.
  gtest_discover_tests(e2e_clock_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300)
  add_dependencies(e2e_clock_test tavrix_sim tavrix_http tavrix_clockshim)
endif()
