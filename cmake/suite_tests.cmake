# Script mode, run after a test program is linked: writes CTEST_FILE, which
# adds one CTest test per GoogleTest suite of TEST_EXECUTABLE (a test per
# process would start the program once for every test).
#   cmake -DTEST_EXECUTABLE=... -DROOM=... -DTIMEOUT=... -DWORKING_DIRECTORY=...
#         -DCTEST_FILE=... -P suite_tests.cmake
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
set(count 0)
# Each suite may take its tests' time limits together. Without times from an
# earlier run CTest starts the costliest tests first: a suite costs its
# number of tests, so that a long suite is not left to run alone at the end.
macro(flush_suite)
  if(NOT suite STREQUAL "" AND count GREATER 0)
    math(EXPR limit "${TIMEOUT} * ${count}")
    string(APPEND content
      "add_test([=[${ROOM}/${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${ROOM}/${suite}]=] PROPERTIES LABELS [=[${ROOM}]=]"
      " TIMEOUT ${limit} COST ${count} WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=])\n")
  endif()
endmacro()
# A suite line is its name and a dot (a typed or parameterised one adds a
# comment); each of its tests follows, indented.
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(count 0)
  elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR count "${count} + 1")
    endif()
  endif()
endforeach()
flush_suite()
if(content STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
