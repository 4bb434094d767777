// The closed vocabularies of the diagnostics records. Each value is written in JSON as its text;
// the numeric order of the values is part of the terminal-outcome encoding (outcome.hpp), so
// new values may only be appended.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace diagnostics {

// The state of a session, operation, approval or debug target.
enum class State : std::uint8_t {
  Starting,
  Ready,
  Queued,
  Writing,
  WaitingForBridge,
  WaitingForProvider,
  AwaitingApproval,
  Completed,
  Failed,
  Cancelled,
  Disconnected,
  TimedOut,
};
inline constexpr std::uint8_t kLastState = 11;

enum class EventKind : std::uint8_t {
  ProcessStarted,
  SessionStateChanged,
  TurnStarted,
  TurnCompleted,
  BridgeRequestStarted,
  BridgeRequestCompleted,
  BridgeRequestFailed,
  ProviderRequestStarted,
  ProviderRequestCompleted,
  ProviderRequestFailed,
  ApprovalRequested,
  ApprovalResolved,
  AdapterReady,
  AdapterExited,
  Cancelled,
  TimedOut,
  DiagnosticEventsDropped,
};
inline constexpr std::uint8_t kLastEventKind = 16;

enum class FailureCode : std::uint8_t {
  ProviderUnavailable,
  BridgeDisconnected,
  InvalidResponse,
  Timeout,
  Cancelled,
  Internal,
};
inline constexpr std::uint8_t kLastFailureCode = 5;

// Which program runs a process or a diagnostics endpoint.
enum class Component : std::uint8_t {
  Agent,
  AdapterCodex,
  AdapterCursor,
  AdapterOpencode,
  AdapterClaudeCode,
};

enum class ApprovalKind : std::uint8_t {
  ToolExecution,
  FileChange,
  Other,
};

std::string_view to_text(State value);
std::string_view to_text(EventKind value);
std::string_view to_text(FailureCode value);
std::string_view to_text(Component value);
std::string_view to_text(ApprovalKind value);

// The same texts indexed by value, for the JSON record tables (records_json.hpp).
std::span<const std::string_view> json_enum_texts(State);
std::span<const std::string_view> json_enum_texts(EventKind);
std::span<const std::string_view> json_enum_texts(FailureCode);
std::span<const std::string_view> json_enum_texts(Component);
std::span<const std::string_view> json_enum_texts(ApprovalKind);

// Reads a component from its text; any other text (other case included) is refused.
std::optional<Component> parse_component(std::string_view text);

}  // namespace diagnostics
