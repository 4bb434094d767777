// Attention bookkeeping of every stored event, and the read marks of sessions.
#include <utility>

#include "agent_protocol_core/history/preview.hpp"
#include "store/events.hpp"
#include "store/projection.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {
namespace {

using support::json::Value;

// A missing member and one that is not a string both read as empty, which matches none of the
// words compared below. The view points into value, so value must outlive it.
std::string_view text_member(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

bool is_ended(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// What an item version means for the session's marks.
struct Counted {
  bool attention = false;  // something waits for the user
  bool running = false;    // a turn's running state: activity once per turn
};

// An empty result and Counted{false, false} differ: the first leaves the session's marks alone,
// the second still moves last_activity_at. A cancelled turn is thus activity without calling for
// attention, while an approval that is no longer pending changes nothing.
std::optional<Counted> classify(const Value& item, std::string_view kind, std::string_view status) {
  if (kind == "turn") {
    if (status == "running") return Counted{false, true};
    if (status == "completed" || status == "failed") return Counted{true, false};
    if (status == "cancelled") return Counted{false, false};
    return std::nullopt;
  }
  if ((kind == "approval" || kind == "question") && status == "pending") {
    return Counted{true, false};
  }
  if (kind == "notice" && status == "failed") return Counted{true, false};
  if (kind == "message") {
    // Only the user's own messages count as activity; messages of any other role fall through to
    // the empty result.
    const Value* body = item.find("body");
    if (body && text_member(*body, "role") == "user") {
      return Counted{false, false};
    }
  }
  return std::nullopt;
}

}  // namespace

namespace events {

// The history projection is recorded first for every event, and its failure stops the rest. An
// ended turn then loses its place as the active one, the marks are updated, and the turn's
// leftover activity is closed last.
StoreResult<void> record_event_attention(sqlite::Connection& connection, const Event& event,
                                         std::int64_t now_ms) {
  if (event.kind != agent_protocol_core::history::kItemEventKind) {
    return history::record_item(connection, event, nullptr);
  }
  const std::optional<Value> item = history::parse_item(event.payload);
  auto projected = history::record_item(connection, event, item ? &*item : nullptr);
  if (!projected) return projected;
  // A payload that cannot be parsed has been passed to the projection with a null item; it has no
  // kind or status to count, so this is success.
  if (!item) return {};

  const std::string_view kind = text_member(*item, "kind");
  const std::string_view status = text_member(*item, "status");
  const std::string_view id = text_member(*item, "id");
  const bool turn_ended = kind == "turn" && is_ended(status);

  if (turn_ended) {
    // The match on the turn id keeps a late end of an older turn from clearing a newer turn that
    // has become active since.
    auto statement = connection.prepare(
        "UPDATE harness_sessions SET active_turn_id = NULL "
        "WHERE session_id = ?1 AND active_turn_id = ?2");
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, event.session_id).text(2, id);
    auto cleared = statement->run();
    if (!cleared) return cleared;
  }

  const std::optional<Counted> counted = classify(*item, kind, status);
  if (counted) {
    // The UPDATE below changes only an existing row, so the session's row is created first; OR
    // IGNORE leaves the marks of an existing one as they are.
    auto insert =
        connection.prepare("INSERT OR IGNORE INTO session_attention (session_id) VALUES (?1)");
    SUPPORT_RETURN_IF_ERROR(insert);
    insert->text(1, event.session_id);
    auto inserted = insert->run();
    if (!inserted) return inserted;

    // A repeated running state of the turn already counted is no new activity. The new values
    // are computed from the row as it is (so the turn compared is the previous one), and the
    // row is written only when one of them differs.
    auto update = connection.prepare(
        "UPDATE session_attention SET last_activity_at = n.activity, "
        "latest_attention_seq = n.attention, activity_turn_id = n.turn FROM ("
        "  SELECT CASE WHEN ?4 AND NOT ?3 AND activity_turn_id IS NOT NULL "
        "    AND activity_turn_id = ?5 THEN last_activity_at "
        "    ELSE MAX(last_activity_at, ?2) END AS activity, "
        "  CASE WHEN ?3 THEN MAX(latest_attention_seq, ?6) "
        "    ELSE latest_attention_seq END AS attention, "
        "  CASE WHEN ?4 THEN ?5 ELSE activity_turn_id END AS turn "
        "  FROM session_attention WHERE session_id = ?1) AS n "
        "WHERE session_id = ?1 AND (last_activity_at, latest_attention_seq, activity_turn_id) "
        "IS NOT (n.activity, n.attention, n.turn)");
    SUPPORT_RETURN_IF_ERROR(update);
    // Take a row with activity 100, attention 7 and turn t1. Running again for t1 at 200 yields
    // the same three values and writes nothing. Completion of t1 at 300 with seq 9 gives 300, 9
    // and t1. MAX keeps both marks from moving back when the clock or an event is behind.
    update->text(1, event.session_id)
        .integer(2, now_ms)
        .integer(3, counted->attention ? 1 : 0)
        .integer(4, counted->running ? 1 : 0)
        .text(5, id)
        .unsigned_integer(6, event.seq);
    auto updated = update->run();
    if (!updated) return updated;
  }

  if (turn_ended) return history::close_ended_activity(connection, event.session_id, id);
  return {};
}

}  // namespace events

StoreResult<std::optional<SessionAttention>> SqliteStore::session_attention(
    std::string_view session_id) {
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT last_activity_at, latest_attention_seq, last_read_seq FROM session_attention "
      "WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto stepped = statement->step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  // No row means no counted event has created one, which differs from a row whose marks are all
  // zero.
  if (!*stepped) return std::optional<SessionAttention>();
  const sqlite::Row row = statement->row();
  SessionAttention attention;
  for (auto [column, field] :
       {std::pair{0, &attention.last_activity_at}, std::pair{1, &attention.latest_attention_seq},
        std::pair{2, &attention.last_read_seq}}) {
    auto value = row.u64(column);
    SUPPORT_RETURN_IF_ERROR(value);
    *field = *value;
  }
  return std::optional<SessionAttention>(attention);
}

StoreResult<std::optional<std::uint64_t>> SqliteStore::mark_session_read(
    std::string_view session_id, std::uint64_t seq) {
  auto locked = lock();
  // The read mark only moves forward and never past the latest attention. With last_read_seq 5 and
  // latest_attention_seq 9, a seq of 7 is stored, while 5 and 10 change nothing.
  auto statement = locked.connection().prepare(
      "UPDATE session_attention SET last_read_seq = ?2 "
      "WHERE session_id = ?1 AND last_read_seq < ?2 AND ?2 <= latest_attention_seq");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, seq);
  auto updated = statement->run();
  SUPPORT_RETURN_IF_ERROR(updated);
  // changes() reports on the connection's latest write, so it is read while the lock is still
  // held. The empty result covers an unknown session as well as a seq outside the range.
  if (locked.connection().changes() == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(seq);
}

}  // namespace orbivel_agent::store
