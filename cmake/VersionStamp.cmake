# Writes OUTPUT, a C++ source defining inverter::versionText(): the project's VERSION and the
# commit of SOURCE_DIR, or that the build is outside git. Run at every build (cmake -P), so a
# new commit shows without reconfiguring; the file is rewritten only when its text changes, so
# an unchanged commit rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P VersionStamp.cmake
set(_commit "")
find_program(_git git)
if(_git)
  # The source tree must be the top of the checkout: a source tarball unpacked inside some other
  # repository is outside git for this purpose.
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE _top RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0)
    file(REAL_PATH "${_top}" _top)
    file(REAL_PATH "${SOURCE_DIR}" _src)
  endif()
  if(_rc EQUAL 0 AND _top STREQUAL _src)
    execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE _commit RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      set(_commit "")
    else()
      execute_process(COMMAND ${_git} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE _changes RESULT_VARIABLE _rc ERROR_QUIET)
      if(_rc EQUAL 0 AND NOT _changes STREQUAL "")
        string(APPEND _commit ", with uncommitted changes")
      endif()
    endif()
  endif()
endif()
if(_commit STREQUAL "")
  set(_text "${VERSION} (built outside git: no commit)")
else()
  set(_text "${VERSION} (commit ${_commit})")
endif()
set(_source "// Generated at build time by cmake/VersionStamp.cmake; do not edit.
#include \"base/version.h\"

namespace inverter {
std::string_view versionText() { return \"${_text}\"; }
}  // namespace inverter
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _source)
  file(WRITE "${OUTPUT}" "${_source}")
endif()
