/*
 * Keeps a session's permission policy in one session_permissions row with two sides: the mode that
 * was requested and the mode that was last applied. apply_permission_mode_command changes the
 * requested side under a revision check and, in the same write_session call, appends a policy
 * event and stores the command's outcome, so that a repeated command is answered from that event.
 * record_permission_policy_apply later fills the applied side, or an error, for a given revision,
 * and invalidate_permission_policy_apply clears it again. The revision ties the two sides
 * together.
 */
#include "store/permission_policy.hpp"

#include <limits>
#include <utility>

#include "store/events.hpp"
#include "store/rows.hpp"
#include "store/unix_time.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::store {
namespace {

namespace json = support::json;
using agent_protocol_contracts::rpc::Event;

std::string_view mode_text(PermissionMode mode) {
  return mode == PermissionMode::full_access ? "full_access" : "ask";
}

// Text other than the two stored modes gives none, so an unknown effective_mode reads as no
// effective mode at all.
std::optional<PermissionMode> known_mode(std::string_view text) {
  if (text == "ask") return PermissionMode::ask;
  if (text == "full_access") return PermissionMode::full_access;
  return std::nullopt;
}

// SQLite integers are signed and the revisions are not: a stored -1 reads as 0 here, where a plain
// cast would give 18446744073709551615.
std::uint64_t not_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The column numbers follow the SELECT in read_permission_policy, so the two must change together.
// A column that fails its conversion fails the read, while readable text with unknown content
// falls back as described below.
StoreResult<PermissionPolicyRow> read_policy_row(const sqlite::Row& row) {
  auto requested = row.text(0);
  SUPPORT_RETURN_IF_ERROR(requested);
  auto effective = row.optional_text(1);
  SUPPORT_RETURN_IF_ERROR(effective);
  auto revision = row.i64(2);
  SUPPORT_RETURN_IF_ERROR(revision);
  auto applied = row.optional_i64(3);
  SUPPORT_RETURN_IF_ERROR(applied);
  auto receipt = row.optional_text(4);
  SUPPORT_RETURN_IF_ERROR(receipt);
  auto apply_error = row.optional_text(5);
  SUPPORT_RETURN_IF_ERROR(apply_error);

  PermissionPolicyRow out;
  // Text other than "full_access" reads as ask, which is also the mode that new rows are seeded
  // with.
  out.requested_mode =
      *requested == "full_access" ? PermissionMode::full_access : PermissionMode::ask;
  if (*effective) out.effective_mode = known_mode(**effective);
  out.revision = not_negative(*revision);
  if (*applied) out.applied_revision = not_negative(**applied);
  // A receipt that does not parse leaves the field empty and the rest of the row still reads.
  if (*receipt) {
    auto parsed = json::read_text<PermissionPolicyReceipt>(**receipt);
    if (parsed) out.receipt = std::move(*parsed);
  }
  out.apply_error = std::move(*apply_error);
  return out;
}

StoreResult<bool> session_known(sqlite::Connection& connection, std::string_view session_id) {
  auto statement =
      connection.prepare("SELECT EXISTS(SELECT 1 FROM session_meta WHERE session_id = ?1)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->boolean(0);
}

// None means the command was never recorded. The device is part of the key, so the same command id
// sent by two devices counts as two commands.
StoreResult<std::optional<std::string>> stored_outcome(sqlite::Connection& connection,
                                                       std::string_view session_id,
                                                       std::string_view device_id,
                                                       std::string_view command_id) {
  auto statement = connection.prepare(
      "SELECT outcome FROM commands WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, device_id).text(3, command_id);
  return rows::optional_row(*statement, [](const sqlite::Row& row) { return row.bytes(0); });
}

}  // namespace

// The pointer parameter only selects the overload and is not read. The four optional fields are
// written as null when absent, so the object has all six keys in either case.
const json::RecordSpec<PermissionPolicyRow>& json_record(const PermissionPolicyRow*) {
  static const json::RecordSpec<PermissionPolicyRow> spec{
      "PermissionPolicyRow",
      {json::required<&PermissionPolicyRow::requested_mode>("requestedMode"),
       json::optional<&PermissionPolicyRow::effective_mode>("effectiveMode",
                                                            json::WhenAbsent::write_null),
       json::required<&PermissionPolicyRow::revision>("revision"),
       json::optional<&PermissionPolicyRow::applied_revision>("appliedRevision",
                                                              json::WhenAbsent::write_null),
       json::optional<&PermissionPolicyRow::receipt>("receipt", json::WhenAbsent::write_null),
       json::optional<&PermissionPolicyRow::apply_error>("applyError",
                                                         json::WhenAbsent::write_null)}};
  return spec;
}

std::string permission_policy_payload(const PermissionPolicyRow& row) {
  return json::to_text(json::to_value(row));
}

namespace harness_sessions {

StoreResult<std::optional<PermissionPolicyRow>> read_permission_policy(
    sqlite::Connection& connection, std::string_view session_id) {
  auto statement = connection.prepare(
      "SELECT requested_mode, effective_mode, revision, applied_revision, receipt_json, "
      "apply_error FROM session_permissions WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::optional_row(*statement, read_policy_row);
}

// Returns the event itself and not an optional: a missing row and a seq out of range both fail
// with kNoCommittedEvent.
StoreResult<Event> load_event_at(sqlite::Connection& connection, std::string_view session_id,
                                 std::uint64_t seq) {
  // No stored seq lies beyond the signed range (binding would clamp it onto the largest one).
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(kNoCommittedEvent);
  }
  auto statement = connection.prepare("SELECT " ORBIVEL_STORE_EVENT_COLUMNS
                                      " FROM events WHERE session_id = ?1 AND seq = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, seq);
  auto event =
      rows::optional_row(*statement, [](const sqlite::Row& row) { return rows::event(row); });
  SUPPORT_RETURN_IF_ERROR(event);
  if (!*event) return fail(kNoCommittedEvent);
  return std::move(**event);
}

}  // namespace harness_sessions

// Takes the store lock for a single read. Code inside a write_session callback uses
// read_permission_policy on the connection it was given instead.
StoreResult<std::optional<PermissionPolicyRow>> permission_policy(const SqliteStore& store,
                                                                  std::string_view session_id) {
  auto locked = store.lock();
  return harness_sessions::read_permission_policy(locked.connection(), session_id);
}

// The checks run in a fixed order: unknown session, repeated command, revision conflict, then the
// change. The repeat has to be found before the revision is compared: a command that expected
// revision 3 leaves 4 behind, so its retry, still expecting 3, would otherwise be answered with a
// conflict.
StoreResult<PermissionModeOutcome> apply_permission_mode_command(
    const SqliteStore& store, std::string_view session_id, std::string_view device_id,
    std::string_view command_id, std::uint64_t expected_revision, PermissionMode mode) {
  // The answer when the command ends inside the transaction; none when the mode changed, whose
  // answer carries the policy as it stands after the commit.
  Event event;
  auto early = store.write_session(
      session_id,
      [&](sqlite::Connection& connection) -> StoreResult<std::optional<PermissionModeOutcome>> {
        // Comes before the seeding below, so that an unknown session gets no session_permissions
        // row.
        auto known = session_known(connection, session_id);
        SUPPORT_RETURN_IF_ERROR(known);
        if (!*known) return PermissionModeOutcome(permission_outcome::UnknownSession{});

        auto outcome = stored_outcome(connection, session_id, device_id, command_id);
        SUPPORT_RETURN_IF_ERROR(outcome);
        if (*outcome) {
          // An outcome that is not a seq is looked up as 0, so it ends in kNoCommittedEvent unless
          // an event with seq 0 is stored.
          auto first =
              harness_sessions::load_event_at(connection, session_id, rows::outcome_seq(**outcome).value_or(0));
          SUPPORT_RETURN_IF_ERROR(first);
          return PermissionModeOutcome(permission_outcome::Replayed{std::move(*first)});
        }

        // Guarantees a row to compare with: the first command for a session without one must
        // expect revision 0. A row that exists is left as it is.
        auto seed = connection.prepare(
            "INSERT OR IGNORE INTO session_permissions (session_id, requested_mode, revision) "
            "VALUES (?1, 'ask', 0)");
        SUPPORT_RETURN_IF_ERROR(seed);
        seed->text(1, session_id);
        auto seeded = seed->run();
        SUPPORT_RETURN_IF_ERROR(seeded);
        auto current = harness_sessions::read_permission_policy(connection, session_id);
        SUPPORT_RETURN_IF_ERROR(current);
        if (!*current) return fail("query returned no rows");
        PermissionPolicyRow policy = std::move(**current);

        if (expected_revision != policy.revision) {
          // The seeded default row is kept: it is what the conflict reports.
          return PermissionModeOutcome(permission_outcome::RevisionConflict{std::move(policy)});
        }

        // An accepted command raises the revision by one even when it asks for the mode already
        // set: expected 4 against stored 4 stores 5.
        const std::uint64_t revision =
            expected_revision == std::numeric_limits<std::uint64_t>::max() ? expected_revision
                                                                           : expected_revision + 1;
        // The old error belonged to an earlier request and is cleared. The effective mode, applied
        // revision and receipt stay, because they still tell what was last applied until
        // record_permission_policy_apply replaces them.
        auto update = connection.prepare(
            "UPDATE session_permissions SET requested_mode = ?2, revision = ?3, apply_error = "
            "NULL, "
            "updated_at = ?4 WHERE session_id = ?1");
        SUPPORT_RETURN_IF_ERROR(update);
        update->text(1, session_id)
            .text(2, mode_text(mode))
            .unsigned_integer(3, revision)
            .integer(4, harness_sessions::unix_now_millis());
        auto updated = update->run();
        SUPPORT_RETURN_IF_ERROR(updated);

        // Repeats the UPDATE on the copy in memory, so the event payload shows the changed policy
        // without a second read.
        policy.requested_mode = mode;
        policy.revision = revision;
        policy.apply_error.reset();
        auto appended =
            events::insert_next(connection, session_id, kPolicyEventKind,
                                permission_policy_payload(policy), std::string(command_id));
        SUPPORT_RETURN_IF_ERROR(appended);
        event = std::move(*appended);

        // Stores the event's seq as the outcome. This is what stored_outcome finds on a repeat and
        // what outcome_seq turns back into the event to return.
        auto recorded = events::record_command_outcome(connection, session_id, device_id,
                                                       command_id, event.seq);
        SUPPORT_RETURN_IF_ERROR(recorded);
        return std::optional<PermissionModeOutcome>();
      });
  SUPPORT_RETURN_IF_ERROR(early);
  if (*early) return std::move(**early);

  // Read afresh, so this policy can be newer than the one inside the event when another write came
  // in between.
  auto after = permission_policy(store, session_id);
  SUPPORT_RETURN_IF_ERROR(after);
  if (!*after) return fail("query returned no rows");
  return PermissionModeOutcome(permission_outcome::Applied{std::move(**after), std::move(event)});
}

// Returns whether a row was changed. False is no failure: the session has no row, or the result
// came too late for the revision it names.
StoreResult<bool> record_permission_policy_apply(
    const SqliteStore& store, std::string_view session_id, std::int64_t revision,
    const std::optional<PermissionPolicyReceipt>& receipt,
    const std::optional<std::string>& error) {
  return store.write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<bool> {
    if (receipt) {
      // The revision conditions let results move forward only. With revision 5 requested and 3
      // applied, a receipt for 4 is stored; after that, one for 3 or a second one for 4 matches
      // nothing, and neither does one for 6, which was never requested.
      auto statement = connection.prepare(
          "UPDATE session_permissions SET effective_mode = ?3, applied_revision = ?2, "
          "receipt_json = ?4, apply_error = NULL, updated_at = ?5 "
          "WHERE session_id = ?1 AND revision >= ?2 "
          "AND (applied_revision IS NULL OR applied_revision < ?2)");
      SUPPORT_RETURN_IF_ERROR(statement);
      statement->text(1, session_id)
          .integer(2, revision)
          .text(3, mode_text(receipt->mode))
          .text(4, json::write_text(*receipt))
          .integer(5, harness_sessions::unix_now_millis());
      auto ran = statement->run();
      SUPPORT_RETURN_IF_ERROR(ran);
    } else {
      // An error counts only for the revision still requested: a failure of 4 that arrives after
      // the request moved to 5 matches no row. The applied columns are not touched, so the last
      // applied mode stays visible beside the error.
      auto statement = connection.prepare(
          "UPDATE session_permissions SET apply_error = ?3, updated_at = ?4 "
          "WHERE session_id = ?1 AND revision = ?2");
      SUPPORT_RETURN_IF_ERROR(statement);
      statement->text(1, session_id)
          .integer(2, revision)
          .optional_text(3, error)
          .integer(4, harness_sessions::unix_now_millis());
      auto ran = statement->run();
      SUPPORT_RETURN_IF_ERROR(ran);
    }
    // Counts the rows of the UPDATE that just ran, so no other write may come between the two.
    return connection.changes() > 0;
  });
}

// Forgets what was applied but keeps the requested mode and its revision. With applied_revision
// NULL again, record_permission_policy_apply accepts a receipt for the same revision a second
// time. A session without a row is not an error.
StoreResult<void> invalidate_permission_policy_apply(const SqliteStore& store,
                                                     std::string_view session_id) {
  return store.write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
    auto statement = connection.prepare(
        "UPDATE session_permissions SET effective_mode = NULL, applied_revision = NULL, "
        "receipt_json = NULL, apply_error = NULL, updated_at = ?2 WHERE session_id = ?1");
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, session_id).integer(2, harness_sessions::unix_now_millis());
    return statement->run();
  });
}

}  // namespace orbivel_agent::store
