// Frames an agent sends a page showing one running session, through the page's session
// manager (decode, apply, JSON for the script, acknowledgement of each durable event), beside
// the frame codec's decode alone on the same frames.
#include <benchmark/benchmark.h>

#include <string_view>

#include "agent_protocol_core/framing.hpp"
#include "orbivel_wasm/session_api.hpp"
#include "orbivel_wasm/testkit.hpp"

namespace {

constexpr std::size_t kFrames = 1000;

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto all = orbivel_wasm::testkit::benchmark_frames(kFrames);
  return all;
}

std::string_view view(const std::vector<std::uint8_t>& frame) {
  return {reinterpret_cast<const char*>(frame.data()), frame.size()};
}

void BM_FrameDecodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : frames()) {
      auto envelope = agent_protocol_core::framing::decode(view(frame));
      benchmark::DoNotOptimize(envelope);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_FrameDecodeOnly);

void BM_SessionManagerFrames(benchmark::State& state) {
  for (auto _ : state) {
    orbivel_wasm::WasmSessionManager manager("device-1", "credential");
    (void)manager.focus("s1", 0);
    double seq = 0;
    for (const auto& frame : frames()) {
      std::string event = manager.on_envelope(view(frame));
      if (event.starts_with(R"({"type":"event")")) {
        benchmark::DoNotOptimize(manager.ack_event("s1", ++seq));
      }
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_SessionManagerFrames);

}  // namespace
