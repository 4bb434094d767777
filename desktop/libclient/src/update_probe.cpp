/*
 * Asks an agent over its framed protocol whether any session is busy, and writes update data as
 * JSON text. The exchange starts with the frame from hello; receive then feeds the reply frames to
 * the session manager, which keeps the state between calls. A welcome yields a subscription frame
 * to send, and a summary snapshot yields the activity verdict.
 */
#include "libclient/update_probe.hpp"

#include <utility>
#include <variant>

#include "agent_protocol_core/framing.hpp"
#include "support/json/write.hpp"

namespace libclient::updates {

namespace manager = agent_protocol_core::multi::manager;
namespace rpc = agent_protocol_contracts::rpc;

namespace {

support::Result<std::vector<std::uint8_t>> frame_of(const rpc::Envelope& envelope) {
  auto bytes = agent_protocol_core::framing::encode(envelope);
  if (!bytes)
    return support::fail("update.invalid_activity_request", std::string(kInvalidActivityRequest));
  return std::move(*bytes);
}

// A session in Error can count as idle, but an open turn or a pending interaction makes it busy
// whatever its status.
bool idle(const rpc::SessionSummary& summary) {
  return !summary.active_turn_id && !summary.pending_interaction &&
         (summary.status == rpc::SessionStatus::Idle ||
          summary.status == rpc::SessionStatus::Error);
}

}  // namespace

UpdateActivityProbe::UpdateActivityProbe(std::string device_id, std::string token)
    : manager_(std::move(device_id), std::move(token)) {}

support::Result<std::vector<std::uint8_t>> UpdateActivityProbe::hello() const {
  return frame_of(manager_.hello(kProbeClientKind));
}

support::Result<ProbeStep> UpdateActivityProbe::receive(std::string_view frame) {
  auto envelope = agent_protocol_core::framing::decode(frame);
  if (!envelope)
    return support::fail("update.invalid_activity_response", std::string(kInvalidActivityResponse));
  const manager::ManagerEvent event = manager_.on_envelope(std::move(*envelope));
  // For an event other than the two below, the step goes back with neither frame nor activity
  // filled in.
  ProbeStep step;
  if (std::holds_alternative<manager::manager_event::Welcome>(event)) {
    auto subscription = frame_of(manager_.subscribe_sessions_list_with_options({}, true));
    if (!subscription) return support::unexpected(std::move(subscription).error());
    step.frame = std::move(*subscription);
  } else if (std::holds_alternative<manager::manager_event::SummarySnapshot>(event)) {
    step.activity = std::string(activity(manager_));
  }
  return step;
}

// One session that is not idle settles the answer; an empty summary list counts as idle.
std::string_view activity(const manager::SessionManager& manager) {
  for (const auto& [id, summary] : manager.summaries()) {
    if (!idle(summary)) return "busy";
  }
  return "idle";
}

std::string release_json(const UpdateRelease& release) {
  std::string out;
  support::json::TextWriter w(out);
  w.begin_object();
  w.key("version");
  w.string(release.version);
  w.key("notes");
  w.string(release.notes);
  w.key("filename");
  w.string(release.filename);
  w.key("installable");
  w.boolean(release.installable);
  w.key("prepared");
  w.boolean(release.prepared);
  w.end_object();
  return out;
}

// The update workflow reads these two keys when it decides whether a restart may be offered for
// confirmation.
std::string readiness_json(const UpdateReadiness& readiness) {
  std::string out;
  support::json::TextWriter w(out);
  w.begin_object();
  w.key("windows");
  w.number(static_cast<std::uint64_t>(readiness.windows));
  w.key("agent_state");
  w.string(readiness.agent_state);
  w.end_object();
  return out;
}

}  // namespace libclient::updates
