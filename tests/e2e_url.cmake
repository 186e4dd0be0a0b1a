# The server the rule file names, end to end: URL forms, IPv6, credentials,
# the check at start and bounded name lookups (some cases in a private
# mount namespace).
if(TARGET tavrix_sim)
  tavrix_add_test(e2e_url_test ${CMAKE_CURRENT_LIST_DIR}/e2e_url_test.cpp)
  add_dependencies(e2e_url_test tavrix_sim tavrix_http)
endif()
