// The Connections page's two workflows read listings whose names and states come from the
// account's hosted service and the shell. Each line of the input is one event for one of them;
// whatever it holds, the answer is JSON text, and the snapshot stays readable with a revision
// that never goes back.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "libclient/boundary.hpp"
#include "support/json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  const bool access = data[0] & 1;
  FUZZ_CHECK(registry.create(access ? "AccessWorkflow" : "ConnectionsWorkflow",
                             access ? "" : "true") == R"({"handle":1})");
  std::string_view rest = orbivel_fuzz::as_text(data + 1, size - 1);
  std::uint64_t revision = 0;
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    FUZZ_CHECK(support::json::parse(registry.call(1, "dispatch", line)).has_value());
    auto snapshot = support::json::parse(registry.call(1, "snapshot", ""));
    FUZZ_CHECK(snapshot && snapshot->find("revision") && snapshot->find("revision")->if_u64());
    FUZZ_CHECK(*snapshot->find("revision")->if_u64() >= revision);
    revision = *snapshot->find("revision")->if_u64();
  }
  return 0;
}
