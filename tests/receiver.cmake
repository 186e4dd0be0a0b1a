# The receiver transport and the polling pass, run against the libusb
# stand-in of fake_libusb/. The executable links neither the real libusb
# nor the core library: it compiles the two receiver units itself, so every
# libusb call they make must bind to the stand-in (a call it does not
# define fails the link), and processData is the recording one of the
# harness.
set(RECEIVER_TEST_SOURCES
  ${CMAKE_SOURCE_DIR}/receiver/usb_file.cpp
  ${CMAKE_SOURCE_DIR}/receiver/usb_loop.cpp
  ${CMAKE_SOURCE_DIR}/receiver/usb_port.cpp
  ${CMAKE_SOURCE_DIR}/platform/str.cpp
  ${CMAKE_SOURCE_DIR}/platform/trace.cpp
  ${CMAKE_SOURCE_DIR}/platform/hostclock.cpp
  ${CMAKE_SOURCE_DIR}/measurement/neglected.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fake_libusb/fake_libusb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver/harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver/usb_file_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver/usb_loop_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver/usb_port_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver/clock_follow_test.cpp)
tavrix_require_files(${RECEIVER_TEST_SOURCES})
add_executable(receiver_tests ${RECEIVER_TEST_SOURCES})
target_include_directories(receiver_tests PRIVATE
  ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR} ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(receiver_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(receiver_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 30
  PROPERTIES ENVIRONMENT "${TAVRIX_TEST_ENV}" TIMEOUT 120)
