# One static library per room. Sources are globbed so a new file needs no
# list edit; CONFIGURE_DEPENDS makes ninja re-glob when files appear.
# The vireton_room calls in src/CMakeLists.txt are the one list of rooms:
# their order is the layering order, and a room may link only rooms declared
# before it (scripts/check-layering reads the same calls and checks the
# includes too). VIRETON_ROOMS, a global property, lists them in that order.
# In the plain build every source and test file is a unit of its own, with
# no forced include: the build itself then shows that each compiles alone,
# editors find each file's own compile command, and an edit recompiles that
# file only. What keeps that cheap is that a header includes only what its
# declarations need.
#
# The sanitizer build, which serves only to run the tests, compiles its
# rooms and test files in units of about VIRETON_BATCH files each: most of a
# file's compile there is the headers it shares with the files beside it
# (the test framework, nlohmann/json, the standard library), and a unit of
# eight pays for them once. That halves the build's compile time (3,590
# CPU-s alone, 1,800 in units of eight; 1,760 in units of sixteen, which
# leave the cores idle longer at the end).
set(VIRETON_BATCH 8 CACHE STRING "Files per unit in the sanitizer build (1: each alone)")

# Replaces the files listed in `var` with generated units that include them
# by their paths under `base`, a folder on the include path: no unit names a
# path of this clone, and the compiler cache shares them.
#
# Which unit a file joins depends on its path alone, not on the files
# before it: a hash of the path picks one of the target's units, whose files
# keep their path order. The number of units is the power of two nearest to
# a VIRETON_BATCH-th of the target's files, so that a unit holds that many
# on average; it changes only as the target's files nearly double. Until
# then a file added joins one unit and leaves the others as they were: no
# two files come to share a unit they did not share, and the other units'
# objects stay in the compiler cache.
#
# A file that takes nlohmann's `json` into one of our namespaces comes last
# in its unit: in the files after it, `json::` would name that type instead
# of our namespace. The first such file of a unit, in path order, joins it;
# any other is a unit of its own. So is a file with a using-directive at
# namespace scope (but of a namespace of literals): it reaches every file
# after it, and what it names depends on the files before it. base/process's
# own files stay units of their own: they alone may start processes, which
# tests/meta/children.sh checks object by object.
#
# Every build lists the files that may share units, target by target, for
# scripts/check-unit-names, which the plain build's tests run: two of them
# must not declare the same name in one namespace.
function(vireton_batches var base name)
  set(alone)
  set(grouped)
  foreach(file IN LISTS ${var})
    file(READ ${file} text)
    string(REGEX MATCHALL "(^|\n)using namespace [A-Za-z0-9_:]+" directives "${text}")
    list(FILTER directives EXCLUDE REGEX "literals$")
    if(file MATCHES "/vireton/base/process(_[a-z]+)?\\.cpp$" OR directives)
      list(APPEND alone ${file})
    else()
      list(APPEND grouped ${file})
    endif()
  endforeach()
  set(listing ${PROJECT_BINARY_DIR}/unit-groups/${name}.txt)
  list(JOIN grouped "\n" listed)
  file(CONFIGURE OUTPUT ${listing} CONTENT "${listed}\n")
  set_property(GLOBAL APPEND PROPERTY VIRETON_UNIT_GROUPS ${listing})
  if(NOT VIRETON_ASAN OR VIRETON_BATCH LESS 2)
    return()
  endif()
  # The power of two nearest to files / VIRETON_BATCH, on a log scale: the
  # next one up once files exceed sqrt(2) * VIRETON_BATCH * count.
  list(LENGTH grouped files)
  set(count 1)
  math(EXPR limit "${VIRETON_BATCH} * 1414 / 1000")
  while(files GREATER limit)
    math(EXPR count "${count} * 2")
    math(EXPR limit "${VIRETON_BATCH} * ${count} * 1414 / 1000")
  endwhile()
  set(units ${alone})
  math(EXPR top "${count} - 1")
  foreach(index RANGE ${top})
    set(text_${index})
    set(json_${index})
  endforeach()
  foreach(file IN LISTS grouped)
    file(RELATIVE_PATH path ${base} ${file})
    string(MD5 hash "${path}")
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR index "0x${hash} % ${count}")
    file(STRINGS ${file} takes_json REGEX "^using nlohmann::json;")
    if(NOT takes_json)
      string(APPEND text_${index} "#include \"${path}\"\n")
    elseif(json_${index})
      string(REPLACE "/" "." lone "${path}")
      set(unit ${PROJECT_BINARY_DIR}/batches/${name}/${lone})
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${path}\"\n")
      list(APPEND units ${unit})
    else()
      set(json_${index} "#include \"${path}\"\n")
    endif()
  endforeach()
  foreach(index RANGE ${top})
    if(text_${index} OR json_${index})
      set(unit ${PROJECT_BINARY_DIR}/batches/${name}/${index}-of-${count}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text_${index}}${json_${index}}")
      list(APPEND units ${unit})
    endif()
  endforeach()
  # Units left from a time the target had other files, or from units
  # numbered by their files' places.
  file(GLOB old ${PROJECT_BINARY_DIR}/batches/${name}/*.cpp
       ${PROJECT_BINARY_DIR}/batches/${name}_[0-9]*.cpp)
  foreach(unit IN LISTS old)
    if(NOT unit IN_LIST units)
      file(REMOVE ${unit})
    endif()
  endforeach()
  set(${var} ${units} PARENT_SCOPE)
endfunction()

function(vireton_room name)
  cmake_parse_arguments(ROOM "" "" "DEPS;LIBS" ${ARGN})
  get_property(declared GLOBAL PROPERTY VIRETON_ROOMS)
  foreach(dep IN LISTS ROOM_DEPS)
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "room ${name} links ${dep}, which is not declared below it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VIRETON_ROOMS ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/vireton/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  if(srcs)
    list(SORT srcs)
    vireton_batches(srcs ${PROJECT_SOURCE_DIR}/src vireton_${name})
    add_library(vireton_${name} STATIC ${srcs})
    set(scope PUBLIC)
    target_compile_options(vireton_${name} PRIVATE ${VIRETON_WARNINGS})
  else()
    # A room not yet written: an interface so that rooms above can name it.
    add_library(vireton_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(vireton_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  foreach(dep IN LISTS ROOM_DEPS)
    target_link_libraries(vireton_${name} ${scope} vireton_${dep})
  endforeach()
  target_link_libraries(vireton_${name} ${scope} ${ROOM_LIBS})
endfunction()

# The test files' own optimisation. Their time is mostly spent in the rooms
# they drive, which keep the build's level; optimising the assertions and
# mocks themselves cost a third of the tests' compile time (a half under the
# sanitizers) to save a few seconds of their run.
set(VIRETON_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation flag for the test files")

# `target` starts the programs named after it when it runs: they are
# built before it links. Unlike a target dependency, that lets its files
# compile while the rooms of those programs still do.
function(vireton_starts target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# One GoogleTest binary per room, labelled with the room's name.
function(vireton_room_tests name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  # tests/<room>/drivers/*.cpp: small programs the tests start as real
  # processes (to kill them mid-write, say), one executable each.
  file(GLOB drivers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/drivers/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/drivers/[^/]*$")
  if(NOT srcs)
    return()
  endif()
  list(SORT srcs)
  vireton_batches(srcs ${PROJECT_SOURCE_DIR}/tests vireton_${name}_tests)
  add_executable(vireton_${name}_tests ${srcs})
  target_compile_options(vireton_${name}_tests PRIVATE ${VIRETON_WARNINGS} ${VIRETON_TEST_OPTIMIZE}
                         ${VIRETON_TEST_CHECKS})
  target_link_libraries(vireton_${name}_tests PRIVATE vireton_${name}
                        vireton_test_support GTest::gmock GTest::gtest_main)
  vireton_starts(vireton_${name}_tests vireton_probe vireton_shell_stand_in)
  foreach(driver IN LISTS drivers)
    get_filename_component(driver_name ${driver} NAME_WE)
    # Beside the test binary (support/build_paths.cpp names them so).
    add_executable(vireton_${name}_${driver_name} ${driver})
    target_compile_options(vireton_${name}_${driver_name} PRIVATE ${VIRETON_WARNINGS}
                           ${VIRETON_TEST_CHECKS})
    target_link_libraries(vireton_${name}_${driver_name} PRIVATE vireton_${name})
    vireton_starts(vireton_${name}_tests vireton_${name}_${driver_name})
  endforeach()
  if(name MATCHES "^(app|providers|rpc|acp|serve|eval)$")
    # The tests of start-up and the rooms above it also run the finished
    # program.
    vireton_starts(vireton_${name}_tests vireton)
  endif()
  vireton_add_gtests(vireton_${name}_tests ${name})
endfunction()

# How CTest runs a GoogleTest program: one process per test, or under
# AddressSanitizer one per suite. There a process start costs about half a
# second of CPU (the runtime registers the instrumented globals, and its leak
# check scans them at exit), and a process per test paid it for every test.
# A suite measured to be long is still registered test by test there
# (suite_register.cmake), so that its tests run side by side.
function(vireton_add_gtests target label)
  if(NOT VIRETON_ASAN)
    gtest_discover_tests(${target} PROPERTIES LABELS ${label}
        TIMEOUT ${VIRETON_TEST_TIMEOUT} DISCOVERY_TIMEOUT 60)
    return()
  endif()
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${target}>
              -DROOM=${label} -DTIMEOUT=${VIRETON_TEST_TIMEOUT}
              -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DCTEST_FILE=${suites}
              -DCOST_DATA=${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt
              -P ${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake
      VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include} "if(EXISTS [=[${suites}]=])\n  include([=[${suites}]=])\n"
       "else()\n  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
