# Installation rules and the Debian package.
#
#   cmake --build build --target package    # -> build/inverter-exporter_<version>_<arch>.deb
#
# The package holds the binaries as configured, key mask included: configure the build with
# -DDONGLE_KEY_MASK=<your dongle's 32 hex digits> before packaging for real use.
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

install(FILES ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.service
        DESTINATION ${INVERTER_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.default
        DESTINATION ${INVERTER_DEFAULT_DIR}
        RENAME inverter_exporter)

# Man pages are installed gzipped; -n keeps the name and time stamp out, so that the same
# source gives the same package bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_man_gz ${CMAKE_BINARY_DIR}/packaging/inverter_exporter.1.gz)
# The page's version is the project's (@PROJECT_VERSION@ in its title line).
configure_file(${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.1
               ${CMAKE_BINARY_DIR}/packaging/man/inverter_exporter.1 @ONLY)
add_custom_command(
  OUTPUT ${_man_gz}
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_BINARY_DIR}/packaging/man/inverter_exporter.1 > ${_man_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/man/inverter_exporter.1
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${_man_gz})
install(FILES ${_man_gz} DESTINATION share/man/man1)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${INVERTER_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${INVERTER_DOC_DIR})

# The package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "inverter-exporter")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "inverter_exporter")
set(CPACK_PACKAGE_CONTACT "inverter_exporter maintainers <inverter-exporter@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Prometheus exporter for a solar inverter reached through its network dongle")
# The summary above is the first line of the package's description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Serves the inverter's input registers (power, energy counters, string and phase
readings, grid meter) as Prometheus gauges, read afresh through the dongle's
encrypted Modbus TCP on each scrape, with a time-of-use tariff. Includes
modbus_cli, a diagnostic Modbus TCP client, a hardened systemd unit, and example
Prometheus rules and a Grafana dashboard.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies are read off the binaries by dpkg-shlibdeps (Debian package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
include(CPack)

# Lint of the packaging files: any warning fails. Each check runs where its tool is installed.
if(BUILD_TESTING)
  find_program(GROFF_PROGRAM groff)
  find_program(SYSTEMD_ANALYZE_PROGRAM systemd-analyze)
  if(GROFF_PROGRAM)
    add_test(NAME packaging.man_page
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint man ${CMAKE_BINARY_DIR}/packaging/man/inverter_exporter.1)
  endif()
  if(SYSTEMD_ANALYZE_PROGRAM AND TARGET inverter_exporter)
    add_test(NAME packaging.systemd_unit
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint unit
                     ${PROJECT_SOURCE_DIR}/packaging/inverter_exporter.service $<TARGET_FILE:inverter_exporter>)
  endif()
endif()
