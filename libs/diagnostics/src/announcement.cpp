/*
 * Turns one line of adapter output into a debug target in the recorder, or ignores it. The line
 * passes cheap text checks first, then its JSON is read, and then the URL is cut down to its
 * authority, which must be a loopback address in canonical spelling. The recorder is touched only
 * after every check has passed, so a refused line leaves no trace.
 */
#include "diagnostics/announcement.hpp"

#include <optional>
#include <string>

#include "diagnostics/timestamp.hpp"
#include "support/json/parse.hpp"

namespace diagnostics {
namespace {

struct EndpointAnnouncement {
  Component component;
  std::string base_url;
};

// The object form {"component":..,"base_url":..} (other members ignored, each member once),
// or the two values as an array, component first.
std::optional<EndpointAnnouncement> read_announcement(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed) return std::nullopt;
  // Both pointers refer into the parsed value and stay null for any other JSON shape. The text is
  // copied into the result before that value goes away.
  const support::json::Value* component = nullptr;
  const support::json::Value* base_url = nullptr;
  if (parsed->is_object()) {
    component = parsed->find("component");
    base_url = parsed->find("base_url");
  } else if (const auto* array = parsed->if_array(); array && array->size() == 2) {
    component = &(*array)[0];
    base_url = &(*array)[1];
  }
  if (!component || !base_url || !component->if_string() || !base_url->if_string()) {
    return std::nullopt;
  }
  auto known = parse_component(*component->if_string());
  if (!known) return std::nullopt;
  return EndpointAnnouncement{*known, *base_url->if_string()};
}

}  // namespace

bool is_canonical_authority(std::string_view authority, const SocketAddress& address) {
  // Printing the parsed address and comparing refuses any other spelling that the parser might
  // accept.
  return authority == address.to_string();
}

bool record_endpoint_announcement(const Recorder& recorder, std::string_view line,
                                  std::uint32_t process_id) {
  // Bytes outside ASCII can only stand inside a JSON string, which the parser refuses unless it
  // is valid UTF-8, so reading the value also checks the line's encoding.
  if (line.size() > kMaxAnnouncementBytes) return false;
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  if (!line.starts_with(kAnnouncementPrefix)) return false;
  const auto announcement = read_announcement(line.substr(kAnnouncementPrefix.size()));
  // Refused here as well as in set_target, since otherwise the ready event below would still be
  // recorded.
  if (!announcement || announcement->component == Component::Agent) return false;

  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kPath = "/debug/v1";
  const std::string_view url = announcement->base_url;
  if (url.size() < kScheme.size() + kPath.size() || !url.starts_with(kScheme) ||
      !url.ends_with(kPath)) {
    return false;
  }
  const std::string_view authority =
      url.substr(kScheme.size(), url.size() - kScheme.size() - kPath.size());
  const auto address = parse_loopback_address(authority);
  // The loopback parser lets port 0 through, so it is refused here.
  if (!address || address->port == 0 || !is_canonical_authority(authority, *address)) {
    return false;
  }

  const std::string target_id = "adapter-" + std::to_string(process_id);
  TargetRecord target;
  target.target_id = target_id;
  target.component = announcement->component;
  target.base_url = std::string(kScheme) + address->to_string() + std::string(kPath);
  target.state = State::Ready;
  target.last_seen_at = utc_timestamp_now();
  // Neither call reports back, so the result is true even when a busy recorder skips the write.
  recorder.set_target(target);
  recorder.event(EventKind::AdapterReady, {.request_id = target_id, .state = State::Ready});
  return true;
}

}  // namespace diagnostics
