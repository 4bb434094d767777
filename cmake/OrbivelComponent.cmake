# Helpers shared by every component's CMakeLists.txt.

# Unity builds: a target's sources are compiled a batch at a time, as one translation unit each.
# Most of a unit's compile time goes into the headers it shares with its neighbours (Asio's
# coroutines, Boost.JSON, GoogleTest) and the templates they instantiate, so a batch costs little
# more than one of its files. A file whose file-local names clash with a neighbour's is named in
# ORBIVEL_UNITY_SKIP and compiled on its own: by its file name, or by its path from the top folder
# where other targets have files of the same name.
# 0: one translation unit per target. Batches of 8 cost about an eighth more processor time on
# the targets with more sources than that, for parallelism a build of the whole tree does not need.
set(ORBIVEL_UNITY_BATCH 0 CACHE STRING "Sources per unity translation unit (0: all of a target's)")
set(ORBIVEL_UNITY_SKIP
  grant_key_test.cpp png_decoder.cpp preview_test.cpp proof.cpp proof_test.cpp
  webp_decoder.cpp turn_approval_records_test.cpp open_test.cpp
  trash_test.cpp libs/agent-protocol-contracts/src/discovery.cpp
  libs/agent-protocol-core/src/history/records.cpp agent/service/src/account/relay.cpp
  agent/service/src/harness/wire.cpp libs/support/tests/json/record_test.cpp)
function(orbivel_unity target)
  if(NOT ORBIVEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${ORBIVEL_UNITY_BATCH})
  # g++ takes every source of a batch for a header and would warn of the file-local types their
  # classes hold.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    if(IS_ABSOLUTE ${source})
      file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
    endif()
    if(name IN_LIST ORBIVEL_UNITY_SKIP OR path IN_LIST ORBIVEL_UNITY_SKIP)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Precompiled headers (ORBIVEL_PCH): the standard library's and Asio's headers most units
# include, and GoogleTest in test programs, compiled once for the tree instead of once for every
# unit. Holder targets build them: one for libraries, one for libraries that carry libFuzzer's
# coverage (a precompiled header must have been built with it too) and one for test programs
# (compiled with GoogleTest's definitions); every library and test program reuses its kind's.
# The headers are the system's, never ours, so a change of ours rebuilds no more than before.
set(ORBIVEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <stdexcept> <string> <string_view> <system_error>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
function(orbivel_pch_holder name)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
  # Shared libraries are compiled as position-independent code, and their header with them.
  if(ORBIVEL_SHARED_LIBRARIES)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_link_libraries(${name} PRIVATE Boost::headers ${ARGN})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  target_precompile_headers(${name} PRIVATE ${ORBIVEL_PCH_HEADERS})
endfunction()
function(orbivel_pch_holders)
  if(NOT ORBIVEL_PCH OR ORBIVEL_PORTABLE_ONLY)
    return()
  endif()
  orbivel_pch_holder(orbivel_pch_library)
  if(ORBIVEL_FUZZ)
    orbivel_pch_holder(orbivel_pch_library_fuzz)
    target_compile_options(orbivel_pch_library_fuzz PRIVATE -fsanitize=fuzzer-no-link
                                                            ${ORBIVEL_FUZZ_COVERAGE})
  endif()
  orbivel_pch_holder(orbivel_pch_test GTest::gtest GTest::gmock)
  target_precompile_headers(orbivel_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()
# Called for each target once all are defined: the fuzz targets add their libraries' coverage
# after the libraries themselves.
function(orbivel_pch_reuse target)
  get_target_property(kind ${target} ORBIVEL_PCH_KIND)
  if(NOT ORBIVEL_PCH OR NOT kind)
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(kind STREQUAL "library" AND "-fsanitize=fuzzer-no-link" IN_LIST options)
    set(kind library_fuzz)
  endif()
  target_precompile_headers(${target} REUSE_FROM orbivel_pch_${kind})
endfunction()

# orbivel_library(<target> [PORTABLE] SOURCES ... [DEPENDS ...])
# A static library (with ORBIVEL_SHARED_LIBRARIES, a shared one) with include/ as its public
# include folder. PORTABLE libraries are also built by the emscripten (wasm) build; the others
# are skipped there.
function(orbivel_library target)
  cmake_parse_arguments(ARG "PORTABLE" "" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY AND NOT ARG_PORTABLE)
    return()
  endif()
  if(ORBIVEL_SHARED_LIBRARIES AND NOT ORBIVEL_PORTABLE_ONLY)
    add_library(${target} SHARED ${ARG_SOURCES})
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
  endif()
  orbivel_unity(${target})
  set_target_properties(${target} PROPERTIES ORBIVEL_PCH_KIND library)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# Every test writes the error texts its programs send to one log (libs/support/error_texts.hpp), and
# needs the "error_texts" fixture, whose cleanup compares the log with the checked-in golden
# (tests/error-texts) once the tests of the run have ended, whatever subset was chosen.
set(ORBIVEL_ERROR_TEXTS_LOG ${CMAKE_BINARY_DIR}/error-texts.log)
set(ORBIVEL_TEST_PROPERTIES
  ENVIRONMENT ORBIVEL_ERROR_TEXTS=${ORBIVEL_ERROR_TEXTS_LOG} FIXTURES_REQUIRED error_texts)
# For folders that add tests of their own with add_test: tags the tests added so far in the
# calling folder, adding to what they already set.
function(orbivel_record_error_texts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT
                 ORBIVEL_ERROR_TEXTS=${ORBIVEL_ERROR_TEXTS_LOG})
    set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED error_texts)
  endif()
endfunction()

# orbivel_test(<target> LABEL <component> SOURCES ... [DEPENDS ...])
# One GoogleTest executable whose cases are registered with CTest under the component's label
# (with ORBIVEL_TEST_CASES_APART off, the program as one test).
# With ORBIVEL_UNIT_TESTS off, only an "e2e" one is; the others are built only when asked for by
# name (the target stays, so that what the component's CMakeLists.txt sets on it still applies).
function(orbivel_test target)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  orbivel_unity(${target})
  set_target_properties(${target} PROPERTIES ORBIVEL_PCH_KIND test)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ORBIVEL_UNIT_TESTS AND NOT ARG_LABEL STREQUAL "e2e")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT ORBIVEL_TEST_CASES_APART)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${ARG_LABEL} ${ORBIVEL_TEST_PROPERTIES})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target} PROPERTIES LABELS ${ARG_LABEL} ${ORBIVEL_TEST_PROPERTIES}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# Collects the build system targets of `dir` and of every folder below it.
function(orbivel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orbivel_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every component has been added: each library and test program takes its kind's
# precompiled headers. Without the unit tests, a library is built only when a program that is
# built needs it: the libraries that only test programs link are left out with them.
function(orbivel_finish_targets)
  if(ORBIVEL_PORTABLE_ONLY)
    return()
  endif()
  orbivel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    orbivel_pch_reuse(${target})
    get_target_property(type ${target} TYPE)
    if(NOT ORBIVEL_UNIT_TESTS AND type MATCHES "^(STATIC|SHARED)_LIBRARY$")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()
