# The soak tool (scripts/soak.sh runs the long version) and two short runs
# of it as tests. Plain builds only: under the sanitizers resident memory
# says nothing, and valgrind cannot run a sanitized program.
if(TARGET tavrix_sim)
  set(SOAK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/soak_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak_sink.cpp)
  tavrix_require_files(${SOAK_SOURCES})
  add_executable(tavrix_soak ${SOAK_SOURCES})
  target_link_libraries(tavrix_soak PRIVATE tavrix_testkit)
  add_dependencies(tavrix_soak tavrix_sim tavrix_http)

  if(NOT TAVRIX_SANITIZE)
    add_test(NAME soak_short
      COMMAND tavrix_soak --readings 3000 --early 1000)
    set_tests_properties(soak_short PROPERTIES TIMEOUT 180)
    # The same with --keep=1h and the sink away for 10 s before the first sample.
    add_test(NAME soak_keep_away
      COMMAND tavrix_soak --readings 3000 --early 1000 --keep-away 10)
    set_tests_properties(soak_keep_away PROPERTIES TIMEOUT 240)

    find_program(VALGRIND_PROGRAM valgrind)
    if(VALGRIND_PROGRAM)
      add_test(NAME soak_valgrind
        COMMAND tavrix_soak --valgrind --readings 300 --early 100 --faults-every 20)
      set_tests_properties(soak_valgrind PROPERTIES TIMEOUT 240)
    endif()
  endif()
endif()
