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
  flows.cpp grant_key_test.cpp operations_test.cpp png_decoder.cpp preview_test.cpp proof.cpp
  proof_test.cpp webp_decoder.cpp turn_approval_records_test.cpp open_test.cpp
  managed_adapters_test.cpp trash_test.cpp hosted_request_test.cpp
  agent-protocol-contracts/src/discovery.cpp agent-protocol-core/src/history/records.cpp
  agent/src/account/relay.cpp agent/src/coordinator/relay.cpp agent/src/harness/wire.cpp
  agent/tests/coordinator/relay_test.cpp support/tests/json/record_test.cpp
  tests/e2e/relay_test.cpp)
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

# orbivel_library(<target> [PORTABLE] SOURCES ... [DEPENDS ...])
# A static library with include/ as its public include folder. PORTABLE libraries are also
# built by the emscripten (wasm) build; the others are skipped there.
function(orbivel_library target)
  cmake_parse_arguments(ARG "PORTABLE" "" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY AND NOT ARG_PORTABLE)
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  orbivel_unity(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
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
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ORBIVEL_UNIT_TESTS AND NOT ARG_LABEL STREQUAL "e2e")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT ORBIVEL_TEST_CASES_APART)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${ARG_LABEL})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target} PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60)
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

# Called once every component has been added. Without the unit tests, a library is built only
# when a program that is built needs it: the libraries that only test programs link are left out
# with them.
function(orbivel_finish_targets)
  if(ORBIVEL_UNIT_TESTS OR ORBIVEL_PORTABLE_ONLY)
    return()
  endif()
  orbivel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()
