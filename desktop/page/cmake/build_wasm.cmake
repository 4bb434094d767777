# Builds the page's two WebAssembly modules in the emscripten tree and copies them beside the
# page's build; the tests' testkit is built there too and read from that tree.
# Run as `cmake -DSOURCE_DIR=.. -DWASM_DIR=.. -DOUT_DIR=.. -P build_wasm.cmake`.
#
# The tree is the one the wasm preset uses, configured the same way, so the later wasm build
# of `make test` finds it built and the modules are compiled once per run.
set(ENV{NODE_PATH} /usr/share/nodejs)
if(NOT EXISTS ${WASM_DIR}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WASM_DIR} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
            -DCMAKE_BUILD_TYPE=Release -DORBIVEL_BENCH=OFF
    OUTPUT_QUIET
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "Configuring the emscripten tree in ${WASM_DIR} failed")
  endif()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${WASM_DIR} --target libclient_wasm orbivel_core orbivel_testkit
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "Building the WebAssembly modules in ${WASM_DIR} failed")
endif()
file(MAKE_DIRECTORY ${OUT_DIR})
foreach(name libclient.wasm orbivel_core.wasm orbivel_core.js)
  file(COPY_FILE ${WASM_DIR}/desktop/wasm/${name} ${OUT_DIR}/${name} ONLY_IF_DIFFERENT)
endforeach()
