# The build date, the earliest host time the gateway takes as set. Taken
# from SOURCE_DATE_EPOCH when the packager gives it, else from the date of
# the last commit, else a fixed date, so that the same sources always give
# the same binary.
set(TAVRIX_BUILD_TIME_FALLBACK 1796083200)  # 2026-12-01 00:00:00 UTC
set(TAVRIX_BUILD_TIME "$ENV{SOURCE_DATE_EPOCH}")
if(NOT TAVRIX_BUILD_TIME MATCHES "^[0-9]+$")
  execute_process(
    COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE TAVRIX_BUILD_TIME
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(NOT TAVRIX_BUILD_TIME MATCHES "^[0-9]+$")
  set(TAVRIX_BUILD_TIME ${TAVRIX_BUILD_TIME_FALLBACK})
endif()
configure_file(${CMAKE_SOURCE_DIR}/platform/buildtime.h.in
               ${CMAKE_BINARY_DIR}/generated/platform/buildtime.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
