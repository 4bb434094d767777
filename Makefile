# The two commands a fresh machine needs: `make run` and `make test`.
PRESET ?= dev
BUILD  := build/$(PRESET)
export CCACHE_DIR ?= $(CURDIR)/.ccache

.PHONY: setup configure build run test test-wasm test-asan bench clean

setup:
	scripts/setup

configure: setup
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD)

# Builds and starts the agent on its defaults. Until `serve` is built this prints the agent's
# data directory record and the help of `serve`.
run: build
	$(BUILD)/agent/orbivel paths
	$(BUILD)/agent/orbivel help serve

test: build
	ctest --preset $(PRESET)
	$(MAKE) --no-print-directory test-wasm

# The portable core built with emscripten, with its smoke test under Node.js.
test-wasm: setup
	NODE_PATH=/usr/share/nodejs cmake --preset wasm >/dev/null
	NODE_PATH=/usr/share/nodejs cmake --build build/wasm
	node wasm/tests/smoke.cjs build/wasm

# The concurrent code (async toolkit, adapter bridge, session hub with its stress test) under
# AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_TESTS := support/support_async_tests agent/agent_harness_tests \
              agent-protocol-core/agent_protocol_hub_tests
test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build build/asan --target $(notdir $(ASAN_TESTS))
	set -e; for t in $(ASAN_TESTS); do echo "asan: $$t"; build/asan/$$t --gtest_brief=1; done

bench:
	$(MAKE) --no-print-directory build PRESET=release
	scripts/bench build/release

clean:
	rm -rf build
