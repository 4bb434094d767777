// The attachment workflows read stored file lists, the agent's upload replies and transcript
// items. The first byte picks UploadWorkflow or AttachmentWorkflow, each further line is one event
// (a line starting with "files " asks for the attachments of the item after it); whatever they
// hold, the answer is JSON text, every effect named can be asked about, and the snapshot stays
// readable with a revision that never goes back.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "libclient/boundary.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* name = (data[0] & 1) ? "AttachmentWorkflow" : "UploadWorkflow";
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  FUZZ_CHECK(registry.create(name, "") == R"({"handle":1})");
  std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  std::uint64_t revision = 0;
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.rfind("files ", 0) == 0) {
      FUZZ_CHECK(support::json::parse(registry.call(1, "files", line.substr(6))).has_value());
      continue;
    }
    auto transition = support::json::parse(registry.call(1, "dispatch", line));
    FUZZ_CHECK(transition.has_value());
    if (const auto* effects = transition->find("effects"); effects && effects->if_array()) {
      for (const auto& effect : *effects->if_array()) {
        auto current = support::json::parse(
            registry.call(1, "is_effect_current", support::json::to_text(effect)));
        FUZZ_CHECK(current && current->if_bool());
      }
    }
    auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
    FUZZ_CHECK(snapshot && snapshot->find("revision") && snapshot->find("revision")->if_u64());
    const std::uint64_t now = *snapshot->find("revision")->if_u64();
    FUZZ_CHECK(now >= revision);
    revision = now;
  }
  return 0;
}
