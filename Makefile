# The two commands a fresh machine needs: `make run` and `make test`.
PRESET ?= dev
BUILD  := build/$(PRESET)
export CCACHE_DIR ?= $(CURDIR)/.ccache
# Extra cache settings for the configure step of `make build` and `make build-clang` (.ci/run
# lightens its debug tree and batches both trees' sources with them).
CMAKE_ARGS ?=

.PHONY: setup configure build run desktop test test-wasm build-clang test-clang test-asan fuzz bench clean

setup:
	scripts/setup

configure: setup
	cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD)

# Builds the optimised agent and starts it on its defaults, in the foreground: Ctrl-C shuts it
# down in order. It has its own build folder, so `make test` keeps the debug tree.
RUN_BUILD := build/release
run: setup
	cmake --preset release $(CMAKE_ARGS) >/dev/null
	cmake --build $(RUN_BUILD) --target orbivel
	$(RUN_BUILD)/agent/service/orbivel serve

# Builds and starts the desktop program on the current display (it needs a D-Bus session bus).
desktop: configure
	cmake --build $(BUILD) --target orbivel-desktop
	$(BUILD)/desktop/app/src/main/orbivel-desktop

test: build
	ctest --preset $(PRESET)
	$(MAKE) --no-print-directory test-wasm

# The portable core built with emscripten, with its smoke test under Node.js.
test-wasm: setup
	NODE_PATH=/usr/share/nodejs cmake --preset wasm >/dev/null
	NODE_PATH=/usr/share/nodejs cmake --build build/wasm
	node desktop/wasm/tests/smoke.cjs build/wasm
	node desktop/libclient/tests/relay/relay_cases.cjs build/wasm/desktop/wasm/libclient.wasm

# The clang build: every test under AddressSanitizer and UndefinedBehaviorSanitizer, with the
# thread-safety analysis as errors, plus one replay of each fuzz target's seeds. Its programs
# are linked at a fixed address (-no-pie): nothing of them ships, and each test case is a process
# of its own, which then starts without relocating its hundreds of thousands of pointers first
# (half of a short case's time under the sanitizers).
build-clang: setup
	cmake --preset clang $(CMAKE_ARGS) >/dev/null
	cmake --build build/clang

test-clang: build-clang
	ctest --preset clang
test-asan: test-clang

# Each fuzz target mutates from its seeds for FUZZ_SECONDS (two at a time); set FUZZ_RUNS to
# bound each by a number of executions instead.
FUZZ_SECONDS ?= 300
FUZZ_RUNS ?=
fuzz: build-clang
	ORBIVEL_FUZZ_SECONDS=$(FUZZ_SECONDS) ORBIVEL_FUZZ_RUNS=$(FUZZ_RUNS) ctest --preset fuzz

bench:
	$(MAKE) --no-print-directory build PRESET=release
	scripts/bench build/release

clean:
	rm -rf build
