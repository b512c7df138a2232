# One static library per room. Sources are globbed so a new file needs no
# list edit; CONFIGURE_DEPENDS makes ninja re-glob when files appear.
# The vireton_room calls in src/CMakeLists.txt are the one list of rooms:
# their order is the layering order, and a room may link only rooms declared
# before it (scripts/check-layering reads the same calls and checks the
# includes too). VIRETON_ROOMS, a global property, lists them in that order.
# Each source and test file is a unit of its own, except in the sanitizer
# builds (VIRETON_SOURCE_BATCH and VIRETON_TEST_BATCH below).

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
    set(batch_size ${VIRETON_SOURCE_BATCH})
    if(name IN_LIST VIRETON_UNBATCHED_ROOMS)
      set(batch_size 0)
    endif()
    vireton_batches(units vireton_${name} src ${batch_size} "${srcs}")
    add_library(vireton_${name} STATIC ${units})
    set(scope PUBLIC)
    target_compile_options(vireton_${name} PRIVATE ${VIRETON_WARNINGS})
    if(batch_size GREATER 0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ exempts a file's own unnamed-namespace types from this warning
      # only in the main file; batched, no file is.
      target_compile_options(vireton_${name} PRIVATE -Wno-subobject-linkage)
    endif()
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

# The files compile one by one: the build itself then shows that each
# compiles alone, editors find each file's compile command, an edit
# recompiles that file only, and the meta test helper_names reads each
# file's own object. The sanitizer builds compile them in batches of this
# many files, each batch one unit: a file's cost is mostly the headers it
# parses, one by one the test files took about 4.5 times the CPU they take
# in batches of sixteen and instrumented they cost twice as much again, more
# than CI on two cores affords beside the plain build. A batch is safe
# because the plain build shows that every file compiles alone and
# helper_names that no file's local helper could take another file's call.
if(VIRETON_ASAN OR VIRETON_TSAN)
  set(batch_default 16)
else()
  set(batch_default 0)
endif()
set(VIRETON_SOURCE_BATCH ${batch_default} CACHE STRING "Room source files compiled as one unit (0: one by one)")
set(VIRETON_TEST_BATCH ${batch_default} CACHE STRING "Test files compiled as one unit (0: one by one)")
# Rooms whose sources compile one by one even so: in a batch, g++ inlines
# less into the JSON writer's string loop (its inlining budget is the
# unit's), which ran half as fast again on text dense with escapes.
set(VIRETON_UNBATCHED_ROOMS base)

# Writes the batches of `srcs` (files under `base`, src or tests) and sets
# `out` to them. Each batch includes its files by their path under `base`,
# never by an absolute path, so that every clone writes the same batch and a
# compiler cache shares its object (CMake's own UNITY_BUILD writes absolute
# paths).
function(vireton_batches out target base batch_size srcs)
  list(SORT srcs)
  if(batch_size LESS_EQUAL 0)
    set(${out} ${srcs} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/${base} ${src})
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${batch}" @ONLY)
      list(APPEND batches ${file})
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${batch}" @ONLY)
    list(APPEND batches ${file})
  endif()
  # The files still show in IDEs and trigger a rebuild of their batch.
  set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${batches} ${srcs} PARENT_SCOPE)
endfunction()

# The headers nearly every test includes, compiled once for all test
# binaries (they share one set of flags).
function(vireton_test_pch)
  if(TARGET vireton_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_pch.cpp
       CONTENT "// The precompiled headers' own unit.\n")
  add_library(vireton_test_pch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/test_pch.cpp)
  target_compile_options(vireton_test_pch PRIVATE ${VIRETON_WARNINGS} ${VIRETON_TEST_OPTIMIZE})
  target_link_libraries(vireton_test_pch PRIVATE vireton_test_support GTest::gmock
                        nlohmann_json::nlohmann_json vireton::fmt)
  target_precompile_headers(vireton_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                            <nlohmann/json.hpp> <fmt/format.h>)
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
  set(batch_size ${VIRETON_TEST_BATCH})
  vireton_batches(units vireton_${name}_tests tests ${batch_size} "${srcs}")
  vireton_test_pch()
  add_executable(vireton_${name}_tests ${units})
  target_compile_options(vireton_${name}_tests PRIVATE ${VIRETON_WARNINGS} ${VIRETON_TEST_OPTIMIZE})
  if(batch_size GREATER 0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Inlined across a whole batch, g++ 12's flow analysis reports null
    # dereferences and bounds inside nlohmann::json and std::string that
    # cannot happen; the files compiled one by one keep both warnings.
    target_compile_options(vireton_${name}_tests PRIVATE -Wno-null-dereference -Wno-array-bounds)
  endif()
  target_link_libraries(vireton_${name}_tests PRIVATE vireton_${name}
                        vireton_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(vireton_${name}_tests REUSE_FROM vireton_test_pch)
  add_dependencies(vireton_${name}_tests vireton_probe)
  foreach(driver IN LISTS drivers)
    get_filename_component(driver_name ${driver} NAME_WE)
    # Beside the test binary (support/build_paths.cpp names them so).
    add_executable(vireton_${name}_${driver_name} ${driver})
    target_compile_options(vireton_${name}_${driver_name} PRIVATE ${VIRETON_WARNINGS})
    target_link_libraries(vireton_${name}_${driver_name} PRIVATE vireton_${name})
    add_dependencies(vireton_${name}_tests vireton_${name}_${driver_name})
  endforeach()
  if(name MATCHES "^(app|providers|rpc|acp|serve|eval)$")
    # The tests of start-up and the rooms above it also run the finished
    # program.
    add_dependencies(vireton_${name}_tests vireton)
  endif()
  gtest_discover_tests(vireton_${name}_tests
      PROPERTIES LABELS ${name} TIMEOUT ${VIRETON_TEST_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
endfunction()
