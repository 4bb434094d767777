/*
 * Reads a session's rows in transcript_items and turns them into a short JSON summary or into full
 * pending items. The summary holds the latest turn, the newest pending prompt of that turn while
 * it runs, and the newest failed notice after it, ordered by last_seq. The pending readers parse
 * stored payloads instead, one kind at a time. Reads hold the store's lock for their whole length,
 * while the repair of ended activity goes through store.write.
 */
#include "store/summary_items.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/projection.hpp"
#include "store/rows.hpp"

namespace orbivel_agent::store {
namespace {

namespace json = support::json;

// Pairs an item with the sequence number it is sorted by; last_seq itself never reaches the JSON.
struct SummaryEntry {
  std::uint64_t last_seq = 0;
  json::Value item;
};

json::Value summary_item(std::string id, std::string kind, std::string status) {
  return json::Value(json::Object{{"id", json::Value(std::move(id))},
                                  {"kind", json::Value(std::move(kind))},
                                  {"status", json::Value(std::move(status))}});
}

struct LatestTurn {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::string id;
  std::string status;
};

// Columns are read by position, so the order must match the SELECT in session_summary_items:
// first_seq, last_seq, item_id, status.
StoreResult<LatestTurn> read_turn(const sqlite::Row& row) {
  auto first_seq = row.u64(0);
  SUPPORT_RETURN_IF_ERROR(first_seq);
  auto last_seq = row.u64(1);
  SUPPORT_RETURN_IF_ERROR(last_seq);
  auto id = row.text(2);
  SUPPORT_RETURN_IF_ERROR(id);
  auto status = row.text(3);
  SUPPORT_RETURN_IF_ERROR(status);
  return LatestTurn{*first_seq, *last_seq, std::move(*id), std::move(*status)};
}

}  // namespace

StoreResult<std::vector<json::Value>> session_summary_items(const SqliteStore& store,
                                                            std::string_view session_id) {
  // One lock spans all three queries, so no other holder of the lock can change the transcript
  // between them.
  auto locked = store.lock();
  sqlite::Connection& connection = locked.connection();
  std::vector<SummaryEntry> entries;

  auto turn_read = connection.prepare(
      "SELECT first_seq, last_seq, item_id, status FROM transcript_items "
      "WHERE session_id = ?1 AND kind = 'turn' ORDER BY first_seq DESC LIMIT 1");
  SUPPORT_RETURN_IF_ERROR(turn_read);
  turn_read->text(1, session_id);
  auto turn = rows::optional_row(*turn_read, read_turn);
  SUPPORT_RETURN_IF_ERROR(turn);
  if (*turn) {
    // The id and status are copied rather than moved, because the turn's status is tested again
    // just below.
    entries.push_back({(*turn)->last_seq, summary_item((*turn)->id, "turn", (*turn)->status)});
  }

  // A pending prompt is listed only while the latest turn runs. The first_seq bound leaves out
  // prompts that began before this turn, even if their rows still say pending.
  if (*turn && (*turn)->status == "running") {
    auto pending_read = connection.prepare(
        "SELECT last_seq, item_id, kind FROM transcript_items "
        "WHERE session_id = ?1 AND first_seq >= ?2 AND kind IN ('approval', 'question') "
        "AND status = 'pending' ORDER BY last_seq DESC LIMIT 1");
    SUPPORT_RETURN_IF_ERROR(pending_read);
    pending_read->text(1, session_id).unsigned_integer(2, (*turn)->first_seq);
    auto pending =
        rows::optional_row(*pending_read, [](const sqlite::Row& row) -> StoreResult<SummaryEntry> {
          auto last_seq = row.u64(0);
          SUPPORT_RETURN_IF_ERROR(last_seq);
          auto id = row.text(1);
          SUPPORT_RETURN_IF_ERROR(id);
          auto kind = row.text(2);
          SUPPORT_RETURN_IF_ERROR(kind);
          return SummaryEntry{*last_seq, summary_item(std::move(*id), std::move(*kind), "pending")};
        });
    SUPPORT_RETURN_IF_ERROR(pending);
    if (*pending) entries.push_back(std::move(**pending));
  }

  auto notice_read = connection.prepare(
      "SELECT last_seq, item_id FROM transcript_items "
      "WHERE session_id = ?1 AND kind = 'notice' AND status = 'failed' AND last_seq > ?2 "
      "ORDER BY last_seq DESC LIMIT 1");
  SUPPORT_RETURN_IF_ERROR(notice_read);
  // Without a turn the bound is 0, so the newest failed notice with a positive last_seq is taken.
  // With a turn, a failure that the turn has already moved past is left out.
  notice_read->text(1, session_id).unsigned_integer(2, *turn ? (*turn)->last_seq : 0);
  auto notice =
      rows::optional_row(*notice_read, [](const sqlite::Row& row) -> StoreResult<SummaryEntry> {
        auto last_seq = row.u64(0);
        SUPPORT_RETURN_IF_ERROR(last_seq);
        auto id = row.text(1);
        SUPPORT_RETURN_IF_ERROR(id);
        return SummaryEntry{*last_seq, summary_item(std::move(*id), "notice", "failed")};
      });
  SUPPORT_RETURN_IF_ERROR(notice);
  if (*notice) entries.push_back(std::move(**notice));

  // Entries were pushed as turn, prompt, notice and now go oldest first. A turn with last_seq 14,
  // an approval with 12 and a notice with 15 come out as approval, turn, notice. On equal numbers
  // the stable sort keeps the push order.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const SummaryEntry& a, const SummaryEntry& b) { return a.last_seq < b.last_seq; });
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (SummaryEntry& entry : entries) out.push_back(std::move(entry.item));
  return out;
}

namespace {
// Shared by the approval and question readers. The query has no ORDER BY, so callers get no
// promise about the order of the items.
StoreResult<std::vector<adapter_protocol::item::Item>> pending_items_of_kind(
    const SqliteStore& store, std::string_view session_id, std::string_view kind) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT payload FROM transcript_items "
      "WHERE session_id = ?1 AND kind = ?2 AND status = 'pending'");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, kind);
  std::vector<adapter_protocol::item::Item> out;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    auto payload = statement->row().bytes(0);
    SUPPORT_RETURN_IF_ERROR(payload);
    auto item = adapter_protocol::item::read_item_text(*payload);
    // One payload that cannot be parsed fails the whole call, and the items read before it are
    // dropped.
    if (!item) return support::unexpected(to_store_error(item.error()));
    out.push_back(std::move(*item));
  }
}
}  // namespace

StoreResult<std::vector<adapter_protocol::item::Item>> pending_approval_items(
    const SqliteStore& store, std::string_view session_id) {
  return pending_items_of_kind(store, session_id, "approval");
}

StoreResult<std::vector<adapter_protocol::item::Item>> pending_question_items(
    const SqliteStore& store, std::string_view session_id) {
  return pending_items_of_kind(store, session_id, "question");
}

StoreResult<void> repair_ended_activity(const SqliteStore& store, std::string_view session_id) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<void> {
    return history::close_ended_activity(connection, session_id, std::nullopt);
  });
}

}  // namespace orbivel_agent::store
