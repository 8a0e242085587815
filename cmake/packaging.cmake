# Installation layout and the Debian package.
#
#   <prefix>/bin/kestrune
#   <prefix>/lib/systemd/system/kestrune.service
#   <sysconf>/kestrune/kestrune.json          the configuration template, 0640
#   <prefix>/share/doc/kestrune/              README.md, OPERATIONS.md, SCALING.md
#   <prefix>/share/doc/kestrune/examples/     Prometheus scrape example and alert rules
#
# <sysconf> is /etc for the prefix /usr (the package's), <prefix>/etc for any
# other. Both are decided when installing, not when configuring, so
# `cmake --install <build> --prefix <p>` lays out a consistent tree, with the
# unit's paths rewritten to match.

include(GNUInstallDirs)

# `install` does not build everything first (the test suite is large): the
# Makefile builds the binary, then installs or packages it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/OPERATIONS.md docs/SCALING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/prometheus/prometheus.yml packaging/prometheus/kestrune-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(CODE "set(KESTRUNE_PACKAGING_DIR \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
set(KESTRUNE_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")
set(KESTRUNE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KESTRUNE_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(kestrune_sysconfdir "/etc")
  else()
    set(kestrune_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()

  # The unit in the source tree names the package's paths.
  file(READ "${KESTRUNE_PACKAGING_DIR}/kestrune.service" unit)
  string(REPLACE "/usr/bin/kestrune" "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_BINDIR}/kestrune"
         unit "${unit}")
  string(REPLACE "/etc/kestrune/" "${kestrune_sysconfdir}/kestrune/" unit "${unit}")
  string(REPLACE "/usr/share/doc/kestrune/" "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_DOCDIR}/"
         unit "${unit}")
  # One staging copy per destination, so concurrent installs never share one.
  string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(staged "${KESTRUNE_STAGING_DIR}/${destination}/kestrune.service")
  file(WRITE "${staged}" "${unit}")

  file(INSTALL "${staged}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Secrets live here: never world-readable. The package's postinst hands the
  # group to kestrune. Reinstalling over a configured service keeps the
  # operator's file (the package leaves that to dpkg's conffile handling).
  set(conf "$ENV{DESTDIR}${kestrune_sysconfdir}/kestrune/kestrune.json")
  if(EXISTS "${conf}")
    message(STATUS "Keeping existing configuration: ${conf}")
  else()
    file(INSTALL "${KESTRUNE_PACKAGING_DIR}/kestrune.json"
         DESTINATION "${kestrune_sysconfdir}/kestrune"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
]])

# --- Debian package (`cpack -G DEB`) -----------------------------------------

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrune")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrune statistics collector")
set(CPACK_PACKAGE_DESCRIPTION
    "Collects the statistics reports of pingrove probe clients and servers over HTTP, keeps the
newest records of every sender in bounded in-memory ring buffers and serves them through an
HTTP query API and an MCP server for AI agents. Nothing is persisted.")
set(CPACK_PACKAGE_CONTACT "Kestrune maintainers <maintainers@kestrune.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
# Installed with DESTDIR and the real prefix, so the install code above sees
# /usr and puts the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  # The install test runs `cmake --install` on this build tree.
  set_source_files_properties(tests/install_test.cpp PROPERTIES COMPILE_DEFINITIONS
    "KESTRUNE_BUILD_DIR=\"${CMAKE_BINARY_DIR}\";KESTRUNE_CMAKE_COMMAND=\"${CMAKE_COMMAND}\"")
  # Builds the .deb into a scratch directory and inspects it.
  add_test(NAME package_deb
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/package_test.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 300)
endif()
