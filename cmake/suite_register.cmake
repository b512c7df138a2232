# Included by CTest as it reads the sanitizer pass's tests, from the file
# suite_tests.cmake writes for a test program, which sets VIRETON_SUITE_*
# and then calls vireton_register_suite(SUITE TEST...) once per suite.
#
# A suite runs as one process, since each start of an instrumented program
# costs about half a second of CPU, unless it is long: a suite whose tests
# together took VIRETON_SUITE_SPLIT_MS or more is registered test by test, so that CTest
# runs them side by side rather than one after another while other cores
# wait. The rule needs no list of suites: what a suite costs is measured,
# by the plain pass's run of the same tests (the CTestCostData.txt that the
# environment variable VIRETON_TEST_COSTS names; scripts/test names the
# plain build's), else by an earlier run in this folder. With neither, each
# suite is one test as before. Measured costs also order the tests, longest
# first; without them a suite costs its number of tests.

set(VIRETON_SUITE_SPLIT_MS 20000)

# Milliseconds in "12.345" (CTest's seconds), or nothing.
function(_vireton_ms seconds out)
  set(ms "")
  if(seconds MATCHES "[eE]-")
    set(ms 0)
  elseif(seconds MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 fraction)
    math(EXPR ms "${CMAKE_MATCH_1} * 1000 + 1${fraction} - 1000")
  endif()
  set(${out} "${ms}" PARENT_SCOPE)
endfunction()

# Reads "NAME RUNS SECONDS" lines, up to the "---" that begins the list of
# failed tests, into variables named PREFIX and NAME. A parameterised
# test's NAME ends in the comment GoogleTest lists it with ("  # GetParam()
# = 2"), which is not part of the name.
function(_vireton_read_costs file prefix)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    if(line STREQUAL "---")
      break()
    endif()
    if(line MATCHES "^(.+) [0-9]+ ([^ ]+)$")
      set(name "${CMAKE_MATCH_1}")
      _vireton_ms("${CMAKE_MATCH_2}" ms)
      string(REGEX REPLACE " +#.*$" "" name "${name}")
      if(NOT ms STREQUAL "")
        set("${prefix}${name}" ${ms} PARENT_SCOPE)
        set(${prefix}any TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

# "12.345" for 12345.
function(_vireton_seconds ms out)
  math(EXPR whole "${ms} / 1000")
  math(EXPR fraction "1000 + ${ms} % 1000")
  string(SUBSTRING "${fraction}" 1 3 fraction)
  set(${out} "${whole}.${fraction}" PARENT_SCOPE)
endfunction()

# Each build folder's data is read once per CTest run.
if(NOT DEFINED _vireton_plain_costs_read)
  set(_vireton_plain_costs_read TRUE)
  _vireton_read_costs("$ENV{VIRETON_TEST_COSTS}" _vireton_plain_)
endif()
if(NOT DEFINED "_vireton_own_costs_read_${VIRETON_SUITE_COST_DATA}")
  set("_vireton_own_costs_read_${VIRETON_SUITE_COST_DATA}" TRUE)
  _vireton_read_costs("${VIRETON_SUITE_COST_DATA}" _vireton_own_)
endif()

function(vireton_register_suite suite)
  set(tests ${ARGN})
  list(LENGTH tests count)
  set(room "${VIRETON_SUITE_ROOM}")
  # What each test and the whole suite cost, where measured. The plain
  # pass names a test "SUITE.TEST"; this folder "ROOM/SUITE" or, once
  # split, "ROOM/SUITE.TEST".
  set(total 0)
  set(measured FALSE)
  foreach(test IN LISTS tests)
    set(cost_${test} 0)
    if(_vireton_plain_any)
      set(name "_vireton_plain_${suite}.${test}")
    else()
      set(name "_vireton_own_${room}/${suite}.${test}")
    endif()
    if(DEFINED "${name}")
      set(cost_${test} ${${name}})
      math(EXPR total "${total} + ${${name}}")
      set(measured TRUE)
    endif()
  endforeach()
  if(NOT _vireton_plain_any AND DEFINED "_vireton_own_${room}/${suite}")
    set(total ${_vireton_own_${room}/${suite}})
    set(measured TRUE)
  endif()

  if(measured AND total GREATER_EQUAL VIRETON_SUITE_SPLIT_MS)
    foreach(test IN LISTS tests)
      set(name "${room}/${suite}.${test}")
      _vireton_seconds(${cost_${test}} cost)
      add_test("${name}" "${VIRETON_SUITE_PROGRAM}" "--gtest_filter=${suite}.${test}")
      set_tests_properties("${name}" PROPERTIES LABELS "${room}" TIMEOUT ${VIRETON_SUITE_TIMEOUT}
                           COST ${cost} WORKING_DIRECTORY "${VIRETON_SUITE_FOLDER}")
    endforeach()
    return()
  endif()
  # Each suite may take its tests' time limits together.
  math(EXPR limit "${VIRETON_SUITE_TIMEOUT} * ${count}")
  if(measured)
    _vireton_seconds(${total} cost)
  else()
    set(cost ${count})
  endif()
  add_test("${room}/${suite}" "${VIRETON_SUITE_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${room}/${suite}" PROPERTIES LABELS "${room}" TIMEOUT ${limit}
                       COST ${cost} WORKING_DIRECTORY "${VIRETON_SUITE_FOLDER}")
endfunction()
