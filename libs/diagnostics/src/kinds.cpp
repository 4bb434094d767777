/*
 * Holds the texts of the diagnostics enums, one table for each enum, with the entry at index n
 * belonging to the enumerator of value n. Writing a single value and handing a whole table to the
 * JSON records both use these tables, so the two cannot drift apart. Only components are also read
 * back from text, by searching the same table. Nothing here changes at run time, so any thread may
 * call these functions.
 */
#include "diagnostics/kinds.hpp"

#include <array>

namespace diagnostics {
namespace {

// The order must follow the enum's declaration: State::Failed has value 8 and finds "failed" at
// index 8. A new state needs its text appended here and the array size raised; with the size
// raised but no text added, the last entry would be an empty view.
constexpr std::array<std::string_view, 12> kStateTexts = {"starting",
                                                          "ready",
                                                          "queued",
                                                          "writing",
                                                          "waiting_for_bridge",
                                                          "waiting_for_provider",
                                                          "awaiting_approval",
                                                          "completed",
                                                          "failed",
                                                          "cancelled",
                                                          "disconnected",
                                                          "timed_out"};

// Some texts also occur in other tables at other positions: "cancelled" is 14 here, 9 among the
// states and 4 among the failure codes. An index therefore means nothing without its enum.
constexpr std::array<std::string_view, 17> kEventKindTexts = {"process_started",
                                                              "session_state_changed",
                                                              "turn_started",
                                                              "turn_completed",
                                                              "bridge_request_started",
                                                              "bridge_request_completed",
                                                              "bridge_request_failed",
                                                              "provider_request_started",
                                                              "provider_request_completed",
                                                              "provider_request_failed",
                                                              "approval_requested",
                                                              "approval_resolved",
                                                              "adapter_ready",
                                                              "adapter_exited",
                                                              "cancelled",
                                                              "timed_out",
                                                              "diagnostic_events_dropped"};

// The text here is "timeout", whereas the state and the event kind use "timed_out".
constexpr std::array<std::string_view, 6> kFailureCodeTexts = {"provider_unavailable",
                                                               "bridge_disconnected",
                                                               "invalid_response",
                                                               "timeout",
                                                               "cancelled",
                                                               "internal"};

// These are also the exact spellings accepted in an adapter's announcement, so changing one
// changes what input is recognised.
constexpr std::array<std::string_view, 5> kComponentTexts = {
    "agent", "adapter-codex", "adapter-cursor", "adapter-opencode", "adapter-claude-code"};

constexpr std::array<std::string_view, 3> kApprovalKindTexts = {"tool_execution", "file_change",
                                                                "other"};

}  // namespace

// The index is not checked, so the value must be a declared enumerator; a number from outside has
// to be range-checked before it is cast. The returned view refers to a string literal and never
// expires. The overloads below work the same way.
std::string_view to_text(State value) {
  return kStateTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(EventKind value) {
  return kEventKindTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(FailureCode value) {
  return kFailureCodeTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(Component value) {
  return kComponentTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(ApprovalKind value) {
  return kApprovalKindTexts[static_cast<std::size_t>(value)];
}

// The argument only selects the overload and its value is ignored. The span covers a table with
// static lifetime, so callers may keep it.
std::span<const std::string_view> json_enum_texts(State) {
  return kStateTexts;
}
std::span<const std::string_view> json_enum_texts(EventKind) {
  return kEventKindTexts;
}
std::span<const std::string_view> json_enum_texts(FailureCode) {
  return kFailureCodeTexts;
}
std::span<const std::string_view> json_enum_texts(Component) {
  return kComponentTexts;
}
std::span<const std::string_view> json_enum_texts(ApprovalKind) {
  return kApprovalKindTexts;
}

// Compares whole texts byte by byte and casts the matching index back to the enum:
// "adapter-cursor" matches at index 2, which is Component::AdapterCursor. "agent" is accepted too,
// so a caller that wants only adapters must refuse it itself.
std::optional<Component> parse_component(std::string_view text) {
  for (std::size_t i = 0; i < kComponentTexts.size(); ++i) {
    if (kComponentTexts[i] == text) return static_cast<Component>(i);
  }
  return std::nullopt;
}

}  // namespace diagnostics
