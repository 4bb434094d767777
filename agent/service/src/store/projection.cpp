/*
 * Folds the item events of each session into two tables: transcript_items holds the current state
 * of each item, and transcript_versions the state after each event that was folded in. record_item
 * is the single path into both, for live events as well as for the replay that initialize starts
 * when the version mark is missing. Activity must not stay running once its turn has ended:
 * record_item corrects late updates, and close_ended_activity appends closing events for items
 * left open.
 */
#include "store/projection.hpp"

#include <string>
#include <utility>
#include <vector>

#include "agent_protocol_core/history/preview.hpp"
#include "store/events.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::store::history {
namespace {

namespace core = agent_protocol_core::history;
using support::json::Value;

// The SQL in open_activity lists the same four kinds. A kind added in one place only would be
// corrected on late updates but never closed, or the reverse.
bool is_activity_kind(std::string_view kind) {
  return kind == "command" || kind == "tool" || kind == "file_change" || kind == "reasoning";
}

// open_activity spells out the same three statuses in its SQL, so the two lists must stay equal.
bool is_ended(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// A missing member and one that is not a string both give the fallback, so an incomplete item
// still fills the NOT NULL kind and status columns.
std::string text_member(const Value& value, std::string_view key, std::string_view fallback) {
  const Value* member = value.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  return text ? *text : std::string(fallback);
}

// The status of the turn an item belongs to (the latest turn first recorded at or before the
// item), when that turn has ended.
StoreResult<std::optional<std::string>> ended_owning_turn_status(sqlite::Connection& connection,
                                                                 std::string_view session_id,
                                                                 std::uint64_t first_seq) {
  // Reads backwards from the item and stops at the first turn: with turns at seq 3 and 9, an item
  // first seen at 7 belongs to the turn at 3. The transcript_turn_order index covers session, kind
  // and first_seq, the columns used here.
  auto statement = connection.prepare(
      "SELECT status FROM transcript_items WHERE session_id = ?1 AND kind = 'turn' "
      "AND first_seq <= ?2 ORDER BY first_seq DESC LIMIT 1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, first_seq);
  auto stepped = statement->step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  // An item recorded before the first turn has no owner and gives the same answer as one whose
  // turn still runs.
  if (!*stepped) return std::optional<std::string>();
  auto status = statement->row().text(0);
  SUPPORT_RETURN_IF_ERROR(status);
  if (!is_ended(*status)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*status));
}

// A transcript_items row without its keys. first_seq is the event that introduced the item and
// last_seq the newest event folded into it.
struct StoredItem {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::string payload;
  std::string kind;
  std::string status;
};

StoreResult<std::optional<StoredItem>> stored_item(sqlite::Connection& connection,
                                                   std::string_view session_id,
                                                   std::string_view item_id) {
  auto statement = connection.prepare(
      "SELECT first_seq, last_seq, payload, kind, status FROM transcript_items "
      "WHERE session_id = ?1 AND item_id = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, item_id);
  auto stepped = statement->step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  if (!*stepped) return std::optional<StoredItem>();
  const sqlite::Row row = statement->row();
  auto first_seq = row.u64(0);
  SUPPORT_RETURN_IF_ERROR(first_seq);
  auto last_seq = row.u64(1);
  SUPPORT_RETURN_IF_ERROR(last_seq);
  auto payload = row.bytes(2);
  SUPPORT_RETURN_IF_ERROR(payload);
  auto kind = row.text(3);
  SUPPORT_RETURN_IF_ERROR(kind);
  auto status = row.text(4);
  SUPPORT_RETURN_IF_ERROR(status);
  // Filled by position, so this order must match the fields of StoredItem.
  return std::optional<StoredItem>(
      StoredItem{*first_seq, *last_seq, std::move(*payload), std::move(*kind), std::move(*status)});
}

// A running item whose turn has ended. The turn's status decides how closing_payload closes the
// item.
struct OpenActivity {
  std::string item_id;
  std::string kind;
  std::string turn_status;
};

// Returns the oldest such items first, at most 128 in one call. Without turn_id the whole session
// is covered. The inner query picks the owning turn by the same rule as ended_owning_turn_status,
// and an item with no turn before it drops out in the join.
StoreResult<std::vector<OpenActivity>> open_activity(sqlite::Connection& connection,
                                                     std::string_view session_id,
                                                     std::optional<std::string_view> turn_id) {
  // INDEXED BY makes SQLite refuse the statement when it cannot use the named index, so dropping
  // or renaming transcript_item_control breaks this query instead of slowing it down.
  auto statement = connection.prepare(
      // Found through the (kind, status) index: a turn's end must not walk the whole session.
      "SELECT i.item_id, i.kind, t.status FROM transcript_items AS i "
      "INDEXED BY transcript_item_control "
      "JOIN transcript_items AS t ON t.session_id = i.session_id AND t.item_id = ("
      "  SELECT o.item_id FROM transcript_items AS o WHERE o.session_id = i.session_id"
      "  AND o.kind = 'turn' AND o.first_seq <= i.first_seq ORDER BY o.first_seq DESC LIMIT 1) "
      "WHERE i.session_id = ?1 AND i.status = 'running' "
      "AND i.kind IN ('command', 'tool', 'file_change', 'reasoning') "
      "AND t.status IN ('completed', 'failed', 'cancelled') AND (?2 IS NULL OR t.item_id = ?2) "
      "ORDER BY i.first_seq LIMIT 128");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  if (turn_id) {
    statement->text(2, *turn_id);
  } else {
    // A NULL second parameter switches the turn filter off.
    statement->null(2);
  }
  std::vector<OpenActivity> out;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    const sqlite::Row row = statement->row();
    OpenActivity activity;
    for (auto [column, field] : {std::pair{0, &activity.item_id}, std::pair{1, &activity.kind},
                                 std::pair{2, &activity.turn_status}}) {
      auto text = row.text(column);
      SUPPORT_RETURN_IF_ERROR(text);
      *field = std::move(*text);
    }
    out.push_back(std::move(activity));
  }
}

// A failed turn closes its activity as failed; a completed or cancelled one closes it as
// cancelled, the same rule that record_item applies to late updates. The item's own id makes the
// event fold into the open item instead of starting a new one.
std::string closing_payload(const OpenActivity& activity) {
  Value payload = support::json::Object{
      {"body", support::json::Object{{"stopReason", Value(kClosedActivityReason)}}},
      {"id", Value(activity.item_id)},
      {"kind", Value(activity.kind)},
      {"status", Value(activity.turn_status == "failed" ? "failed" : "cancelled")},
  };
  return support::json::to_text(payload);
}

// Clears the tables, replays the events and sets the mark in one transaction. A failure returns
// before the commit, so the mark is never kept for a half-built projection.
StoreResult<void> rebuild(sqlite::Connection& connection) {
  auto transaction = sqlite::Transaction::begin(connection, sqlite::Begin::immediate);
  SUPPORT_RETURN_IF_ERROR(transaction);
  // Rows left in place would carry a last_seq at or above the replayed events, and record_item
  // would skip those events as already folded.
  auto cleared =
      connection.execute("DELETE FROM transcript_items; DELETE FROM transcript_versions;");
  if (!cleared) return cleared;

  // The order by seq matters: record_item ignores an event that is not newer than the item's
  // last_seq, so reading seq 5 before seq 4 would lose 4.
  auto statement = connection.prepare(
      "SELECT session_id, seq, payload FROM events WHERE kind = 'harness.item' "
      "ORDER BY session_id, seq");
  SUPPORT_RETURN_IF_ERROR(statement);
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) break;
    const sqlite::Row row = statement->row();
    Event event;
    // The query has already chosen the kind, but record_item checks it again and would skip an
    // event without it. The fields left empty here are not read by record_item.
    event.kind = std::string(core::kItemEventKind);
    auto session_id = row.text(0);
    SUPPORT_RETURN_IF_ERROR(session_id);
    auto seq = row.u64(1);
    SUPPORT_RETURN_IF_ERROR(seq);
    auto payload = row.bytes(2);
    SUPPORT_RETURN_IF_ERROR(payload);
    event.session_id = std::move(*session_id);
    event.seq = *seq;
    event.payload = std::move(*payload);
    auto recorded = record_item(connection, event);
    if (!recorded) return recorded;
  }

  // This number must match the one initialize looks for. When the folding changes, raising it in
  // both places is what makes existing databases rebuild; with the number unchanged they keep
  // their old rows.
  auto marked =
      connection.execute("INSERT INTO transcript_projection_version (version) VALUES (1)");
  if (!marked) return marked;
  return transaction->commit();
}

}  // namespace

// None stands for text that does not parse, including text nested deeper than kItemPayloadDepth.
// For a new event that means nothing is recorded; for a stored state the fold starts without a
// previous one.
std::optional<Value> parse_item(std::string_view payload) {
  support::json::ParseOptions options;
  options.max_depth = core::kItemPayloadDepth;
  auto parsed = support::json::parse(payload, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Can run at every open, since the statements create only what is missing. session_meta and events
// must exist already: the trigger is attached to the first, and rebuild reads the second.
StoreResult<void> initialize(sqlite::Connection& connection) {
  auto created = connection.execute(
      "CREATE TABLE IF NOT EXISTS transcript_items ("
      "  session_id TEXT NOT NULL, item_id TEXT NOT NULL, first_seq INTEGER NOT NULL,"
      "  last_seq INTEGER NOT NULL, kind TEXT NOT NULL, status TEXT NOT NULL,"
      "  payload BLOB NOT NULL, PRIMARY KEY (session_id, item_id));"
      "CREATE INDEX IF NOT EXISTS transcript_item_order"
      "  ON transcript_items (session_id, first_seq);"
      "CREATE INDEX IF NOT EXISTS transcript_item_control"
      "  ON transcript_items (session_id, kind, status);"
      "CREATE INDEX IF NOT EXISTS transcript_turn_order"
      "  ON transcript_items (session_id, kind, first_seq);"
      "CREATE TABLE IF NOT EXISTS transcript_versions ("
      "  session_id TEXT NOT NULL, item_id TEXT NOT NULL, seq INTEGER NOT NULL,"
      "  payload BLOB NOT NULL, PRIMARY KEY (session_id, item_id, seq));"
      "CREATE TABLE IF NOT EXISTS transcript_projection_version (version INTEGER PRIMARY KEY);"
      "CREATE TRIGGER IF NOT EXISTS remove_transcript_projection AFTER DELETE ON session_meta"
      " BEGIN"
      "  DELETE FROM transcript_items WHERE session_id = OLD.session_id;"
      "  DELETE FROM transcript_versions WHERE session_id = OLD.session_id;"
      " END;");
  if (!created) return created;

  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM transcript_projection_version WHERE version = 1)");
  SUPPORT_RETURN_IF_ERROR(statement);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  auto complete = row->boolean(0);
  SUPPORT_RETURN_IF_ERROR(complete);
  if (*complete) return {};
  return rebuild(connection);
}

// An item event whose payload does not parse is passed on as null and counts as success, so one
// bad event does not stop a rebuild.
StoreResult<void> record_item(sqlite::Connection& connection, const Event& event) {
  if (event.kind != core::kItemEventKind) return {};
  auto payload = parse_item(event.payload);
  return record_item(connection, event, payload ? &*payload : nullptr);
}

// Loads the stored state, folds the event into it, corrects the status if the turn has ended, then
// writes the version and the current row. Another kind of event, a null payload, a missing or
// empty id and an old seq all return success without writing.
StoreResult<void> record_item(sqlite::Connection& connection, const Event& event,
                              const Value* payload) {
  if (event.kind != core::kItemEventKind || payload == nullptr) return {};
  const Value* id_member = payload->find("id");
  const std::string* item_id = id_member ? id_member->if_string() : nullptr;
  if (item_id == nullptr || item_id->empty()) return {};

  auto stored = stored_item(connection, event.session_id, *item_id);
  SUPPORT_RETURN_IF_ERROR(stored);
  // Makes recording an event twice harmless: with last_seq 7, events 7 and below change nothing.
  if (*stored && (*stored)->last_seq >= event.seq) return {};
  // Stays at the item's first event, so later updates move neither its place in the order nor the
  // turn it belongs to.
  const std::uint64_t first_seq = *stored ? (*stored)->first_seq : event.seq;
  std::optional<Value> previous;
  if (*stored) previous = parse_item((*stored)->payload);

  Value state = core::fold_item(std::move(previous), *payload);
  std::string kind = text_member(state, "kind", "unknown");
  std::string status = text_member(state, "status", "unknown");
  // A late update must not reopen activity. If a turn completed at seq 20 and its command, first
  // seen at 12, reports running at 22, the command is stored as cancelled. The payload is changed
  // together with the column so that both give the same status.
  if (status == "running" && is_activity_kind(kind) && state.is_object()) {
    auto turn_status = ended_owning_turn_status(connection, event.session_id, first_seq);
    SUPPORT_RETURN_IF_ERROR(turn_status);
    if (*turn_status) {
      status = **turn_status == "failed" ? "failed" : "cancelled";
      state["status"] = Value(status);
    }
  }
  const std::string text = support::json::to_text(state);

  // A version already stored for this seq is kept as it is.
  auto version = connection.prepare(
      "INSERT INTO transcript_versions (session_id, item_id, seq, payload) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
  SUPPORT_RETURN_IF_ERROR(version);
  version->text(1, event.session_id).text(2, *item_id).unsigned_integer(3, event.seq).blob(4, text);
  auto versioned = version->run();
  if (!versioned) return versioned;

  // A new version sets only the columns that changed: an index over a column that is set is
  // rewritten even when the value stays, and most versions change neither kind nor status.
  if (*stored && (*stored)->kind == kind) {
    const bool same_status = (*stored)->status == status;
    auto update = same_status ? connection.prepare(
                                    "UPDATE transcript_items SET last_seq = ?3, payload = ?5 "
                                    "WHERE session_id = ?1 AND item_id = ?2")
                              : connection.prepare(
                                    "UPDATE transcript_items SET last_seq = ?3, status = ?4, "
                                    "payload = ?5 WHERE session_id = ?1 AND item_id = ?2");
    SUPPORT_RETURN_IF_ERROR(update);
    // Both statements number their parameters alike, so these bindings fit either one; the status
    // is bound only for the statement that sets it.
    update->text(1, event.session_id)
        .text(2, *item_id)
        .unsigned_integer(3, event.seq)
        .blob(5, text);
    if (!same_status) update->text(4, status);
    return update->run();
  }
  // Reached by new items and by items whose kind changed. The conflict branch leaves out
  // first_seq, so an existing item keeps its place.
  auto item = connection.prepare(
      "INSERT INTO transcript_items (session_id, item_id, first_seq, last_seq, kind, status, "
      "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (session_id, item_id) DO UPDATE SET last_seq = excluded.last_seq, "
      "kind = excluded.kind, status = excluded.status, payload = excluded.payload");
  SUPPORT_RETURN_IF_ERROR(item);
  item->text(1, event.session_id)
      .text(2, *item_id)
      .unsigned_integer(3, first_seq)
      .unsigned_integer(4, event.seq)
      .text(5, kind)
      .text(6, status)
      .blob(7, text);
  return item->run();
}

// Works in rounds because open_activity returns at most 128 items: 300 open ones take rounds of
// 128, 128 and 44, and an empty fourth read ends the loop. This depends on each appended event
// leaving its item no longer running in transcript_items; otherwise the same rows would be read
// again.
StoreResult<void> close_ended_activity(sqlite::Connection& connection, std::string_view session_id,
                                       std::optional<std::string_view> turn_id) {
  for (;;) {
    auto open = open_activity(connection, session_id, turn_id);
    SUPPORT_RETURN_IF_ERROR(open);
    if (open->empty()) return {};
    // The batch was read to its end first, so these writes do not change the table under an open
    // query.
    for (const OpenActivity& activity : *open) {
      auto event = events::insert_next(connection, session_id, core::kItemEventKind,
                                       closing_payload(activity), std::nullopt);
      SUPPORT_RETURN_IF_ERROR(event);
      auto recorded = events::record_event_attention(connection, *event, events::activity_now());
      if (!recorded) return recorded;
    }
  }
}

}  // namespace orbivel_agent::store::history
