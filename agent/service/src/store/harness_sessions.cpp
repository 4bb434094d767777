/*
 * Stores which adapter a session runs on, in one harness_sessions row per session, together with
 * its provider session, resumable state and active turn. Reads hold the store's lock, and writes
 * run inside write_session. The upserts differ mainly in how they treat active_turn_id: the full
 * save takes it from the row, the provider save keeps what is stored, and the replacement clears
 * it. The replacement also moves session_meta to the new adapter and resets what was recorded
 * about applied permissions, after checking that the session may still switch.
 */
#include "store/harness_sessions.hpp"

#include <utility>

#include "store/events.hpp"
#include "store/rows.hpp"
#include "store/unix_time.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::store {
namespace {

using adapter_protocol::capabilities::AdapterState;

// The state is stored as JSON text, which read_row parses back; no state becomes SQL NULL.
std::optional<std::string> state_text(const std::optional<AdapterState>& state) {
  if (!state) return std::nullopt;
  return support::json::write_text(*state);
}

// The column numbers follow the SELECT list in load_harness_session, so a change to one needs the
// same change in the other. The first three columns must hold text, while the remaining five may
// be NULL.
StoreResult<HarnessSessionRow> read_row(const sqlite::Row& row) {
  HarnessSessionRow out;
  auto session_id = row.text(0);
  SUPPORT_RETURN_IF_ERROR(session_id);
  auto adapter_id = row.text(1);
  SUPPORT_RETURN_IF_ERROR(adapter_id);
  auto workspace = row.text(2);
  SUPPORT_RETURN_IF_ERROR(workspace);
  auto provider_session_id = row.optional_text(3);
  SUPPORT_RETURN_IF_ERROR(provider_session_id);
  auto adapter_state = row.optional_text(4);
  SUPPORT_RETURN_IF_ERROR(adapter_state);
  auto model_id = row.optional_text(5);
  SUPPORT_RETURN_IF_ERROR(model_id);
  auto reasoning_option_id = row.optional_text(6);
  SUPPORT_RETURN_IF_ERROR(reasoning_option_id);
  auto active_turn_id = row.optional_text(7);
  SUPPORT_RETURN_IF_ERROR(active_turn_id);

  out.session_id = std::move(*session_id);
  out.adapter_id = std::move(*adapter_id);
  out.workspace = std::move(*workspace);
  out.provider_session_id = std::move(*provider_session_id);
  if (*adapter_state) {
    // A damaged state only costs the resume: the runtime then creates a new provider session.
    auto state = support::json::read_text<AdapterState>(**adapter_state);
    if (state) out.adapter_state = std::move(*state);
  }
  out.model_id = std::move(*model_id);
  out.reasoning_option_id = std::move(*reasoning_option_id);
  out.active_turn_id = std::move(*active_turn_id);
  return out;
}

// Binds ?1 to ?7 (session_id to reasoning_option_id) of the row.
void bind_provider_fields(sqlite::Statement& statement, const HarnessSessionRow& row) {
  // Numbering goes on at ?8 in the callers: the full save binds the active turn to ?8 and the time
  // to ?9, and the other two bind the time to ?8.
  statement.text(1, row.session_id)
      .text(2, row.adapter_id)
      .text(3, row.workspace)
      .optional_text(4, row.provider_session_id)
      .optional_text(5, state_text(row.adapter_state))
      .optional_text(6, row.model_id)
      .optional_text(7, row.reasoning_option_id);
}

}  // namespace

// A session that has never been saved gives an empty optional, which callers must keep apart from
// an error.
StoreResult<std::optional<HarnessSessionRow>> load_harness_session(const SqliteStore& store,
                                                                   std::string_view session_id) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT session_id, adapter_id, workspace, provider_session_id, adapter_state, model_id, "
      "reasoning_option_id, active_turn_id FROM harness_sessions WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::optional_row(*statement, read_row);
}

// Writes every field of the row, including the active turn. A row that was loaded earlier and is
// saved back here overwrites a turn set in between by set_active_turn; save_harness_provider
// avoids that.
StoreResult<void> save_harness_session(const SqliteStore& store, const HarnessSessionRow& row) {
  return store.write_session(
      row.session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
        // The update branch reuses the numbered parameters of the VALUES list, so each value is
        // bound once and serves both the insert and the conflict case.
        auto statement = connection.prepare(
            "INSERT INTO harness_sessions (session_id, adapter_id, workspace, provider_session_id, "
            "adapter_state, model_id, reasoning_option_id, active_turn_id, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(session_id) DO UPDATE SET adapter_id = ?2, workspace = ?3, "
            "provider_session_id = ?4, adapter_state = ?5, model_id = ?6, "
            "reasoning_option_id = ?7, active_turn_id = ?8, updated_at = ?9");
        SUPPORT_RETURN_IF_ERROR(statement);
        bind_provider_fields(*statement, row);
        statement->optional_text(8, row.active_turn_id)
            .integer(9, harness_sessions::unix_now_millis());
        return statement->run();
      });
}

// Leaves the active turn alone and ignores row.active_turn_id. A new row starts with NULL, and on
// conflict the column is missing from the SET list, so a stored turn "t1" is still there
// afterwards.
StoreResult<void> save_harness_provider(const SqliteStore& store, const HarnessSessionRow& row) {
  return store.write_session(
      row.session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
        auto statement = connection.prepare(
            "INSERT INTO harness_sessions (session_id, adapter_id, workspace, provider_session_id, "
            "adapter_state, model_id, reasoning_option_id, active_turn_id, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8) "
            "ON CONFLICT(session_id) DO UPDATE SET adapter_id = ?2, workspace = ?3, "
            "provider_session_id = ?4, adapter_state = ?5, model_id = ?6, "
            "reasoning_option_id = ?7, updated_at = ?8");
        SUPPORT_RETURN_IF_ERROR(statement);
        bind_provider_fields(*statement, row);
        statement->integer(8, harness_sessions::unix_now_millis());
        return statement->run();
      });
}

// Passing no turn id clears the active turn. This is a plain UPDATE: for a session without a
// harness row it changes nothing and still reports success. It does not touch updated_at. While a
// turn id is stored here, can_switch_harness answers false.
StoreResult<void> set_active_turn(const SqliteStore& store, std::string_view session_id,
                                  const std::optional<std::string>& turn_id) {
  return store.write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
    auto statement =
        connection.prepare("UPDATE harness_sessions SET active_turn_id = ?2 WHERE session_id = ?1");
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, session_id).optional_text(2, turn_id);
    return statement->run();
  });
}

// The answer holds only while the lock is held, and the lock is released on return. That is why
// replace_empty_harness repeats the check inside its own write.
StoreResult<bool> can_switch_harness(const SqliteStore& store, std::string_view session_id) {
  auto locked = store.lock();
  // The qualified name selects the function that works on a connection and takes no lock of its
  // own.
  return harness_sessions::can_switch_harness(locked.connection(), session_id);
}

// Reads the transcript items, not active_turn_id, so it also finds running turns that the harness
// row does not name. The ids come back in no defined order, as the query has no ORDER BY.
StoreResult<std::vector<std::string>> unfinished_turn_ids(const SqliteStore& store,
                                                          std::string_view session_id) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT item_id FROM transcript_items "
      "WHERE session_id = ?1 AND kind = 'turn' AND status = 'running'");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::texts(*statement);
}

// Moves a session to another adapter as one sequence within write_session: check that it may
// switch, compare and change the harness in session_meta, rewrite the harness row, and reset the
// permission receipt. The checks come before the first lasting change, and a failure in any step
// ends the sequence with that error.
StoreResult<void> replace_empty_harness(const SqliteStore& store, const HarnessSessionRow& row,
                                        std::string_view expected_harness) {
  return store.write_session(
      row.session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
        auto may_switch = harness_sessions::can_switch_harness(connection, row.session_id);
        SUPPORT_RETURN_IF_ERROR(may_switch);
        if (!*may_switch) return fail(kSwitchRefused);

        // The update matches only while session_meta still names expected_harness. If another call
        // has moved the session from "a" to "b" in the meantime, a caller that expected "a"
        // matches no row.
        auto meta = connection.prepare(
            "UPDATE session_meta SET harness = ?2 WHERE session_id = ?1 AND harness = ?3");
        SUPPORT_RETURN_IF_ERROR(meta);
        meta->text(1, row.session_id).text(2, row.adapter_id).text(3, expected_harness);
        auto moved = meta->run();
        if (!moved) return moved;
        // changes() reports the most recent data-changing statement, so it must be read before the
        // next one runs. Zero means that the harness differs from the expected one or that the
        // session has no session_meta row.
        if (connection.changes() != 1) return fail(kHarnessChanged);

        // Unlike save_harness_provider, the conflict branch also sets active_turn_id to NULL, so
        // the row of the new adapter starts without a turn in either case.
        auto harness = connection.prepare(
            "INSERT INTO harness_sessions (session_id, adapter_id, workspace, provider_session_id, "
            "adapter_state, model_id, reasoning_option_id, active_turn_id, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8) "
            "ON CONFLICT(session_id) DO UPDATE SET adapter_id = ?2, workspace = ?3, "
            "provider_session_id = ?4, adapter_state = ?5, model_id = ?6, "
            "reasoning_option_id = ?7, active_turn_id = NULL, updated_at = ?8");
        SUPPORT_RETURN_IF_ERROR(harness);
        bind_provider_fields(*harness, row);
        harness->integer(8, harness_sessions::unix_now_millis());
        auto saved = harness->run();
        if (!saved) return saved;

        // The effective mode, applied revision, receipt and error describe what the previous
        // adapter reported, so they must not carry over. Other columns of the row stay as they
        // are, and a session without such a row simply matches nothing.
        auto permissions = connection.prepare(
            "UPDATE session_permissions SET effective_mode = NULL, applied_revision = NULL, "
            "receipt_json = NULL, apply_error = NULL WHERE session_id = ?1");
        SUPPORT_RETURN_IF_ERROR(permissions);
        permissions->text(1, row.session_id);
        return permissions->run();
      });
}

}  // namespace orbivel_agent::store
