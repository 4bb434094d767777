// Whether the local agent is idle, asked before an update is installed, and the records the
// update commands answer with.
//
// The probe is an agent-protocol client of its own (its own device id and token) that does no
// input or output: the caller owns the websocket, sends `hello` first, hands every binary message
// to `receive` and sends whatever frame a step carries, until a step carries the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"

namespace libclient::updates {

inline constexpr std::string_view kInvalidActivityResponse = "Invalid activity response.";
inline constexpr std::string_view kInvalidActivityRequest = "Invalid activity request.";
inline constexpr std::string_view kProbeClientKind = "desktop";

// What one received frame leads to: at most one of the two.
struct ProbeStep {
  std::optional<std::vector<std::uint8_t>> frame;  // to send to the agent next
  std::optional<std::string> activity;             // "idle" or "busy"
  bool operator==(const ProbeStep&) const = default;
};

class UpdateActivityProbe {
 public:
  UpdateActivityProbe(std::string device_id, std::string token);

  // The first frame of the connection: the Hello as the probe's own device, kind "desktop".
  support::Result<std::vector<std::uint8_t>> hello() const;
  // One received binary message. After the welcome the step carries the sessions-list
  // subscription; after that list, the verdict.
  support::Result<ProbeStep> receive(std::string_view frame);

  const agent_protocol_core::multi::manager::SessionManager& manager() const { return manager_; }

 private:
  agent_protocol_core::multi::manager::SessionManager manager_;
};

// Idle when no session (trashed ones included) has a turn, a pending interaction, or a status
// other than idle and error.
std::string_view activity(const agent_protocol_core::multi::manager::SessionManager& manager);

// An available desktop release as the update check answers it.
struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string filename;
  bool installable = false;
  bool prepared = false;
};

// The update screen's readiness: the open windows and the agent's state ("idle", "busy",
// "unknown", "stopped" or "external").
struct UpdateReadiness {
  std::uint32_t windows = 0;
  std::string agent_state;
};

// {"version", "notes", "filename", "installable", "prepared"} in this order.
std::string release_json(const UpdateRelease& release);
// {"windows", "agent_state"} in this order.
std::string readiness_json(const UpdateReadiness& readiness);

}  // namespace libclient::updates
