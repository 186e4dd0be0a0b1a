# The whole gateway end to end inside tavrix_sim's testbed: readings to
# requests, the receiver link, nginx, and the demo's pieces. Every case is a
# CTest test of its own, so that ctest -j spreads them.
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_gateway_test ${CMAKE_CURRENT_LIST_DIR}/e2e_gateway_test.cpp)
  tavrix_add_test(e2e_link_test ${CMAKE_CURRENT_LIST_DIR}/e2e_link_test.cpp)
  tavrix_add_test(e2e_nginx_test ${CMAKE_CURRENT_LIST_DIR}/e2e_nginx_test.cpp)
  add_dependencies(e2e_gateway_test tavrix_sim tavrix_http)
  add_dependencies(e2e_link_test tavrix_sim tavrix_http)
  add_dependencies(e2e_nginx_test tavrix_sim tavrix_http)
  tavrix_add_test(e2e_catalogue_test ${CMAKE_CURRENT_LIST_DIR}/e2e_catalogue_test.cpp)
  add_dependencies(e2e_catalogue_test tavrix_sim tavrix_http)
  tavrix_add_test(e2e_delivery_test ${CMAKE_CURRENT_LIST_DIR}/e2e_delivery_test.cpp)
  add_dependencies(e2e_delivery_test tavrix_sim tavrix_http)
  if(TARGET websink)
    tavrix_add_test(e2e_demo_test ${CMAKE_CURRENT_LIST_DIR}/e2e_demo_test.cpp)
    target_compile_definitions(e2e_demo_test PRIVATE
      TAVRIX_WEBSINK_PATH="$<TARGET_FILE:websink>")
    add_dependencies(e2e_demo_test tavrix_sim tavrix_http websink)
  endif()
endif()
if(TARGET tavrix_sim)
  # The event loop: cadence against every kind of slow peer, requests in
  # parallel, stops with requests in flight.
  tavrix_add_test(e2e_loop_test ${CMAKE_CURRENT_LIST_DIR}/e2e_loop_test.cpp)
  add_dependencies(e2e_loop_test tavrix_sim tavrix_http)
endif()
