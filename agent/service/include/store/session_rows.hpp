// Session rows (session_meta) and the outcomes of agent-level requests (agent_commands).
//
// Every session the agent knows has one row: its workspace, the adapter ("harness") it runs on,
// its title and its trash stamps. A request that creates or renames a session stores its
// outcome under (device id, request id) in the transaction of the change, so a repeated request
// is answered from the record instead of being applied twice. Writes to a session in Trash or
// permanently deleted are refused with "session is in Trash" or "session was permanently
// deleted". `updated_at` is written in milliseconds since the Unix epoch and read by nothing
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {

struct SessionMetaRow {
  std::string session_id;
  std::string workspace_id;
  std::string harness;  // the adapter id of the session's coding agent
  std::string title;
  std::optional<std::int64_t> trashed_at;   // seconds; present while in Trash
  std::optional<std::int64_t> purge_after;  // seconds

  bool operator==(const SessionMetaRow&) const = default;
};

struct SessionMeta {
  std::string workspace_id;
  std::string harness;
  std::string title;

  bool operator==(const SessionMeta&) const = default;
};

struct AgentCommandOutcome {
  std::string device_id;
  std::string request_id;
  std::string outcome;  // the bytes as stored

  bool operator==(const AgentCommandOutcome&) const = default;
};

namespace rename_outcome {
struct Applied {};
// The request was carried out before: its stored outcome; nothing changed.
struct Replayed {
  std::string outcome;
};
// No session_meta row has the id; nothing changed and nothing was recorded.
struct UnknownSession {};
}  // namespace rename_outcome

using RenameOutcome =
    std::variant<rename_outcome::Applied, rename_outcome::Replayed, rename_outcome::UnknownSession>;

StoreResult<std::optional<SessionMeta>> get_session_meta(const SqliteStore& store,
                                                         std::string_view session_id);
StoreResult<std::optional<SessionMetaRow>> get_session_meta_row(const SqliteStore& store,
                                                                std::string_view session_id);
// Every row, in no particular order.
StoreResult<std::vector<SessionMetaRow>> load_session_meta_rows(const SqliteStore& store);

// Writes the row (its trash stamps untouched) and seeds the session's permission row ("ask",
// revision 0) unless it has one, in one transaction.
StoreResult<void> save_session_meta(const SqliteStore& store, std::string_view session_id,
                                    std::string_view workspace_id, std::string_view harness,
                                    std::string_view title);

StoreResult<std::optional<std::string>> agent_command_outcome(const SqliteStore& store,
                                                              std::string_view device_id,
                                                              std::string_view request_id);
// Every stored outcome, in no particular order.
StoreResult<std::vector<AgentCommandOutcome>> agent_command_outcomes(const SqliteStore& store);

// Starts a session creation: writes the row and the request's outcome (replacing an outcome
// under the same key) in one transaction. The caller has looked for an earlier outcome.
StoreResult<void> insert_session_with_outcome(const SqliteStore& store, std::string_view session_id,
                                              std::string_view workspace_id,
                                              std::string_view harness, std::string_view title,
                                              std::string_view device_id,
                                              std::string_view request_id,
                                              std::string_view outcome);

// Ends a creation: overwrites the request's outcome (when it has one) and, with
// `remove_session`, removes the session's row and harness row. The id gets no tombstone, so a
// later creation may use it again; the session's events, command outcomes and permission row
// are left alone.
StoreResult<void> finalize_session_create(const SqliteStore& store, std::string_view session_id,
                                          std::string_view device_id, std::string_view request_id,
                                          std::string_view outcome, bool remove_session);

// Renames a session, idempotently per (device, request). The writability check comes first, so
// a repeat of a rename to a session trashed since is refused rather than replayed.
StoreResult<RenameOutcome> rename_session_with_outcome(
    const SqliteStore& store, std::string_view session_id, std::string_view title,
    std::string_view device_id, std::string_view request_id, std::string_view outcome);

}  // namespace orbivel_agent::store
