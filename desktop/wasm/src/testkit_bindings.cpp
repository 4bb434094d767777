// The test-only testkit module: envelopes as JSON for the page's tests, and the frames of the
// decoding benchmark. Frames cross as Uint8Array; a failure as {"error":"<text>"}.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>

#include "orbivel_wasm/session_api.hpp"
#include "orbivel_wasm/testkit.hpp"

namespace orbivel_wasm {
namespace {

using emscripten::val;

val bytes_value(const std::vector<std::uint8_t>& bytes) {
  return val(emscripten::typed_memory_view(bytes.size(), bytes.data())).call<val>("slice");
}

val frame_from_json(const std::string& json) {
  auto frame = testkit::frame_from_json(json);
  if (!frame) return val(error_text(frame.error()));
  return bytes_value(*frame);
}

std::string frame_to_json(const std::string& frame) {
  auto json = testkit::frame_to_json(frame);
  if (!json) return error_text(json.error());
  return *json;
}

val benchmark_frames(double count) {
  val out = val::array();
  for (const auto& frame : testkit::benchmark_frames(static_cast<std::size_t>(count))) {
    out.call<void>("push", bytes_value(frame));
  }
  return out;
}

EMSCRIPTEN_BINDINGS(orbivel_testkit) {
  emscripten::function("frame_from_json", &frame_from_json);
  emscripten::function("frame_to_json", &frame_to_json);
  emscripten::function("benchmark_frames", &benchmark_frames);
}

}  // namespace
}  // namespace orbivel_wasm
