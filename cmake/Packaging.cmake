# Installation rules and the Debian package.
#
#   cmake --build build --target package    # -> build/inverter-exporter_<version>_<arch>.deb
#
# The package holds the binaries as configured. Their built-in key mask (-DDONGLE_KEY_MASK) is
# only the default: the systemd unit reads the dongle's own from /etc/inverter_exporter/key-mask.
#
# Include this file at the end of the top-level CMakeLists.txt, after the executables are
# defined. The package installs under /usr; the systemd unit and its environment file go to the
# fixed places where systemd and the unit look for them, whatever the prefix.

set(INVERTER_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH
    "Where the systemd unit is installed (absolute)")
set(INVERTER_DEFAULT_DIR "/etc/default" CACHE PATH
    "Where the unit's environment file is installed (absolute)")
set(INVERTER_DOC_DIR "share/doc/inverter-exporter")

foreach(exe inverter_exporter modbus_cli)
  if(TARGET ${exe})
    install(TARGETS ${exe} RUNTIME DESTINATION bin)
  endif()
endforeach()

# The tariff-file parser module, where the exporter looks for it: ../lib/inverter_exporter/
# from the directory of the binary.
if(TARGET inverter_tariff_file)
  install(TARGETS inverter_tariff_file LIBRARY DESTINATION lib/inverter_exporter)
endif()
# The web config parser module, beside it.
if(TARGET inverter_web_config)
  install(TARGETS inverter_web_config LIBRARY DESTINATION lib/inverter_exporter)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.service
              ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter@.service
        DESTINATION ${INVERTER_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.default
        DESTINATION ${INVERTER_DEFAULT_DIR}
        RENAME inverter_exporter)

# The man page carries the project's version (@PROJECT_VERSION@ on its title line). Man pages
# are installed gzipped; -n keeps the name and time stamp out, so that the same source gives the
# same package bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_man ${CMAKE_BINARY_DIR}/packaging/man/inverter_exporter.1)
set(_man_gz ${CMAKE_BINARY_DIR}/packaging/inverter_exporter.1.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.1 ${_man} @ONLY)
add_custom_command(
  OUTPUT ${_man_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${_man} ${CMAKE_BINARY_DIR}/packaging/inverter_exporter.1
  COMMAND ${GZIP_PROGRAM} -9nf ${CMAKE_BINARY_DIR}/packaging/inverter_exporter.1
  DEPENDS ${_man}
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${_man_gz})
install(FILES ${_man_gz} DESTINATION share/man/man1)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${INVERTER_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${INVERTER_DOC_DIR})
# Debian's changelog for the version, dated by the commit: written when cpack runs (see
# cpack_project_config.cmake below), so a plain install has none.
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${INVERTER_DOC_DIR} OPTIONAL)

# The package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "inverter-exporter")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "inverter_exporter")
set(INVERTER_PACKAGE_MAINTAINER
    "inverter_exporter maintainers <maintainers@users.noreply.c-seed-93e55c6c.example>"
    CACHE STRING "The package's Maintainer field: name <address>")
set(CPACK_PACKAGE_CONTACT "${INVERTER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Prometheus exporter for a solar inverter reached through its network dongle")
# The summary above is the first line of the package's description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Serves the inverter's input registers (power, energy counters, string
and phase readings, grid meter) as Prometheus gauges, read afresh through
the dongle's encrypted Modbus TCP on each scrape, with a time-of-use
tariff. Includes modbus_cli, a diagnostic Modbus TCP client, hardened
systemd units (one instance per dongle if need be), and example Prometheus
rules and a Grafana dashboard.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies are read off the binaries by dpkg-shlibdeps (Debian package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libssl and libcrypt are loaded at run time, not linked, when a web config asks for TLS or
# users: dpkg-shlibdeps cannot see them. Nor can it see the tariff parser's use of the system's
# time zones (/usr/share/zoneinfo, from tzdata).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libcrypt1, tzdata")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus")
# conffiles keeps the administrator's edits of /etc/default/inverter_exporter on upgrade; the
# maintainer scripts reload systemd and restart a running service on upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# A cross build (cmake/toolchains/) names the target's Debian architecture; dpkg-shlibdeps then
# reads that architecture's libraries when told it through DEB_HOST_ARCH.
if(INVERTER_DEB_ARCH)
  set(_arch ${INVERTER_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_arch})
set(INVERTER_PACKAGE_ARCH ${_arch} CACHE INTERNAL "The package's Debian architecture")
# Read by cpack when it runs: the architecture for dpkg-shlibdeps, and the time stamp of every
# file in the package, which is the commit's time (SOURCE_DATE_EPOCH, unless already set), so
# that two builds of one commit give the same bytes.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project_config.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [=[
if(NOT "@INVERTER_DEB_ARCH@" STREQUAL "")
  set(ENV{DEB_HOST_ARCH} "@INVERTER_DEB_ARCH@")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  endif()
endif()
# The changelog entry of this version, dated SOURCE_DATE_EPOCH (or now, outside a git checkout).
string(TIMESTAMP INVERTER_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(PROJECT_VERSION "@PROJECT_VERSION@")
set(INVERTER_PACKAGE_MAINTAINER "@INVERTER_PACKAGE_MAINTAINER@")
configure_file("@PROJECT_SOURCE_DIR@/packaging/changelog.in" "@CMAKE_BINARY_DIR@/packaging/changelog" @ONLY)
execute_process(COMMAND "@GZIP_PROGRAM@" -9nf "@CMAKE_BINARY_DIR@/packaging/changelog" COMMAND_ERROR_IS_FATAL ANY)
]=])
include(CPack)

# Lint of the packaging files: any warning fails. Each check runs where its tool is installed.
if(BUILD_TESTING)
  find_program(GROFF_PROGRAM groff)
  find_program(SYSTEMD_ANALYZE_PROGRAM systemd-analyze)
  add_test(NAME packaging.template_unit
           COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint template
                   ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.service
                   ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter@.service)
  if(GROFF_PROGRAM)
    add_test(NAME packaging.man_page
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint man ${_man})
  endif()
  if(SYSTEMD_ANALYZE_PROGRAM AND TARGET inverter_exporter)
    foreach(_unit inverter_exporter.service inverter_exporter@.service)
      add_test(NAME packaging.systemd_unit.${_unit}
               COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint unit
                       ${PROJECT_SOURCE_DIR}/packaging/${_unit} $<TARGET_FILE:inverter_exporter>)
    endforeach()
  endif()
endif()
