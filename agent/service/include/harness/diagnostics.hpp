// What the bridge client records about an adapter when the agent runs with its diagnostics
// recorder. The recorder's side implements this; the bridge only calls it when one is attached.
//
// States, kinds and failure codes are the recorder's own lower-case names ("writing",
// "bridge_request_started", "bridge_disconnected", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_agent::harness {

class BridgeDiagnostics {
 public:
  virtual ~BridgeDiagnostics() = default;

  // The text itself when it may be shown as an identifier, else nothing.
  virtual std::optional<std::string> safe_identifier(std::string_view text) = 0;

  // One standard-error line of the adapter (at most 1024 bytes, LF and one CR removed); the
  // recorder picks out the debug-endpoint announcement and ignores the rest.
  virtual void adapter_stderr_line(std::string_view line, std::uint32_t pid) = 0;
  // The adapter's standard error ended: forget its debug target and note the exit.
  virtual void adapter_exited(std::uint32_t pid) = 0;

  // A request without a session context: one event per step.
  virtual void event(std::string_view kind, std::string_view request_id, std::string_view state,
                     std::optional<std::string_view> failure) = 0;

  // A request with a session context: one timed operation.
  virtual std::uint64_t operation_started(std::string_view provider_session_id,
                                          std::optional<std::string_view> turn_id,
                                          std::string_view request_id, std::string_view state,
                                          std::string_view kind) = 0;
  virtual void operation_state(std::uint64_t operation, std::string_view state) = 0;
  virtual void operation_delivered(std::uint64_t operation, std::string_view kind,
                                   std::string_view state) = 0;
  virtual void operation_failed(std::uint64_t operation, std::string_view failure) = 0;
};

}  // namespace orbivel_agent::harness
