// A session's permission policy: the mode a client asked for and its revision, and the mode the
// adapter last confirmed it enforces (its receipt) or the error of the latest application.
//
// The harness runtime changes the requested mode through an idempotent session command that
// also appends a "session.permission_policy" event, records each application's receipt or
// error, and forgets the applied state when it sets up a provider session. Revisions order the
// requests: a receipt only ever moves the applied state forward, and an error belongs to the
// current revision only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapter_protocol/permission.hpp"
#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_store.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::store {

using adapter_protocol::capabilities::PermissionMode;
using adapter_protocol::capabilities::PermissionPolicyReceipt;

inline constexpr std::string_view kPolicyEventKind = "session.permission_policy";
inline constexpr std::string_view kNoCommittedEvent =
    "stored policy command has no committed event";

// One session_permissions row as read: an unknown requested mode reads as ask, an unknown
// effective mode and a receipt text that does not read as none, negative revisions as 0.
struct PermissionPolicyRow {
  PermissionMode requested_mode = PermissionMode::ask;
  std::optional<PermissionMode> effective_mode;
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> applied_revision;
  std::optional<PermissionPolicyReceipt> receipt;
  std::optional<std::string> apply_error;

  bool operator==(const PermissionPolicyRow&) const = default;
};

// The row's JSON form (only ever written): "requestedMode", "effectiveMode", "revision",
// "appliedRevision", "receipt", "applyError", every key present and absent values null.
// `write_text` keeps that order; `to_value` gives an object with keys in byte order.
const support::json::RecordSpec<PermissionPolicyRow>& json_record(const PermissionPolicyRow*);

// The payload of the "session.permission_policy" event: the row as a generic value, written
// compactly, so every object's keys (the receipt's too) are in byte order.
std::string permission_policy_payload(const PermissionPolicyRow& row);

namespace permission_outcome {
// The command changed the requested mode: the row after the change and the appended event.
struct Applied {
  PermissionPolicyRow policy;
  agent_protocol_contracts::rpc::Event event;
};
// The same (session, device, command) was applied before: its event. The mode and expected
// revision of the repeat are not compared with the first.
struct Replayed {
  agent_protocol_contracts::rpc::Event event;
};
// The expected revision is not the current one; nothing changed.
struct RevisionConflict {
  PermissionPolicyRow policy;
};
// The session has no session_meta row.
struct UnknownSession {};
}  // namespace permission_outcome

using PermissionModeOutcome =
    std::variant<permission_outcome::Applied, permission_outcome::Replayed,
                 permission_outcome::RevisionConflict, permission_outcome::UnknownSession>;

// The session's policy row, or none.
StoreResult<std::optional<PermissionPolicyRow>> permission_policy(const SqliteStore& store,
                                                                  std::string_view session_id);

// The "session.permissions.set" command: in one transaction, sets the requested mode with the
// revision `expected_revision + 1`, clears the apply error, appends the policy event and stores
// the command's outcome. The event bypasses the transcript projection and the attention marks.
// The returned row is read after the commit; when that read fails the change stands and a
// repeat of the command is Replayed.
StoreResult<PermissionModeOutcome> apply_permission_mode_command(
    const SqliteStore& store, std::string_view session_id, std::string_view device_id,
    std::string_view command_id, std::uint64_t expected_revision, PermissionMode mode);

// Records one application of the policy at `revision`: a receipt moves the applied state to it
// when the revision is not ahead of the requested one and newer than any applied before; an
// error (or none, clearing it) is kept only for the current revision. True when a row changed.
StoreResult<bool> record_permission_policy_apply(
    const SqliteStore& store, std::string_view session_id, std::int64_t revision,
    const std::optional<PermissionPolicyReceipt>& receipt, const std::optional<std::string>& error);

// Forgets the applied state (effective mode, applied revision, receipt, error); the requested
// mode and its revision stay. A session without a row is no failure.
StoreResult<void> invalidate_permission_policy_apply(const SqliteStore& store,
                                                     std::string_view session_id);

namespace harness_sessions {

// The policy row on a connection the caller has locked.
StoreResult<std::optional<PermissionPolicyRow>> read_permission_policy(
    sqlite::Connection& connection, std::string_view session_id);

// The event stored at (session, seq); a missing one fails with kNoCommittedEvent.
StoreResult<agent_protocol_contracts::rpc::Event> load_event_at(sqlite::Connection& connection,
                                                                std::string_view session_id,
                                                                std::uint64_t seq);

}  // namespace harness_sessions
}  // namespace orbivel_agent::store
