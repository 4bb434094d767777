// Trash, restore and permanent deletion of sessions.
//
// A session the user deletes first goes to Trash: it keeps its data, refuses writes and carries
// the time after which it counts as expired. From there it is restored or purged, alone, in
// bulk or by emptying the Trash. Purging deletes the session's rows and leaves a tombstone, so
// the id is never used again and every writer refuses it.
//
// Every changing operation is one transaction and idempotent per (device id, request id): a
// stored outcome is returned unchanged (Replayed); otherwise the change and its outcome are
// stored together. Refusals store nothing, so a later call with the same request id is judged
// again. Times are whole seconds since the Unix epoch, given by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {

// The trash stamps of a session row.
struct TrashStamps {
  std::optional<std::int64_t> trashed_at;
  std::optional<std::int64_t> purge_after;

  bool operator==(const TrashStamps&) const = default;
};

// What moving a session to Trash at `now` writes: trashed_at = now, purge_after = now +
// retention and updated_at = now × 1,000 (milliseconds), the last two saturating at the signed
// 64-bit limits.
struct TrashTimeline {
  std::int64_t trashed_at = 0;
  std::int64_t purge_after = 0;
  std::int64_t updated_at_ms = 0;

  bool operator==(const TrashTimeline&) const = default;
};
TrashTimeline trash_timeline(std::int64_t now, std::int64_t retention);

// In Trash with a purge time that `now` has reached. A session trashed without a purge time
// never expires.
bool is_expired(const TrashStamps& stamps, std::int64_t now);

namespace lifecycle_outcome {
// The change was made and its outcome stored (for a trash, also when the session already was in
// Trash and not expired). The stamps after a trash or restore; for a purge, those it had.
struct Applied {
  TrashStamps stamps;
  bool operator==(const Applied&) const = default;
};
struct Replayed {
  std::string outcome;
  bool operator==(const Replayed&) const = default;
};
// Neither a session row nor a tombstone.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
// No session row, but a tombstone.
struct Deleted {
  bool operator==(const Deleted&) const = default;
};
// In Trash and expired.
struct Expired {
  bool operator==(const Expired&) const = default;
};
// A purge of a session that is not in Trash.
struct NotTrashed {
  bool operator==(const NotTrashed&) const = default;
};
}  // namespace lifecycle_outcome

using LifecycleMutation = std::variant<lifecycle_outcome::Applied, lifecycle_outcome::Replayed,
                                       lifecycle_outcome::Unknown, lifecycle_outcome::Deleted,
                                       lifecycle_outcome::Expired, lifecycle_outcome::NotTrashed>;

// Per-session results of a bulk restore or delete, written into its outcome.
enum class BulkStatus {
  restored,          // restore: was in Trash, not expired; stamps cleared
  expired,           // restore: in Trash and expired; unchanged
  already_restored,  // restore: exists, not in Trash
  deleted,           // delete: was in Trash; rows deleted, tombstone written
  skipped_active,    // delete: exists, not in Trash
  already_deleted,   // no row, but a tombstone
  unknown,           // neither row nor tombstone
};
std::string_view bulk_status_text(BulkStatus status);

struct BulkEntry {
  std::string session_id;
  BulkStatus status = BulkStatus::unknown;
};
// [{"session_id":"s1","status":"restored"}], one element per entry in order, no white space;
// an empty list gives [].
std::string bulk_outcome_text(std::span<const BulkEntry> entries);

namespace bulk_outcome {
struct Applied {
  std::string outcome;  // the text composed and stored
};
struct Replayed {
  std::string outcome;
};
}  // namespace bulk_outcome
using BulkTrashOutcome = std::variant<bulk_outcome::Applied, bulk_outcome::Replayed>;

namespace empty_trash_outcome {
struct Purged {
  std::vector<std::string> session_ids;  // those deleted, in the order given
};
struct Replayed {
  std::string outcome;
};
}  // namespace empty_trash_outcome
using EmptyTrashOutcome = std::variant<empty_trash_outcome::Purged, empty_trash_outcome::Replayed>;

// Moves the session to Trash; an expired one is refused, one in Trash keeps its stamps.
StoreResult<LifecycleMutation> trash_session(const SqliteStore& store, std::string_view session_id,
                                             std::int64_t now, std::int64_t retention,
                                             std::string_view device_id,
                                             std::string_view request_id, std::string_view outcome);

// Clears the stamps (updated_at stays); an expired session is refused, an active one passes.
StoreResult<LifecycleMutation> restore_session(const SqliteStore& store,
                                               std::string_view session_id, std::int64_t now,
                                               std::string_view device_id,
                                               std::string_view request_id,
                                               std::string_view outcome);

// Deletes a session in Trash (expired or not) and writes its tombstone.
StoreResult<LifecycleMutation> purge_session(const SqliteStore& store, std::string_view session_id,
                                             std::int64_t now, std::string_view device_id,
                                             std::string_view request_id, std::string_view outcome);

// Restores (`restore`) or deletes every listed session, in the given order, duplicates
// included, and stores the composed outcome text. A failure at any id undoes the whole call.
StoreResult<BulkTrashOutcome> bulk_trash(const SqliteStore& store,
                                         std::span<const std::string> session_ids, bool restore,
                                         std::int64_t now, std::string_view device_id,
                                         std::string_view request_id);

// Deletes every listed session that is in Trash at the time of the call (expiry plays no part)
// and skips the others silently.
StoreResult<EmptyTrashOutcome> empty_trash(const SqliteStore& store,
                                           std::span<const std::string> session_ids,
                                           std::int64_t now, std::string_view device_id,
                                           std::string_view request_id, std::string_view outcome);

StoreResult<bool> session_is_deleted(const SqliteStore& store, std::string_view session_id);
// Ids of the sessions in Trash, ascending in byte order.
StoreResult<std::vector<std::string>> trashed_session_ids(const SqliteStore& store);
// The session's stamps; none when it has no row.
StoreResult<std::optional<TrashStamps>> lifecycle(const SqliteStore& store,
                                                  std::string_view session_id);

// Inside the caller's transaction: deletes the session's events, command outcomes, harness row
// and session row (whose triggers remove its attention and transcript rows), then inserts its
// tombstone. Its permission row, agent-command outcomes and attachments stay; the coordinator
// removes the attachments after the purge.
StoreResult<void> delete_session_rows(sqlite::Connection& connection, std::string_view session_id,
                                      std::int64_t deleted_at);

}  // namespace orbivel_agent::store
