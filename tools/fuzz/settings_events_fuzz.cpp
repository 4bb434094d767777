// The settings sections read what outside parties send: the agent's adapter catalog, limits and
// sign-in records, the feedback service's replies, the release catalog's offer as the shell
// relays it, and theme documents a person imports or another window stored. The first byte picks
// the reader; each following line is one event (for the theme model, the stored text and then
// one action per line). Whatever the bytes, every answer is JSON text and revisions never go back.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "libclient/boundary.hpp"
#include "libclient/feedback_workflow.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

constexpr const char* kWorkflows[] = {"ProviderWorkflow", "AuthenticationWorkflow",
                                      "FeedbackWorkflow", "UpdateWorkflow"};

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  const unsigned pick = data[0] % 7;
  if (pick == 4) {
    const std::string text(next_line(rest));
    std::string quoted;
    support::json::write_string(text, quoted);
    FUZZ_CHECK(support::json::parse(registry.function("provider_limits", quoted)).has_value());
    FUZZ_CHECK(
        support::json::parse(registry.function("provider_limits", std::string(rest))).has_value());
    return 0;
  }
  if (pick == 5) {
    // Every match starts and ends at an ASCII character, so valid text stays valid.
    const std::string redacted = libclient::redact_text(rest);
    if (support::encoding::is_valid_utf8(rest)) {
      FUZZ_CHECK(support::encoding::is_valid_utf8(redacted));
    }
    return 0;
  }
  if (pick == 6) {
    std::string stored;
    support::json::write_string(next_line(rest), stored);
    const std::string args = R"({"stored":)" + stored + R"(,"system_dark":true,"mode":"system"})";
    FUZZ_CHECK(registry.create("ThemeModel", args) == R"({"handle":1})");
    for (int actions = 0; !rest.empty() && actions < 16; ++actions) {
      auto answer = support::json::parse(registry.call(1, "apply", next_line(rest)));
      FUZZ_CHECK(answer.has_value());
      if (answer->find("save")) {
        FUZZ_CHECK(support::json::parse(registry.call(1, "saved", R"({"ok":true})")).has_value());
      }
      auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
      FUZZ_CHECK(snapshot && snapshot->find("active"));
    }
    return 0;
  }
  FUZZ_CHECK(registry.create(kWorkflows[pick], "") == R"({"handle":1})");
  std::uint64_t revision = 0;
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    FUZZ_CHECK(support::json::parse(registry.call(1, "dispatch", next_line(rest))).has_value());
    auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
    FUZZ_CHECK(snapshot.has_value());
    const support::json::Value* value = snapshot->find("revision");
    if (!value) value = snapshot->find("key") ? snapshot->find("key")->find("revision") : nullptr;
    FUZZ_CHECK(value && value->if_u64() && *value->if_u64() >= revision);
    revision = *value->if_u64();
  }
  return 0;
}
