# inverter_library(<name> [TARGET <target>] [INCLUDE <folder>...] SOURCES <source>...): one of
# the project's libraries, as target <target> (default inverter_<name>) with the alias
# inverter::<name> by which everything else links it, and <folder>s (default src/) as its public
# include folders, so that its headers are included as "<name>/header.h".
function(inverter_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET" "INCLUDE;SOURCES")
  if(NOT arg_TARGET)
    set(arg_TARGET inverter_${name})
  endif()
  if(NOT arg_INCLUDE)
    set(arg_INCLUDE ${PROJECT_SOURCE_DIR}/src)
  endif()
  add_library(${arg_TARGET} ${arg_SOURCES})
  add_library(inverter::${name} ALIAS ${arg_TARGET})
  target_include_directories(${arg_TARGET} PUBLIC ${arg_INCLUDE})
endfunction()
