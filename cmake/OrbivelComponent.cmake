# Helpers shared by every component's CMakeLists.txt.

# orbivel_library(<target> [PORTABLE] SOURCES ... [DEPENDS ...])
# A static library with include/ as its public include folder. PORTABLE libraries are also
# built by the emscripten (wasm) build; the others are skipped there.
function(orbivel_library target)
  cmake_parse_arguments(ARG "PORTABLE" "" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY AND NOT ARG_PORTABLE)
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  if(ORBIVEL_FUZZ)
    # Coverage for libFuzzer; programs that are not fuzz targets get the sanitizer's no-op hooks.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# orbivel_test(<target> LABEL <component> SOURCES ... [DEPENDS ...])
# One GoogleTest executable whose cases are registered with CTest under the component's label.
function(orbivel_test target)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${target} PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
