/*
 * Lets a caller that knows only text and numbers drive the diagnostics recorder. Text is matched
 * against the recorder's enums before it is passed on, and text that does not match is dropped,
 * left out or replaced, depending on the call. Operation handles stay here in `operations_` under
 * a numeric id: `operation_started` hands out the id, `operation_state` uses it, and
 * `operation_delivered` or `operation_failed` retires it. `mutex_` guards the map and the id
 * counter and is not held during calls to the recorder.
 */
#include "main/bridge_recorder.hpp"

#include <fmt/format.h>

#include "diagnostics/announcement.hpp"
#include "diagnostics/identifier.hpp"
#include "diagnostics/kinds.hpp"

namespace orbivel_agent {
namespace {

// The recorder's vocabularies are closed and numbered from zero, so a text is read back by
// trying each value in turn.
template <typename Enum>
std::optional<Enum> parse(std::string_view text, std::uint8_t last) {
  // `last` is inclusive and must stay below 255: at 255 the 8-bit counter would wrap to 0 and the
  // loop would not end.
  for (std::uint8_t value = 0; value <= last; ++value) {
    if (diagnostics::to_text(static_cast<Enum>(value)) == text) return static_cast<Enum>(value);
  }
  return std::nullopt;
}

std::optional<diagnostics::State> parse_state(std::string_view text) {
  return parse<diagnostics::State>(text, diagnostics::kLastState);
}
std::optional<diagnostics::EventKind> parse_kind(std::string_view text) {
  return parse<diagnostics::EventKind>(text, diagnostics::kLastEventKind);
}
std::optional<diagnostics::FailureCode> parse_failure(std::string_view text) {
  return parse<diagnostics::FailureCode>(text, diagnostics::kLastFailureCode);
}

}  // namespace

std::optional<std::string> BridgeRecorder::safe_identifier(std::string_view text) {
  return diagnostics::safe_identifier(text);
}

void BridgeRecorder::adapter_stderr_line(std::string_view line, std::uint32_t pid) {
  diagnostics::record_endpoint_announcement(recorder_, line, pid);
}

void BridgeRecorder::adapter_exited(std::uint32_t pid) {
  // Both calls below use this one name, for example `adapter-4711` for pid 4711, so the event
  // carries the same text as the removed target.
  const std::string target = fmt::format("adapter-{}", pid);
  recorder_.remove_target(target);
  recorder_.event(diagnostics::EventKind::AdapterExited,
                  {.request_id = target, .state = diagnostics::State::Disconnected});
}

void BridgeRecorder::event(std::string_view kind, std::string_view request_id,
                           std::string_view state, std::optional<std::string_view> failure) {
  const auto event_kind = parse_kind(kind);
  // An unknown kind drops the event. An unknown state or failure does not: the event is still
  // recorded, with that field left empty.
  if (!event_kind) return;
  diagnostics::EventFields fields{.request_id = request_id, .state = parse_state(state)};
  if (failure) fields.failure_code = parse_failure(*failure);
  recorder_.event(*event_kind, fields);
}

std::uint64_t BridgeRecorder::operation_started(std::string_view provider_session_id,
                                                std::optional<std::string_view> turn_id,
                                                std::string_view request_id, std::string_view state,
                                                std::string_view kind) {
  const auto parsed_state = parse_state(state);
  const auto parsed_kind = parse_kind(kind);
  // Returns 0 when nothing was recorded, either because a text is unknown or because the recorder
  // gave no handle. Both texts are checked first, so a bad one never opens an operation in the
  // recorder.
  if (!parsed_state || !parsed_kind) return 0;
  auto handle = recorder_.operation_started(provider_session_id, turn_id, request_id, std::nullopt,
                                            *parsed_state, *parsed_kind);
  if (!handle) return 0;
  support::MutexLock lock(mutex_);
  // The id is drawn and the handle stored under one lock, so concurrent starts get different ids.
  const std::uint64_t id = next_operation_++;
  operations_.emplace(id, std::move(*handle));
  return id;
}

void BridgeRecorder::operation_state(std::uint64_t operation, std::string_view state) {
  const auto parsed = parse_state(state);
  if (!parsed) return;
  // Works on a copy of the handle, and the operation stays open. An id that is unknown or already
  // retired is ignored.
  if (auto handle = find(operation)) recorder_.operation_state(*handle, *parsed);
}

void BridgeRecorder::operation_delivered(std::uint64_t operation, std::string_view kind,
                                         std::string_view state) {
  // Taken before the texts are checked, so the id is retired even if one is unknown; in that case
  // the recorder gets no delivery.
  auto handle = take(operation);
  const auto parsed_kind = parse_kind(kind);
  const auto parsed_state = parse_state(state);
  if (handle && parsed_kind && parsed_state) {
    recorder_.operation_delivered(*handle, *parsed_kind, *parsed_state);
  }
}

void BridgeRecorder::operation_failed(std::uint64_t operation, std::string_view failure) {
  auto handle = take(operation);
  const auto code = parse_failure(failure);
  // An unknown failure text is recorded as Internal, so that the failure itself is not lost. A
  // second ending of the same id finds no handle and does nothing.
  if (handle)
    recorder_.operation_failed(*handle, code.value_or(diagnostics::FailureCode::Internal));
}

std::size_t BridgeRecorder::open_operations() const {
  support::MutexLock lock(mutex_);
  return operations_.size();
}

std::optional<diagnostics::OperationHandle> BridgeRecorder::find(std::uint64_t operation) const {
  support::MutexLock lock(mutex_);
  const auto found = operations_.find(operation);
  if (found == operations_.end()) return std::nullopt;
  return found->second;
}

// Looks up and removes under one lock, so of two threads ending the same operation only one gets
// the handle.
std::optional<diagnostics::OperationHandle> BridgeRecorder::take(std::uint64_t operation) {
  support::MutexLock lock(mutex_);
  const auto found = operations_.find(operation);
  if (found == operations_.end()) return std::nullopt;
  // The handle must be moved out before the erase, which invalidates `found`.
  auto handle = std::move(found->second);
  operations_.erase(found);
  return handle;
}

}  // namespace orbivel_agent
