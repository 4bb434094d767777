// The history reads of the EventStore interface: pages of a session's items at a snapshot, the
// history form of an event, and chunks of one item version's full text.
#include <utility>
#include <vector>

#include "agent_protocol_core/history/detail.hpp"
#include "agent_protocol_core/history/page.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "store/connected.hpp"
#include "store/sqlite_store.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::store {
namespace {

namespace core = agent_protocol_core::history;
using support::json::Value;

constexpr std::string_view kInvalidCursor = "invalid history cursor";

// Reads a stored item version as JSON, with nesting limited to kItemPayloadDepth. A parse failure
// is reported as a conversion error of that column, so it names the place in the row where the bad
// value was found.
StoreResult<Value> parse_version(const sqlite::Row& row, int column) {
  auto payload = row.bytes(column);
  SUPPORT_RETURN_IF_ERROR(payload);
  support::json::ParseOptions options;
  options.max_depth = core::kItemPayloadDepth;
  auto parsed = support::json::parse(*payload, options);
  if (!parsed) return support::unexpected(row.conversion_error(column, parsed.error().message()));
  return std::move(*parsed);
}

// A page row (first_seq, seq, payload) as its history item; a payload that does not parse
// fails the whole page.
StoreResult<std::vector<core::HistoryItem>> read_previews(sqlite::Statement& statement) {
  std::vector<core::HistoryItem> out;
  for (;;) {
    auto stepped = statement.step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    const sqlite::Row row = statement.row();
    auto item = parse_version(row, 2);
    SUPPORT_RETURN_IF_ERROR(item);
    auto first_seq = row.u64(0);
    SUPPORT_RETURN_IF_ERROR(first_seq);
    auto seq = row.u64(1);
    SUPPORT_RETURN_IF_ERROR(seq);
    out.push_back(core::preview(*first_seq, *seq, std::move(*item)));
  }
}

// Works on a given connection so that history_page can call it while it already holds the lock. A
// session without events gives 0.
StoreResult<std::uint64_t> latest_seq(sqlite::Connection& connection, std::string_view session_id) {
  auto statement =
      connection.prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->u64(0);
}

}  // namespace

// Without a cursor the page is taken at the latest seq and also carries the control items. With a
// cursor it stays at the snapshot of the first page, so that events arriving between two requests
// do not change what the reader pages through. For example, a cursor with before_seq 40 and
// snapshot_seq 90 selects items that began before 40, in the version they had at 90, even if the
// log has reached 120.
StoreResult<core::HistoryPage> SqliteStore::history_page(const core::HistoryRequest& request) {
  // One holding of the lock: the latest seq, the control rows and the item rows belong to one
  // snapshot.
  auto locked = lock();
  sqlite::Connection& connection = locked.connection();
  auto latest = latest_seq(connection, request.session_id);
  SUPPORT_RETURN_IF_ERROR(latest);

  std::uint64_t snapshot = *latest;
  std::uint64_t before = core::kFirstPageBound;
  std::size_t turn_limit = core::kFirstPageTurnLimit;
  std::vector<core::HistoryItem> control;
  if (const auto& cursor = request.before) {
    // Refuses a cursor of another session, a before_seq of 0, and a snapshot the log has not
    // reached: with latest 120, a snapshot_seq of 121 fails.
    if (cursor->session_id != request.session_id || cursor->before_seq < 1 ||
        cursor->snapshot_seq > *latest) {
      return fail(kInvalidCursor);
    }
    snapshot = cursor->snapshot_seq;
    before = cursor->before_seq;
    turn_limit = core::kCursorPageTurnLimit;
  } else {
    // Collects running turns and pending approvals or questions however far back they began, since
    // the page below might not reach them. INDEXED BY makes the prepare fail if the index cannot
    // be used, where SQLite would otherwise silently pick a slower plan. The final ORDER BY sorts
    // both halves of the union together.
    auto statement = connection.prepare(
        // Index lookups of the few control items, never a walk over all of the session's.
        "SELECT first_seq, last_seq, payload FROM transcript_items "
        "INDEXED BY transcript_item_control "
        "WHERE session_id = ?1 AND kind = 'turn' AND status = 'running' "
        "UNION ALL SELECT first_seq, last_seq, payload FROM transcript_items "
        "INDEXED BY transcript_item_control "
        "WHERE session_id = ?1 AND kind IN ('approval', 'question') AND status = 'pending' "
        "ORDER BY first_seq");
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, request.session_id);
    auto rows = read_previews(*statement);
    SUPPORT_RETURN_IF_ERROR(rows);
    control = std::move(*rows);
  }

  // first_seq fixes an item's place in the history, while the subquery picks its content as the
  // newest version at or before the snapshot. An item with versions 10, 35 and 95 appears at
  // snapshot 90 with version 35. An item whose versions all lie after the snapshot finds no match
  // in the join and drops out. Rows come newest first, so the LIMIT keeps those nearest to the
  // bound.
  auto statement = connection.prepare(
      "SELECT i.first_seq, v.seq, v.payload FROM transcript_items AS i "
      "JOIN transcript_versions AS v ON v.session_id = i.session_id AND v.item_id = i.item_id "
      "AND v.seq = (SELECT MAX(w.seq) FROM transcript_versions AS w "
      "  WHERE w.session_id = i.session_id AND w.item_id = i.item_id AND w.seq <= ?3) "
      "WHERE i.session_id = ?1 AND i.first_seq < ?2 ORDER BY i.first_seq DESC LIMIT ?4");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, request.session_id)
      .unsigned_integer(2, before)
      .unsigned_integer(3, snapshot)
      .unsigned_integer(4, core::kCandidateRows);
  auto rows = read_previews(*statement);
  SUPPORT_RETURN_IF_ERROR(rows);

  // The SQL limit only bounds the candidates; the turn limit chosen above is passed on here, as it
  // counts turns and not rows.
  auto page = core::page_from_rows(request.session_id, snapshot, before, std::move(*rows),
                                   std::move(control), turn_limit);
  if (!page) return fail(page.error());
  return std::move(*page);
}

// Only the payload of the event is replaced; its seq, kind and ids stay. Events that are not items
// need no database lookup. For an item event the incoming payload serves only to find the item id,
// and the content shown comes from the version stored under the event's seq.
StoreResult<Event> SqliteStore::history_event(Event event) {
  if (event.kind != core::kItemEventKind) return core::preview_event(std::move(event));
  support::json::ParseOptions options;
  options.max_depth = core::kItemPayloadDepth;
  const auto payload = support::json::parse(event.payload, options);
  if (!payload) return support::unexpected(to_store_error(payload.error()));
  const Value* id_member = payload->find("id");
  const std::string* id = id_member ? id_member->if_string() : nullptr;

  // The lock is taken only after the payload has been parsed, so other users of the store do not
  // wait for that work.
  auto locked = lock();
  // The version must match the event's seq exactly, unlike in history_page, where an older version
  // can stand in for the snapshot.
  auto statement = locked.connection().prepare(
      "SELECT i.first_seq, v.payload FROM transcript_items AS i "
      "JOIN transcript_versions AS v ON v.session_id = i.session_id AND v.item_id = i.item_id "
      "WHERE i.session_id = ?1 AND i.item_id = ?2 AND v.seq = ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, event.session_id)
      .text(2, id ? std::string_view(*id) : std::string_view())
      .unsigned_integer(3, event.seq);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  auto first_seq = row->u64(0);
  SUPPORT_RETURN_IF_ERROR(first_seq);
  auto version = parse_version(*row, 1);
  SUPPORT_RETURN_IF_ERROR(version);

  core::HistoryItem shown = core::preview(*first_seq, event.seq, std::move(*version));
  // Only a JSON object can take the two extra members; other values are written as they are. An
  // event with seq 35 for an item that began at 10 gets historyFirstSeq 10, which tells the reader
  // which entry it updates.
  if (Value* item = &shown.item; item->is_object()) {
    (*item)["historyFirstSeq"] = Value(*first_seq);
    (*item)[core::kDetailAvailableMember] = Value(shown.detail_available);
  }
  event.payload = support::json::to_text(shown.item);
  return event;
}

// Finds the newest version at or before the requested snapshot and cuts the requested chunk from
// its full text. That text is cached, so reading a long item chunk by chunk need not parse its
// payload each time.
StoreResult<core::DetailChunk> SqliteStore::history_detail(const core::DetailRequest& request) {
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT seq, payload FROM transcript_versions WHERE session_id = ?1 AND item_id = ?2 "
      "AND seq <= ?3 ORDER BY seq DESC LIMIT 1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, request.session_id)
      .text(2, request.item_id)
      .unsigned_integer(3, request.snapshot_seq);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  auto seq = row->u64(0);
  SUPPORT_RETURN_IF_ERROR(seq);

  core::DetailTextCache& cache = connected_->detail_texts;
  // The key holds the seq of the version found, not the snapshot asked for. With versions 35 and
  // 95, requests at snapshots 90 and 94 both use the text cached for 35.
  core::DetailTextCache::Key key{request.session_id, request.item_id, *seq};
  // The shared pointer keeps the text alive for this call even if the cache drops its entry.
  std::shared_ptr<const std::string> text = cache.find(key);
  if (!text) {
    auto version = parse_version(*row, 1);
    SUPPORT_RETURN_IF_ERROR(version);
    text = cache.insert(std::move(key), core::detail_text(*version));
  }
  auto chunk = core::detail_chunk_from_text(request, *text);
  if (!chunk) return fail(chunk.error());
  return std::move(*chunk);
}

}  // namespace orbivel_agent::store
