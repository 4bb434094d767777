# libFuzzer targets, built only where ORBIVEL_FUZZ is on (the `clang` preset).
#
# orbivel_fuzz_target(<name> SOURCES ... [DEPENDS ...] [DICT <file>])
#
# Builds the program fuzz_<name> from SOURCES (which define LLVMFuzzerTestOneInput) and registers
# two tests with CTest:
#   fuzz-seeds.<name>  replays the seed corpus once; part of the clang preset's suite;
#   fuzz.<name>        mutates from the seeds for a bounded time (label "fuzz", run by `make fuzz`
#                      and by CI through the `fuzz` test preset; see scripts/fuzz-run).
# The seeds are the files of corpus/<name>/ beside the calling CMakeLists.txt; the folder must
# exist and hold at least one input. Inputs found while fuzzing go to the build tree, never back
# into the source tree.
# libFuzzer's coverage, in the fuzz programs and in the libraries that hold what they read, is
# compiled into our own functions only (fuzz_coverage_ignore.txt names the others).
set(ORBIVEL_FUZZ_COVERAGE
    -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_ignore.txt)

function(orbivel_fuzz_target name)
  cmake_parse_arguments(ARG "" "DICT" "SOURCES;DEPENDS" ${ARGN})
  if(ORBIVEL_PORTABLE_ONLY OR NOT ORBIVEL_FUZZ)
    return()
  endif()
  set(target fuzz_${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus at ${seeds}")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${ORBIVEL_FUZZ_COVERAGE})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS})
  # libFuzzer's coverage in the libraries that hold the readers a target feeds (the ones it
  # names); the others are compiled without it, which costs a fifth less under the sanitizers.
  # Programs that are not fuzz targets get the sanitizer's no-op hooks.
  foreach(library IN LISTS ARG_DEPENDS)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      get_target_property(type ${library} TYPE)
      # (CMake keeps one copy of an option a second target adds again.)
      if(NOT imported AND type MATCHES "^(STATIC|SHARED)_LIBRARY$")
        target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${ORBIVEL_FUZZ_COVERAGE})
      endif()
    endif()
  endforeach()

  add_test(NAME fuzz-seeds.${name} COMMAND ${target} -runs=0 ${seeds})
  set_tests_properties(fuzz-seeds.${name} PROPERTIES LABELS fuzz-seeds)

  set(dict "")
  if(ARG_DICT)
    get_filename_component(dict ${ARG_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/fuzz-run $<TARGET_FILE:${target}> ${seeds}
                   ${CMAKE_BINARY_DIR}/fuzz/${name} ${dict})
  # The run is bounded by scripts/fuzz-run's own time or count, which `make fuzz` sets.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 86400)
endfunction()
