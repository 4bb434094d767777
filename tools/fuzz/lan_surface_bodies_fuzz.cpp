// The readers of the pairing bodies and of an attachment declaration, with the content-length
// rule: whatever a device sends, the pairing routes answer one of their statuses without
// touching the access table, and a declaration or length that reads is one that fits its rules.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "access/access.hpp"
#include "lan/attachment_routes.hpp"
#include "lan/pairing.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent;
  // (The pairing, made after its folder, is gone before the folder is removed.)
  static const orbivel_fuzz::ScratchDir scratch("pairing-fuzz");
  static const std::shared_ptr<lan::pairing::Pairing> pairing = [] {
    auto access = access::Access::open(scratch.path() / "agent.access.json");
    if (!access) std::abort();
    return lan::pairing::Pairing::with_access(*access);
  }();
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const char* const kPaths[] = {
      "/v2/pairing/claim", "/v2/pairing/status", "/v2/pairing/invitations",
      "/v2/pairing/invitations/0123456789abcdef0123456789abcdef/decision", "/v1/access/devices"};
  const std::string_view path = kPaths[data[0] % std::size(kPaths)];
  // Not from loopback: the owner routes refuse, and nothing is ever approved or written.
  auto outcome = pairing->route_peer("POST", path, std::string(64, 'a'), body, false);
  static const std::set<int> kStatuses = {400, 401, 404, 409, 410, 429, 503};
  if (outcome || !kStatuses.contains(outcome.error())) std::abort();

  if (auto metadata = lan::attachment_http::read_upload_metadata(body)) {
    (void)metadata->name.size();
  }
  lan::attachment_http::Headers headers{{"content-length", std::string(body)}};
  auto length = lan::attachment_http::body_length(headers, 20'971'520);
  if (length) {
    std::string_view digits = body.starts_with('+') ? body.substr(1) : body;
    if (*length > 20'971'520 || digits.empty() || std::to_string(*length).size() > digits.size()) {
      std::abort();
    }
  } else if (length.error().code != lan::attachment_http::kRouteBadRequest &&
             length.error().code != lan::attachment_http::kRouteTooLarge) {
    std::abort();
  }
  return 0;
}
