# Script mode, run after a test program is linked: writes CTEST_FILE, which
# registers each GoogleTest suite of TEST_EXECUTABLE with CTest through
# suite_register.cmake (one test per suite, or test by test for a long
# one), listing each suite's tests.
#   cmake -DTEST_EXECUTABLE=... -DROOM=... -DTIMEOUT=... -DWORKING_DIRECTORY=...
#         -DCOST_DATA=... -DCTEST_FILE=... -P suite_tests.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${status}):\n"
                      "${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suite "")
set(tests "")
macro(flush_suite)
  if(NOT suite STREQUAL "" AND NOT tests STREQUAL "")
    string(APPEND content "vireton_register_suite([=[${suite}]=]${tests})\n")
  endif()
endmacro()
# A suite line is its name and a dot (a typed or parameterised one adds a
# comment); each of its tests follows, indented.
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(tests "")
  elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)" AND NOT suite STREQUAL "")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      string(APPEND tests " [=[${test}]=]")
    endif()
  endif()
endforeach()
flush_suite()
if(content STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test")
endif()
file(WRITE "${CTEST_FILE}"
     "set(VIRETON_SUITE_ROOM [=[${ROOM}]=])\n"
     "set(VIRETON_SUITE_PROGRAM [=[${TEST_EXECUTABLE}]=])\n"
     "set(VIRETON_SUITE_FOLDER [=[${WORKING_DIRECTORY}]=])\n"
     "set(VIRETON_SUITE_TIMEOUT ${TIMEOUT})\n"
     "set(VIRETON_SUITE_COST_DATA [=[${COST_DATA}]=])\n"
     "include([=[${CMAKE_CURRENT_LIST_DIR}/suite_register.cmake]=])\n"
     "${content}")
