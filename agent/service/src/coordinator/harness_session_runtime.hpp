// The harness runtime as the coordinator's session table holds it.
#pragma once

#include <atomic>
#include <memory>

#include "coordinator/session_entry.hpp"
#include "data_directory/error.hpp"
#include "harness/runtime/harness_runtime.hpp"

namespace orbivel_agent::coordinator {

// Fits a shared HarnessRuntime to the SessionRuntime interface. Calls are forwarded to it, and the
// only state added here is the retired flag. The pointer must not be null: all calls but
// is_retired and harness_runtime go through it unchecked.
class HarnessSessionRuntime final : public SessionRuntime {
 public:
  explicit HarnessSessionRuntime(std::shared_ptr<harness::runtime::HarnessRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  bool idle_for(std::chrono::steady_clock::duration duration) const override {
    return runtime_->idle_for(duration);
  }
  std::optional<std::string> provider_session_id() const override {
    return runtime_->provider_session_id();
  }
  void handle_bridge_disconnect() override { runtime_->handle_bridge_disconnect(); }
  void retire() override {
    // Set before the runtime is told, so a thread that asks is_retired while the retirement is
    // still running already sees true. The flag is not cleared again, and a repeated call reaches
    // the runtime once more.
    retired_.store(true);
    runtime_->retire();
  }
  bool is_retired() const override { return retired_.load(); }
  bool has_active_work() const override { return runtime_->has_active_work(); }
  bool bootstrap_settled() const override { return runtime_->bootstrap_settled(); }
  agent_protocol_contracts::rpc::CommandAck handle_command(
      harness::runtime::RuntimeCommand method, std::string_view device_id,
      const agent_protocol_contracts::rpc::Command& command) override {
    return runtime_->handle_command(method, device_id, command);
  }
  agent_protocol_contracts::rpc::QueryReply handle_query(
      harness::runtime::RuntimeQuery method, agent_protocol_contracts::rpc::Query query) override {
    return runtime_->handle_query(method, std::move(query));
  }
  support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> subscribe()
      const override {
    return runtime_->subscribe();
  }
  void on_event_stored(std::function<void()> hand_over) override {
    runtime_->on_event_stored(std::move(hand_over));
  }
  support::Expected<void, Error> stop_for_trash(
      std::chrono::steady_clock::duration limit) override {
    return runtime_->stop_for_trash(limit);
  }
  // Returns a shared owner, so the runtime outlives this wrapper for as long as the caller keeps
  // the pointer.
  std::shared_ptr<harness::runtime::HarnessRuntime> harness_runtime() const override {
    return runtime_;
  }

 private:
  std::shared_ptr<harness::runtime::HarnessRuntime> runtime_;
  // Atomic, so one thread can read it without a lock while another retires the session.
  std::atomic<bool> retired_{false};
};

}  // namespace orbivel_agent::coordinator
