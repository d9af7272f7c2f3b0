# Runs the version stamp on SOURCE_DIR (made empty here) and checks the text it stamps.
file(REMOVE_RECURSE ${SOURCE_DIR})
file(MAKE_DIRECTORY ${SOURCE_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${OUTPUT} -DVERSION=${VERSION}
                        -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/VersionStamp.cmake
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the stamp failed: ${rc}")
endif()
file(READ ${OUTPUT} text)
set(want "${VERSION} (built outside git: no commit)")
string(FIND "${text}" "return \"${want}\";" at)
if(at EQUAL -1)
  message(FATAL_ERROR "want \"${want}\" in:\n${text}")
endif()
