// A session whose harness runtime is live, as the coordinator's session table holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_contracts/rpc/requests.hpp"
#include "data_directory/error.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/runtime_key.hpp"
#include "harness/shared_bridge.hpp"
#include "support/async/broadcast.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::coordinator {

// What the coordinator asks of a session's runtime; the harness runtime implements it.
class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;

  // Set up, with no open turn, approval or question, and untouched for at least `duration`.
  virtual bool idle_for(std::chrono::steady_clock::duration duration) const = 0;
  // The adapter's id for the session, once it has one.
  virtual std::optional<std::string> provider_session_id() const = 0;
  // The adapter process is gone: fail the open turn and say so in the session's health.
  virtual void handle_bridge_disconnect() = 0;
  // Stop the runtime's tasks; later commands to it are refused.
  virtual void retire() = 0;
  virtual bool is_retired() const = 0;

  // A turn, approval or question is open.
  virtual bool has_active_work() const { return !idle_for(std::chrono::steady_clock::duration{}); }
  // The start-up against the adapter has ended, well or not.
  virtual bool bootstrap_settled() const { return true; }

  // Commits the command and queues its work; the complete acknowledgement, refusals included.
  virtual agent_protocol_contracts::rpc::CommandAck handle_command(
      harness::runtime::RuntimeCommand method, std::string_view device_id,
      const agent_protocol_contracts::rpc::Command& command) = 0;
  virtual agent_protocol_contracts::rpc::QueryReply handle_query(
      harness::runtime::RuntimeQuery method, agent_protocol_contracts::rpc::Query query) = 0;
  // Stream frames and stored-event notices from now on.
  virtual support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> subscribe()
      const = 0;
  // Given the relay's hand-over of a just-stored event, to run on the thread that stored it;
  // a runtime without such a thread leaves the relay to its notices.
  virtual void on_event_stored(std::function<void()> hand_over) { (void)hand_over; }
  // Stops the runtime's running work before its session leaves for Trash or is deleted, waiting
  // at most `limit`; the failure's text otherwise. Without a gentler way, the runtime is
  // retired: what it left running is settled when the session's next runtime starts.
  virtual support::Expected<void, Error> stop_for_trash(std::chrono::steady_clock::duration limit) {
    (void)limit;
    retire();
    return {};
  }
  // The harness runtime behind this one: the agent's shutdown stops all of them at once
  // (harness::runtime::shut_down). Nothing for a runtime of another kind, which it retires.
  virtual std::shared_ptr<harness::runtime::HarnessRuntime> harness_runtime() const {
    return nullptr;
  }
};

struct SessionEntry {
  std::shared_ptr<SessionRuntime> runtime;
  // The pooled adapter process the runtime runs on; its provider is the session's adapter.
  harness::RuntimeKey key;
  std::shared_ptr<harness::SharedBridge> bridge;
};

}  // namespace orbivel_agent::coordinator
