# inverter::version: versionText() (src/base/version.h), stamped with the commit at every build.
# Only the programs that print their version link it, so a new commit relinks only them.
set(_version_cpp ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(version_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${_version_cpp}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/VersionStamp.cmake
  BYPRODUCTS ${_version_cpp}
  COMMENT "Stamping the version"
  VERBATIM)
add_library(inverter_version STATIC ${_version_cpp})
add_library(inverter::version ALIAS inverter_version)
add_dependencies(inverter_version version_stamp)
target_include_directories(inverter_version PUBLIC ${PROJECT_SOURCE_DIR}/src)
