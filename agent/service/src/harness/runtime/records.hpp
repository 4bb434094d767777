// The runtime's own records: the adapter snapshot, the provider session, a prepared turn, the
// requests of the run loop and the running turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/permission.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "adapter_protocol/session.hpp"
#include "adapter_protocol/turn.hpp"
#include "adapter_protocol/wire.hpp"
#include "data_directory/error.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness::runtime {

namespace caps = adapter_protocol::capabilities;

inline constexpr std::string_view kHealthStarting = "starting";

// What the runtime knows of its adapter, and how it is doing.
struct RuntimeInfo {
  std::optional<adapter_protocol::wire::AdapterIdentity> adapter;
  std::vector<std::string> capabilities;
  std::optional<caps::AttachmentCapabilities> attachment_capabilities;
  std::vector<caps::PermissionModeDescriptor> permission_modes;
  std::string health = std::string(kHealthStarting);

  bool has_capability(std::string_view name) const {
    for (const auto& c : capabilities) {
      if (c == name) return true;
    }
    return false;
  }
};

// The adapter-side session the agent session is bound to.
struct ProviderSession {
  std::string provider_session_id;
  caps::AdapterState adapter_state;
  std::string workspace;
  std::optional<std::string> model_id;
  std::optional<std::string> reasoning_option_id;
};

// What one admitted turn runs with; the permission mode and revision are the policy's at
// admission, so the turn applies what was current when the user sent it.
struct TurnExecution {
  std::vector<caps::TextInput> input;
  std::vector<caps::ResolvedAttachment> attachments;
  std::optional<std::string> model_id;
  caps::ReasoningSelection reasoning;
  caps::PermissionMode permission_mode = caps::PermissionMode::ask;
  std::uint64_t permission_revision = 0;
};

// A dispatch signal turns true once its request line was written to the adapter; its sender is
// dropped, with the value still false, when the request ends unwritten.
using DispatchWatch = support::async::WatchReceiver<bool>;
using DispatchSender = support::async::WatchSender<bool>;

struct StartTurn {
  std::string turn_id;
  std::string workspace;
  TurnExecution execution;
};

struct CancelTurn {
  std::string turn_id;
  std::optional<std::string> provider_session_id;
  std::optional<DispatchWatch> start_dispatched;
  std::optional<DispatchSender> cancel_dispatched;
};

using RuntimeRequest = std::variant<StartTurn, CancelTurn>;

// The turn the runtime is running; at most one.
struct ActiveTurn {
  std::string turn_id;
  std::string device_id;
  std::string command_id;
  std::optional<DispatchWatch> start_dispatched;
  std::optional<DispatchWatch> cancel_dispatched;
  bool cancel_requested = false;
};

// How a turn's start request ended: the adapter's stop reason, or the failure text.
using TurnOutcome = support::Expected<std::optional<std::string>, Error>;

}  // namespace orbivel_agent::harness::runtime
