# Install files and the Debian package, checked end to end by
# scripts/package-test.sh. It installs and purges the package, so it needs
# root (CI's throwaway machine) and dpkg, and reports itself skipped (77)
# elsewhere. A sanitizer build is not what gets packaged, so it is left out
# there.
if(NOT TAVRIX_SANITIZE)
  tavrix_require_files(${CMAKE_SOURCE_DIR}/scripts/package-test.sh)
  add_test(NAME packaging
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    LABELS packaging)
endif()
