/*
 * Moves sessions into the trash, restores them and deletes them for good, with each change keyed
 * by device and request id. An operation runs in store.write and first looks for an outcome
 * recorded under that key; if there is one, it is returned as a replay and nothing changes.
 * Otherwise the session's state decides: a session_meta row gives its stamps, and without a row a
 * tombstone in deleted_sessions tells a deleted session from an unknown one. Applied work is
 * recorded through agent_commands in the same write, which is what later replays find. The plain
 * readers at the end only take the store's lock.
 */
#include "store/trash.hpp"

#include <limits>
#include <utility>

#include "store/agent_commands.hpp"
#include "store/rows.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::store {
namespace {

namespace json = support::json;
using lifecycle_outcome::Applied;
using lifecycle_outcome::Deleted;
using lifecycle_outcome::Expired;
using lifecycle_outcome::NotTrashed;
using lifecycle_outcome::Replayed;
using lifecycle_outcome::Unknown;

// An overflow can only go in the direction of b, so the sign of b picks the limit. With a five
// below the maximum and b = 10 the result is the maximum, not a wrapped negative number.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The sign of seconds picks the limit in the same way: 9223372036854775 still fits after the
// multiplication, while 9223372036854776 gives the maximum.
std::int64_t saturating_millis(std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) {
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return ms;
}

// The stamps of the session's row, or how the session stands without one.
using TrashState = std::variant<TrashStamps, Deleted, Unknown>;

StoreResult<bool> has_tombstone(sqlite::Connection& connection, std::string_view session_id) {
  auto statement =
      connection.prepare("SELECT EXISTS(SELECT 1 FROM deleted_sessions WHERE session_id = ?1)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->boolean(0);
}

// Either column may be NULL and then becomes an empty optional. The order must match the SELECT in
// stamps_of.
StoreResult<TrashStamps> read_stamps(const sqlite::Row& row) {
  auto trashed_at = row.optional_i64(0);
  SUPPORT_RETURN_IF_ERROR(trashed_at);
  auto purge_after = row.optional_i64(1);
  SUPPORT_RETURN_IF_ERROR(purge_after);
  return TrashStamps{*trashed_at, *purge_after};
}

// An empty result means that there is no session_meta row. A row whose two stamps are empty is a
// session outside the trash, which is a different answer.
StoreResult<std::optional<TrashStamps>> stamps_of(sqlite::Connection& connection,
                                                  std::string_view session_id) {
  auto statement =
      connection.prepare("SELECT trashed_at, purge_after FROM session_meta WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::optional_row(*statement, read_stamps);
}

// The row is looked up first and wins; the tombstone is consulted only when there is no row.
StoreResult<TrashState> trash_state(sqlite::Connection& connection, std::string_view session_id) {
  auto stamps = stamps_of(connection, session_id);
  SUPPORT_RETURN_IF_ERROR(stamps);
  if (*stamps) return TrashState(std::move(**stamps));
  auto tombstone = has_tombstone(connection, session_id);
  SUPPORT_RETURN_IF_ERROR(tombstone);
  return *tombstone ? TrashState(Deleted{}) : TrashState(Unknown{});
}

// Writes both columns every time, with an empty optional stored as NULL, so passing TrashStamps{}
// takes a session out of the trash. The updated_at column is not touched here.
StoreResult<void> set_stamps(sqlite::Connection& connection, std::string_view session_id,
                             const TrashStamps& stamps) {
  auto statement = connection.prepare(
      "UPDATE session_meta SET trashed_at = ?2, purge_after = ?3 WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  if (stamps.trashed_at) {
    statement->integer(2, *stamps.trashed_at);
  } else {
    statement->null(2);
  }
  if (stamps.purge_after) {
    statement->integer(3, *stamps.purge_after);
  } else {
    statement->null(3);
  }
  return statement->run();
}

// The replay lookup and the session's state that open every single-session operation: a
// result when the operation ends there, else the session's stamps.
using Opening = std::variant<LifecycleMutation, TrashStamps>;

StoreResult<Opening> open_operation(sqlite::Connection& connection, std::string_view session_id,
                                    std::string_view device_id, std::string_view request_id) {
  // The replay lookup has to come before the state. A repeated purge would otherwise find the
  // tombstone and answer Deleted instead of the outcome recorded the first time.
  auto earlier = agent_commands::outcome(connection, device_id, request_id);
  SUPPORT_RETURN_IF_ERROR(earlier);
  if (*earlier) return Opening(LifecycleMutation(Replayed{std::move(**earlier)}));
  auto state = trash_state(connection, session_id);
  SUPPORT_RETURN_IF_ERROR(state);
  if (std::holds_alternative<Deleted>(*state)) return Opening(LifecycleMutation(Deleted{}));
  if (std::holds_alternative<Unknown>(*state)) return Opening(LifecycleMutation(Unknown{}));
  return Opening(std::get<TrashStamps>(*state));
}

// Stores the caller's outcome text under the request key. The stamps go back only in the Applied
// result, so a later replay yields the text and not the stamps, unless the text contains them.
StoreResult<LifecycleMutation> record_applied(sqlite::Connection& connection,
                                              std::string_view device_id,
                                              std::string_view request_id, std::string_view outcome,
                                              TrashStamps stamps) {
  auto recorded = agent_commands::insert(connection, device_id, request_id, outcome);
  SUPPORT_RETURN_IF_ERROR(recorded);
  return LifecycleMutation(Applied{stamps});
}

}  // namespace

// Takes now and retention in seconds and gives updated_at in milliseconds: now = 1000 and
// retention = 50 give 1000, 1050 and 1000000. Saturation keeps a huge retention from wrapping into
// a deadline in the past.
TrashTimeline trash_timeline(std::int64_t now, std::int64_t retention) {
  return TrashTimeline{now, saturating_add(now, retention), saturating_millis(now)};
}

// The deadline itself already counts as expired: with purge_after 1050 the answer is false at 1049
// and true at 1050. A session that lacks either stamp never expires.
bool is_expired(const TrashStamps& stamps, std::int64_t now) {
  return stamps.trashed_at && stamps.purge_after && now >= *stamps.purge_after;
}

// These texts become part of the recorded bulk outcome, so changing one makes new outcomes differ
// from those already stored. The return after the switch covers a value outside the enumerators.
std::string_view bulk_status_text(BulkStatus status) {
  switch (status) {
    case BulkStatus::restored:
      return "restored";
    case BulkStatus::expired:
      return "expired";
    case BulkStatus::already_restored:
      return "already_restored";
    case BulkStatus::deleted:
      return "deleted";
    case BulkStatus::skipped_active:
      return "skipped_active";
    case BulkStatus::already_deleted:
      return "already_deleted";
    case BulkStatus::unknown:
      return "unknown";
  }
  return "unknown";
}

// One restored session s1 gives [{"session_id":"s1","status":"restored"}], and no entries give [].
// The id goes through json::write_string because it can hold any text, while the status texts are
// fixed and need no escaping.
std::string bulk_outcome_text(std::span<const BulkEntry> entries) {
  // Written by hand rather than as a generic object, whose keys would only happen to come out
  // in this order.
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"session_id\":";
    json::write_string(entries[i].session_id, out);
    out += ",\"status\":\"";
    out += bulk_status_text(entries[i].status);
    out += "\"}";
  }
  out += ']';
  return out;
}

// Stops at the first statement that fails and returns its error. The tombstone written last is
// what makes trash_state answer Deleted once the session_meta row is gone. The callers here check
// beforehand that the session is in the trash; this function does not.
StoreResult<void> delete_session_rows(sqlite::Connection& connection, std::string_view session_id,
                                      std::int64_t deleted_at) {
  // One fixed statement per table, in this order; the session_meta delete fires the triggers
  // that remove the attention and transcript rows.
  const sqlite::Sql deletes[] = {
      "DELETE FROM events WHERE session_id = ?1",
      "DELETE FROM commands WHERE session_id = ?1",
      "DELETE FROM harness_sessions WHERE session_id = ?1",
      "DELETE FROM session_meta WHERE session_id = ?1",
  };
  for (const sqlite::Sql& sql : deletes) {
    auto statement = connection.prepare(sql);
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, session_id);
    auto deleted = statement->run();
    if (!deleted) return deleted;
  }
  auto tombstone =
      connection.prepare("INSERT INTO deleted_sessions (session_id, deleted_at) VALUES (?1, ?2)");
  SUPPORT_RETURN_IF_ERROR(tombstone);
  tombstone->text(1, session_id).integer(2, deleted_at);
  return tombstone->run();
}

// Trashing a session that is already in the trash succeeds and is recorded, but its stamps and
// updated_at stay as they were, so repeated requests cannot push the deadline back.
StoreResult<LifecycleMutation> trash_session(const SqliteStore& store, std::string_view session_id,
                                             std::int64_t now, std::int64_t retention,
                                             std::string_view device_id,
                                             std::string_view request_id,
                                             std::string_view outcome) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<LifecycleMutation> {
    auto opening = open_operation(connection, session_id, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(opening);
    // A replayed, deleted or unknown session ends the operation here without a new record.
    if (auto* result = std::get_if<LifecycleMutation>(&*opening)) return std::move(*result);
    TrashStamps stamps = std::get<TrashStamps>(*opening);

    if (stamps.trashed_at && stamps.purge_after) {
      // Expired is returned without being recorded, so the same request sent again is judged
      // afresh.
      if (now >= *stamps.purge_after) return LifecycleMutation(Expired{});
    } else {
      // Reached when the session is not in the trash, and also when only one of the two stamps is
      // set; both are then written anew.
      const TrashTimeline timeline = trash_timeline(now, retention);
      auto statement = connection.prepare(
          "UPDATE session_meta SET trashed_at = ?2, purge_after = ?3, updated_at = ?4 "
          "WHERE session_id = ?1");
      SUPPORT_RETURN_IF_ERROR(statement);
      statement->text(1, session_id)
          .integer(2, timeline.trashed_at)
          .integer(3, timeline.purge_after)
          .integer(4, timeline.updated_at_ms);
      auto trashed = statement->run();
      SUPPORT_RETURN_IF_ERROR(trashed);
      // The result must carry the stamps just written, not the ones read at the start.
      stamps = TrashStamps{timeline.trashed_at, timeline.purge_after};
    }
    return record_applied(connection, device_id, request_id, outcome, stamps);
  });
}

// Restoring a session that is not in the trash also succeeds: empty stamps are never expired, so
// the NULLs are written again and the request is recorded. Past the deadline the answer is Expired
// and the row stays as it is.
StoreResult<LifecycleMutation> restore_session(const SqliteStore& store,
                                               std::string_view session_id, std::int64_t now,
                                               std::string_view device_id,
                                               std::string_view request_id,
                                               std::string_view outcome) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<LifecycleMutation> {
    auto opening = open_operation(connection, session_id, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(opening);
    if (auto* result = std::get_if<LifecycleMutation>(&*opening)) return std::move(*result);
    if (is_expired(std::get<TrashStamps>(*opening), now)) return LifecycleMutation(Expired{});

    auto cleared = set_stamps(connection, session_id, TrashStamps{});
    SUPPORT_RETURN_IF_ERROR(cleared);
    return record_applied(connection, device_id, request_id, outcome, TrashStamps{});
  });
}

// Only a session in the trash can be purged, but its deadline plays no part: it may be purged
// before or after purge_after.
StoreResult<LifecycleMutation> purge_session(const SqliteStore& store, std::string_view session_id,
                                             std::int64_t now, std::string_view device_id,
                                             std::string_view request_id,
                                             std::string_view outcome) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<LifecycleMutation> {
    auto opening = open_operation(connection, session_id, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(opening);
    if (auto* result = std::get_if<LifecycleMutation>(&*opening)) return std::move(*result);
    const TrashStamps stamps = std::get<TrashStamps>(*opening);
    if (!stamps.trashed_at) return LifecycleMutation(NotTrashed{});

    auto deleted = delete_session_rows(connection, session_id, now);
    SUPPORT_RETURN_IF_ERROR(deleted);
    // These are the stamps read before the deletion, since the row that held them no longer
    // exists.
    return record_applied(connection, device_id, request_id, outcome, stamps);
  });
}

// With restore set, each session is taken out of the trash; otherwise each trashed one is deleted
// for good. A session that cannot be changed gets a status of its own and does not stop the rest,
// whereas a store error ends the whole call.
StoreResult<BulkTrashOutcome> bulk_trash(const SqliteStore& store,
                                         std::span<const std::string> session_ids, bool restore,
                                         std::int64_t now, std::string_view device_id,
                                         std::string_view request_id) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<BulkTrashOutcome> {
    auto earlier = agent_commands::outcome(connection, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(earlier);
    if (*earlier) return BulkTrashOutcome(bulk_outcome::Replayed{std::move(**earlier)});

    std::vector<BulkEntry> entries;
    entries.reserve(session_ids.size());
    for (const std::string& session_id : session_ids) {
      // The state is read anew for each id, so a repeated id sees the effect of its first turn:
      // deleting s1 twice gives deleted and then already_deleted.
      auto state = trash_state(connection, session_id);
      SUPPORT_RETURN_IF_ERROR(state);
      BulkStatus status = BulkStatus::unknown;
      if (std::holds_alternative<Deleted>(*state)) {
        status = BulkStatus::already_deleted;
      } else if (std::holds_alternative<Unknown>(*state)) {
        status = BulkStatus::unknown;
      } else {
        const TrashStamps& stamps = std::get<TrashStamps>(*state);
        if (restore) {
          if (!stamps.trashed_at) {
            // Unlike restore_session, which reports success here, the bulk form tells the caller
            // that there was nothing to restore.
            status = BulkStatus::already_restored;
          } else if (is_expired(stamps, now)) {
            status = BulkStatus::expired;
          } else {
            auto cleared = set_stamps(connection, session_id, TrashStamps{});
            SUPPORT_RETURN_IF_ERROR(cleared);
            status = BulkStatus::restored;
          }
        } else if (!stamps.trashed_at) {
          status = BulkStatus::skipped_active;
        } else {
          auto deleted = delete_session_rows(connection, session_id, now);
          SUPPORT_RETURN_IF_ERROR(deleted);
          status = BulkStatus::deleted;
        }
      }
      // One entry per requested id, in the order of the request, duplicates included.
      entries.push_back(BulkEntry{session_id, status});
    }

    // The text is built before it is recorded, and the same text is returned, so a replay gives
    // exactly what the first call gave.
    std::string outcome = bulk_outcome_text(entries);
    auto recorded = agent_commands::insert(connection, device_id, request_id, outcome);
    SUPPORT_RETURN_IF_ERROR(recorded);
    return BulkTrashOutcome(bulk_outcome::Applied{std::move(outcome)});
  });
}

// Deletes those of the given sessions that are in the trash and returns their ids. The recorded
// outcome is the caller's text, fixed before the deletions, so a replay returns that text and no
// list of ids.
StoreResult<EmptyTrashOutcome> empty_trash(const SqliteStore& store,
                                           std::span<const std::string> session_ids,
                                           std::int64_t now, std::string_view device_id,
                                           std::string_view request_id, std::string_view outcome) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<EmptyTrashOutcome> {
    auto earlier = agent_commands::outcome(connection, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(earlier);
    if (*earlier) return EmptyTrashOutcome(empty_trash_outcome::Replayed{std::move(**earlier)});

    std::vector<std::string> purged;
    for (const std::string& session_id : session_ids) {
      // Membership is checked inside the write, so a session restored since the caller drew up its
      // list is kept. Ids that are active, unknown or already deleted are skipped silently, as is
      // the second copy of a duplicate.
      auto in_trash = connection.prepare(
          "SELECT EXISTS(SELECT 1 FROM session_meta "
          "WHERE session_id = ?1 AND trashed_at IS NOT NULL)");
      SUPPORT_RETURN_IF_ERROR(in_trash);
      in_trash->text(1, session_id);
      auto row = in_trash->single();
      SUPPORT_RETURN_IF_ERROR(row);
      auto trashed = row->boolean(0);
      SUPPORT_RETURN_IF_ERROR(trashed);
      if (!*trashed) continue;
      auto deleted = delete_session_rows(connection, session_id, now);
      SUPPORT_RETURN_IF_ERROR(deleted);
      purged.push_back(session_id);
    }

    auto recorded = agent_commands::insert(connection, device_id, request_id, outcome);
    SUPPORT_RETURN_IF_ERROR(recorded);
    return EmptyTrashOutcome(empty_trash_outcome::Purged{std::move(purged)});
  });
}

// Looks at the tombstones alone, so an id that was never known gives false just as an existing
// session does.
StoreResult<bool> session_is_deleted(const SqliteStore& store, std::string_view session_id) {
  auto locked = store.lock();
  return has_tombstone(locked.connection(), session_id);
}

// Sessions past their deadline are included, since purge_after is not looked at.
StoreResult<std::vector<std::string>> trashed_session_ids(const SqliteStore& store) {
  auto locked = store.lock();
  // Declared after the lock, the statement is destroyed before it, while the mutex is still held.
  auto statement = locked.connection().prepare(
      "SELECT session_id FROM session_meta WHERE trashed_at IS NOT NULL ORDER BY session_id");
  SUPPORT_RETURN_IF_ERROR(statement);
  return rows::texts(*statement);
}

// Empty for deleted and unknown sessions alike; session_is_deleted tells them apart.
StoreResult<std::optional<TrashStamps>> lifecycle(const SqliteStore& store,
                                                  std::string_view session_id) {
  auto locked = store.lock();
  return stamps_of(locked.connection(), session_id);
}

}  // namespace orbivel_agent::store
