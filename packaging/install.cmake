# Installation layout and the Debian package.
#
#   cmake --install build [--prefix /usr/local]    install from source
#   cpack --config build/CPackConfig.cmake -G DEB  build tavrix-http_*.deb
#
# Included by the top-level CMakeLists.txt once every target exists.
include(GNUInstallDirs)

set(TAVRIX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVRIX_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# Every file the installation and the package take; a missing one stops the
# configuration instead of leaving the package without it.
set(TAVRIX_DOC_FILES
  ${CMAKE_SOURCE_DIR}/README.md
  ${TAVRIX_PACKAGING_DIR}/INSTALL.md
  ${TAVRIX_PACKAGING_DIR}/copyright
  ${CMAKE_SOURCE_DIR}/examples/rules.txt
  ${CMAKE_SOURCE_DIR}/examples/device.xml)
set(TAVRIX_TEMPLATE_FILES
  ${CMAKE_SOURCE_DIR}/examples/rules.txt
  ${CMAKE_SOURCE_DIR}/examples/device.xml)
tavrix_require_files(
  ${TAVRIX_DOC_FILES}
  ${TAVRIX_PACKAGING_DIR}/60-tavrix_http.rules
  ${TAVRIX_PACKAGING_DIR}/tavrix_http.service
  ${TAVRIX_PACKAGING_DIR}/tavrix_http.1
  ${TAVRIX_PACKAGING_DIR}/debian/postinst
  ${TAVRIX_PACKAGING_DIR}/debian/prerm
  ${TAVRIX_PACKAGING_DIR}/debian/postrm
  ${TAVRIX_PACKAGING_DIR}/debian/changelog.in
  ${TAVRIX_PACKAGING_DIR}/debian/lintian-overrides
  ${TAVRIX_PACKAGING_DIR}/debian/staging.cmake.in)
file(MAKE_DIRECTORY ${TAVRIX_PACKAGING_OUT})

# Directories made by the install are 0755 whatever the umask, as a package
# must have them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# udev and systemd look in <prefix>/lib, never in a multiarch libdir, so these
# two paths are not CMAKE_INSTALL_LIBDIR.
set(TAVRIX_UDEV_RULES_DIR lib/udev/rules.d)
set(TAVRIX_SYSTEMD_UNIT_DIR lib/systemd/system)
# The examples a package install copies into /etc/tavrix_http and
# /var/lib/tavrix_http. They are kept out of the doc directory because a
# system may be set up to leave documentation out.
set(TAVRIX_TEMPLATE_DIR ${CMAKE_INSTALL_DATADIR}/tavrix_http)

install(TARGETS tavrix_http RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TAVRIX_PACKAGING_DIR}/60-tavrix_http.rules DESTINATION ${TAVRIX_UDEV_RULES_DIR})
install(FILES ${TAVRIX_PACKAGING_DIR}/tavrix_http.service DESTINATION ${TAVRIX_SYSTEMD_UNIT_DIR})
# One instance per receiver, named after its USB port.
install(FILES ${TAVRIX_PACKAGING_DIR}/tavrix_http@.service DESTINATION ${TAVRIX_SYSTEMD_UNIT_DIR})

# The manual page goes out compressed with gzip -9n (no name, no time stamp),
# as Debian wants it; without gzip it is installed as it is.
find_program(TAVRIX_GZIP gzip)
set(TAVRIX_MAN_SOURCE ${TAVRIX_PACKAGING_DIR}/tavrix_http.1)
if(TAVRIX_GZIP)
  set(TAVRIX_MAN_GZ ${TAVRIX_PACKAGING_OUT}/tavrix_http.1.gz)
  add_custom_command(OUTPUT ${TAVRIX_MAN_GZ}
    COMMAND ${CMAKE_COMMAND} -E copy ${TAVRIX_MAN_SOURCE} ${TAVRIX_PACKAGING_OUT}/tavrix_http.1
    COMMAND ${TAVRIX_GZIP} -9nf ${TAVRIX_PACKAGING_OUT}/tavrix_http.1
    DEPENDS ${TAVRIX_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(tavrix_http_man ALL DEPENDS ${TAVRIX_MAN_GZ})
  install(FILES ${TAVRIX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TAVRIX_MAN_SOURCE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Documentation and the examples.
install(FILES ${TAVRIX_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TAVRIX_TEMPLATE_FILES} DESTINATION ${TAVRIX_TEMPLATE_DIR})

# ---- Debian package ------------------------------------------------------
# Debian package names may not hold '_', so the package is tavrix-http while
# the program, its files and its folders keep the name tavrix_http.
set(TAVRIX_DEB_MAINTAINER "tavrix_http developers <tavrix-http@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(TAVRIX_DEB_RELEASE 1)
set(TAVRIX_DEB_VERSION ${PROJECT_VERSION}-${TAVRIX_DEB_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrix-http)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAVRIX_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway from a tavrix USB sensor receiver to a web server")
set(CPACK_PACKAGE_DESCRIPTION
"tavrix_http polls a tavrix USB radio receiver every 2 seconds, converts the
raw sensor readings it collects (temperature, humidity, CO2 and others
described in an XML device catalogue) into physical values, and sends every
recent reading to a web server as one HTTP GET or POST request built from a
rule file.

The package runs the gateway as the system service tavrix_http.service
under the tavrix account, and gives the receiver to that account and to
the user at the seat through a udev rule.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVRIX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVRIX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts make the tavrix account with useradd and groupadd.
# libusb-1.0-0 is named even where dpkg-shlibdeps adds it with a version,
# so that the package never goes out without it. The gateway opens
# OpenSSL's library at its first https URL, libmosquitto's at its first
# broker URL, and libsystemd's when a service manager listens, instead of
# linking them, so dpkg-shlibdeps cannot see those three: they are named
# here with their sonames' packages.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libusb-1.0-0, libsystemd0, libssl${TAVRIX_OPENSSL_MAJOR} (>= ${TAVRIX_OPENSSL_MAJOR}.0.0), libsqlite3-0 (>= 3.22), libmosquitto1 (>= 2.0)")
# libmicrohttpd is opened only for --status (the status page), so it is
# recommended rather than required: without it the gateway runs, and
# --status says it cannot open the library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmicrohttpd${TAVRIX_MICROHTTPD_SONAME} (>= 0.9.71)")
find_program(TAVRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAVRIX_DPKG_SHLIBDEPS)
  # Adds the libraries the binary links, with their lowest usable versions.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The C++ runtime is linked into the program: only the C library is shared.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6")
endif()

foreach(script postinst prerm postrm)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TAVRIX_PACKAGING_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Debian wants its changelog and the copyright file in
# /usr/share/doc/<package name>; the staging script moves the documentation
# there and adds the changelog, for the package alone.
configure_file(${TAVRIX_PACKAGING_DIR}/debian/changelog.in
  ${TAVRIX_PACKAGING_OUT}/changelog.Debian @ONLY)
configure_file(${TAVRIX_PACKAGING_DIR}/debian/staging.cmake.in
  ${TAVRIX_PACKAGING_OUT}/staging.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${TAVRIX_PACKAGING_OUT}/staging.cmake)

include(CPack)
