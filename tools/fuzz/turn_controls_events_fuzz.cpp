// The workflows around a running turn read what the agent reports: pending approvals and
// questions (their provider records), session summaries, conversation headers and saved output
// pieces. The first byte picks the workflow, each further line is one event for it; whatever it
// holds, the answer is JSON text, every effect it names can be asked about, and the snapshot (of
// those that have one) stays readable with a revision that never goes back.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "libclient/boundary.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kClasses[] = {"InteractionWorkflow", "DetailWorkflow",
                                             "ReadReceiptWorkflow", "StopWorkflow"};
  const char* name = kClasses[data[0] & 3];
  const bool has_snapshot = (data[0] & 3) != 2;
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  FUZZ_CHECK(registry.create(name, "") == R"({"handle":1})");
  std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  std::uint64_t revision = 0;
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto transition = support::json::parse(registry.call(1, "dispatch", line));
    FUZZ_CHECK(transition.has_value());
    if (const auto* effects = transition->find("effects"); effects && effects->if_array()) {
      for (const auto& effect : *effects->if_array()) {
        auto current = support::json::parse(
            registry.call(1, "is_effect_current", support::json::to_text(effect)));
        FUZZ_CHECK(current && current->if_bool());
      }
    }
    if (!has_snapshot) continue;
    auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
    FUZZ_CHECK(snapshot && snapshot->find("revision") && snapshot->find("revision")->if_u64());
    const std::uint64_t now = *snapshot->find("revision")->if_u64();
    FUZZ_CHECK(now >= revision);
    revision = now;
  }
  return 0;
}
