// The in-memory diagnostics recorder: a bounded picture of what the adapter machinery is doing,
// read only by the loopback diagnostics endpoint.
//
// No call ever waits. Every operation that touches the shared state only tries its lock; a
// write that finds it held elsewhere does nothing and is counted as skipped, a query reports
// busy. Closing an open operation or approval is one compare-and-set on a cell shared with the
// stored record, and the record is collected by whichever call next takes the state. The lock
// stands outside the agent's lock order: nothing else is ever locked while it is held.
//
// Memory is bounded everywhere (10,000 events, 500 records per collection, identifiers of at
// most 256 bytes) and what is lost at a bound or to a busy lock is counted. Only identifiers
// that pass `safe_identifier` are kept, so nothing the recorder holds can carry a secret.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "diagnostics/kinds.hpp"
#include "diagnostics/records.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace diagnostics {

enum class QueryError {
  InvalidLimit,  // an events page of 0 or more than 500 events
  Busy,          // the state was locked elsewhere at that moment
};

// Optional members of a recorded event. Identifiers that fail the rule are left out.
struct EventFields {
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> turn_id;
  std::optional<std::string_view> request_id;
  std::optional<std::string_view> parent_request_id;
  std::optional<State> state;
  std::optional<FailureCode> failure_code;
  std::optional<std::chrono::nanoseconds> duration;
};

namespace detail {
struct OperationCells {
  explicit OperationCells(State initial) : current_state(static_cast<std::uint8_t>(initial)) {}
  std::atomic<std::uint8_t> current_state;
  std::atomic<std::uint64_t> outcome{0};
};
struct ApprovalCell {
  std::atomic<std::uint64_t> outcome{0};
};
struct Inner;
}  // namespace detail

// Given to the reporter of an open bridge request. Dropping it does not close the record.
class OperationHandle {
 private:
  friend class Recorder;
  explicit OperationHandle(std::shared_ptr<detail::OperationCells> cells)
      : cells_(std::move(cells)) {}
  std::shared_ptr<detail::OperationCells> cells_;
};

// Given to the reporter of an open approval. Dropping it does not close the record.
class ApprovalHandle {
 private:
  friend class Recorder;
  explicit ApprovalHandle(std::shared_ptr<detail::ApprovalCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::ApprovalCell> cell_;
};

// A cheap shared handle: copies refer to the same recorder, which lives as long as any copy.
// Every method may be called from any thread.
class Recorder {
 public:
  // An empty recorder whose uptime starts now.
  Recorder();

  // --- reporting ---

  void event(EventKind kind, const EventFields& fields = {}) const;
  void set_session(std::string_view session_id, State state,
                   std::optional<std::string_view> active_turn_id = std::nullopt,
                   std::optional<Component> adapter = std::nullopt) const;
  void bind_provider_session(std::string_view session_id,
                             std::string_view provider_session_id) const;

  // Opens a bridge request. `session` may be the agent's session id or a provider session id
  // bound earlier. Nothing when an id fails the rule, the state is busy, or 500 are open.
  std::optional<OperationHandle> operation_started(
      std::string_view session, std::optional<std::string_view> turn_id,
      std::string_view request_id, std::optional<std::string_view> parent_request_id, State state,
      EventKind kind) const;
  // These three take no lock; once a result is set, later calls change nothing.
  void operation_state(const OperationHandle& handle, State state) const;
  void operation_delivered(const OperationHandle& handle, EventKind kind, State state) const;
  void operation_failed(const OperationHandle& handle, FailureCode failure_code) const;

  std::optional<ApprovalHandle> approval_requested(std::string_view session_id,
                                                   std::optional<std::string_view> turn_id,
                                                   std::string_view approval_id,
                                                   ApprovalKind kind) const;
  void approval_resolved(const ApprovalHandle& handle) const;
  void approval_failed(const ApprovalHandle& handle, FailureCode failure_code) const;

  // Stores an announced adapter endpoint; `last_seen_at` is set here, the one passed is unused.
  // Ignored for the agent component and for base URLs that are not loopback ones.
  void set_target(const TargetRecord& record) const;
  void remove_target(std::string_view target_id) const;

  // --- queries (a busy query is not counted) ---

  support::Expected<Events, QueryError> events(
      std::uint64_t after, std::size_t limit,
      std::optional<std::string_view> session_id = std::nullopt) const;
  std::optional<Pending> pending(std::optional<std::string_view> session_id = std::nullopt) const;
  std::optional<Targets> targets() const;
  std::optional<Snapshot> snapshot(std::optional<std::string_view> session_id = std::nullopt) const;
  // Never busy: reads only the start instant.
  std::uint64_t uptime_ms() const;

  // Holds the state lock, waiting for it, for as long as the returned lock lives. Only for
  // tests (testing/held_state.hpp) that show what callers see while a writer is inside; the
  // system itself never waits for this lock.
  std::unique_lock<support::Mutex> hold_state_for_testing() const;

 private:
  std::shared_ptr<detail::Inner> inner_;
};

}  // namespace diagnostics
