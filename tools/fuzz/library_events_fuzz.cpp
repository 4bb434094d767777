// The library's two workflows read what the agent reports: workspace names and paths, folder
// listings, session summaries and titles. Each line of the input is one event for one of them;
// whatever it holds, the answer is JSON text, the snapshot stays readable with a revision that
// never goes back, and the sidebar's patch since the last revision handed out is readable too.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "libclient/boundary.hpp"
#include "support/json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  const bool library = data[0] & 1;
  FUZZ_CHECK(registry.create(library ? "LibraryWorkflow" : "SessionActionsWorkflow", "") ==
             R"({"handle":1})");
  std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  std::uint64_t revision = 0;
  bool handed_out = false;  // a patch was asked for, so the next one has a base
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    FUZZ_CHECK(support::json::parse(registry.call(1, "dispatch", line)).has_value());
    auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
    FUZZ_CHECK(snapshot && snapshot->find("revision") && snapshot->find("revision")->if_u64());
    const std::uint64_t now = *snapshot->find("revision")->if_u64();
    FUZZ_CHECK(now >= revision);
    if (library) {
      auto patch = support::json::parse(
          registry.call(1, "navigation_patch", handed_out ? std::to_string(revision) : ""));
      FUZZ_CHECK(patch && (handed_out && now == revision ? patch->is_null()
                                                         : patch->find("header") != nullptr));
      handed_out = true;
      FUZZ_CHECK(support::json::parse(registry.call(1, "browser_snapshot", "")).has_value());
    }
    revision = now;
  }
  return 0;
}
