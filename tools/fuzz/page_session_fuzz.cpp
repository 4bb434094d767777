// The page's session manager reading what an agent sends and what the page stored: every
// answer is strict JSON (an event object, a reply, nothing, or a failure), the diagnostics line
// is one line, and a stored discovery cache that restores exports to a text that restores to
// the same cache.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "orbivel_wasm/session_api.hpp"
#include "orbivel_wasm/testkit.hpp"
#include "support/json/parse.hpp"

namespace {

support::json::Value strict_json(const std::string& text) {
  auto value = support::json::parse(text);
  FUZZ_CHECK(value.has_value());
  return *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orbivel_fuzz::as_text(data, size);

  orbivel_wasm::WasmSessionManager manager("device", "credential");
  (void)manager.focus("s1", 0);
  const support::json::Value event = strict_json(manager.on_envelope(input));
  FUZZ_CHECK(event.find("type") || event.find("error"));
  (void)strict_json(orbivel_wasm::control_reply(input));
  (void)strict_json(manager.take_replayed());
  (void)strict_json(manager.summaries());
  if (auto line = orbivel_wasm::decode_envelope(input)) {
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    auto envelope =
        orbivel_wasm::testkit::envelope_from_json(*orbivel_wasm::testkit::frame_to_json(input));
    FUZZ_CHECK(envelope.has_value());
  }

  (void)strict_json(manager.merge_history(input));
  const std::string restored = manager.restore_discovery_cache(input);
  if (restored == "null") {
    const std::string stored = manager.export_discovery_cache();
    FUZZ_CHECK(stored.size() <= orbivel_wasm::kMaxStoredDiscoveryBytes);
    orbivel_wasm::WasmSessionManager again("device", "credential");
    FUZZ_CHECK(again.restore_discovery_cache(stored) == "null");
    FUZZ_CHECK(again.export_discovery_cache() == stored);
  } else {
    FUZZ_CHECK(strict_json(restored).find("error"));
  }
  return 0;
}
