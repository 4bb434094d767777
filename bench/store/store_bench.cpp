// The session store on a database file, each beside a bare SQLite loop doing the same inserts
// or the same page query in the same run.
//
// BM_StoreAppend* is one append per iteration, each its own transaction with the default
// rollback journal and synchronous setting (so each commit waits for the disk): an "app.event"
// (event row only) and a "harness.item" (event row, transcript projection, attention). The
// baseline BM_BareInsert runs BEGIN, the same event INSERT from a prepared statement and
// COMMIT on a file with the same events table. BM_BareItemRows writes, from prepared
// statements, the rows an item append writes (the event, the item version, the item) into a
// file made by the store's own schema, so with the same tables and indexes.
//
// BM_HistoryPage* reads the first page and a page behind a cursor of a session with 10,000
// items; BM_BarePageQuery steps the same 201 candidate rows without previewing them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/events.hpp"
#include "store/schema.hpp"
#include "store/sqlite_store.hpp"

namespace {

namespace fs = std::filesystem;
using orbivel_agent::store::SqliteStore;

// Template payload for the session items and the bare rows. Callers swap the digits "0001" for a
// number of their own through find, which takes the first match, so those digits must not turn up
// earlier, for instance in the text. Its namespace lifetime also lets BM_BareInsert bind it
// without a copy.
const std::string kItem =
    R"({"body":{"role":"assistant","text":"The build finished; 3 tests were added and all pass."},)"
    R"("id":"message-0001","kind":"message","status":"completed"})";

// mkdtemp overwrites the six X's in place, which is why the pattern is a mutable string and is
// returned after the call: by then it holds the name of the directory that was created.
fs::path fresh_directory() {
  std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

SqliteStore open_store(const fs::path& dir) {
  auto store = orbivel_agent::store::schema::open_with_attachment_root(
      (dir / "agent.sqlite").string(), dir / "attachments");
  if (!store) std::abort();
  return std::move(*store);
}

// Shared body of both store benchmarks: the payloads are the same and only `kind` differs, so the
// gap between their times is the extra work the store does for that kind.
void append(benchmark::State& state, const char* kind) {
  const fs::path dir = fresh_directory();
  {
    // The inner scope closes the store before remove_all deletes its files.
    SqliteStore store = open_store(dir);
    int n = 0;
    for (auto _ : state) {
      std::string payload = kItem;
      // Runs from 1000 to 9999 and wraps, so the number keeps four digits and the payload its
      // length. With n = 0 the id is message-1000, with n = 8999 message-9999, and n = 9000 gives
      // message-1000 again, a further version of an id already written.
      payload.replace(payload.find("0001"), 4, std::to_string(1000 + n++ % 9000));
      auto event = store.append("session-1", kind, std::move(payload), std::nullopt);
      if (!event) state.SkipWithError(event.error().message.c_str());
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}

void BM_StoreAppendAppEvent(benchmark::State& state) {
  append(state, "app.event");
}
// Real time decides the iteration count and the reported figure, because a commit that waits for
// the disk uses hardly any processor time.
BENCHMARK(BM_StoreAppendAppEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreAppendItem(benchmark::State& state) {
  append(state, "harness.item");
}
BENCHMARK(BM_StoreAppendItem)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareInsert(benchmark::State& state) {
  const fs::path dir = fresh_directory();
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, which holds only while one thread
  // at a time uses it, as here.
  sqlite3_open_v2((dir / "bare.sqlite").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE events (session_id TEXT NOT NULL, seq INTEGER NOT NULL,"
               " event_id TEXT NOT NULL, kind TEXT NOT NULL, command_id TEXT,"
               " payload BLOB NOT NULL, PRIMARY KEY (session_id, seq))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2, ?3, 'app.event', NULL, ?4)", -1,
                     &insert, nullptr);
  // Starts again at 1 on each call. The library may call the function several times with growing
  // iteration counts, and the fresh directory keeps (session_id, seq) unique each time.
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    const std::string id = "session-1:" + std::to_string(seq);
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, "session-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, seq);
    sqlite3_bind_text(insert, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, kItem.data(), static_cast<int>(kItem.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before it can be bound again; without this
    // the next iteration's binds would be refused.
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  // Finalize comes before close, since sqlite3_close refuses a connection that still has prepared
  // statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareItemRows(benchmark::State& state) {
  const fs::path dir = fresh_directory();
  { SqliteStore schema_only = open_store(dir); }
  sqlite3* db = nullptr;
  // No CREATE flag: the file and its tables already exist from the store opened and closed just
  // above.
  sqlite3_open_v2((dir / "agent.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* version = nullptr;
  sqlite3_stmt* item = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (session_id, seq, event_id, kind, command_id, payload) "
                     "VALUES (?1, ?2, ?3, 'harness.item', NULL, ?4)",
                     -1, &event, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcript_versions (session_id, item_id, seq, payload) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     -1, &version, nullptr);
  // ?3 fills both first_seq and last_seq for a new item. On a repeated id only last_seq and the
  // payload change: message-1000 is inserted at seq 1 with 1 and 1, and at seq 9001 becomes 1 and
  // 9001.
  sqlite3_prepare_v2(
      db,
      "INSERT INTO transcript_items (session_id, item_id, first_seq, last_seq, "
      "kind, status, payload) VALUES (?1, ?2, ?3, ?3, 'message', 'completed', ?4) "
      "ON CONFLICT (session_id, item_id) DO UPDATE SET last_seq = excluded.last_seq, "
      "payload = excluded.payload",
      -1, &item, nullptr);
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    std::string payload = kItem;
    // The same number sequence as in append(): seq 1 gives 1000, seq 9000 gives 9999, seq 9001
    // gives 1000 again.
    const std::string number = std::to_string(1000 + (seq - 1) % 9000);
    payload.replace(payload.find("0001"), 4, number);
    const std::string item_id = "message-" + number;
    const std::string id = "session-1:" + std::to_string(seq);
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_text(event, 1, "session-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(event, 2, seq);
    sqlite3_bind_text(event, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC makes SQLite keep the pointer, so payload and item_id must stay alive and
    // unchanged until all three statements have been stepped. They last to the end of the
    // iteration, and the next one binds anew before it steps.
    sqlite3_bind_blob(event, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_text(version, 1, "session-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(version, 2, item_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(version, 3, seq);
    sqlite3_bind_blob(version, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_text(item, 1, "session-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(item, 2, item_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(item, 3, seq);
    sqlite3_bind_blob(item, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    for (sqlite3_stmt* statement : {event, version, item}) {
      if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(statement);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  for (sqlite3_stmt* statement : {event, version, item}) sqlite3_finalize(statement);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareItemRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session of 10,000 items (turns of four items each), written in one transaction.
class TenThousandItems {
 public:
  // The store is locked for the whole fill, and the rows go straight to its connection. A single
  // transaction spares 10,000 separate commits; any failure aborts, so no benchmark reads a partly
  // filled session.
  TenThousandItems() : dir_(fresh_directory()), store_(open_store(dir_)) {
    auto locked = store_.lock();
    auto& connection = locked.connection();
    if (!connection.execute("BEGIN").has_value()) std::abort();
    for (int i = 0; i < 10000; ++i) {
      const int turn = i / 4;
      std::string payload;
      // Each turn is a running record, two messages and a completed record. For i = 4 to 7 that is
      // turn-1 running, message-5, message-6 and turn-1 completed, so the two turn records share
      // an id while each message has its own.
      switch (i % 4) {
        case 0:
          payload =
              R"({"id":"turn-)" + std::to_string(turn) + R"(","kind":"turn","status":"running"})";
          break;
        case 1:
        case 2:
          payload = kItem;
          payload.replace(payload.find("0001"), 4, std::to_string(i));
          break;
        default:
          payload =
              R"({"id":"turn-)" + std::to_string(turn) + R"(","kind":"turn","status":"completed"})";
      }
      auto event = orbivel_agent::store::events::insert_next(connection, "session-1",
                                                             "harness.item", payload, {});
      if (!event) std::abort();
      if (!orbivel_agent::store::events::record_event_attention(connection, *event, 1)) {
        std::abort();
      }
    }
    if (!connection.execute("COMMIT").has_value()) std::abort();
  }
  ~TenThousandItems() { fs::remove_all(dir_); }
  SqliteStore& store() { return store_; }
  const fs::path& dir() const { return dir_; }

 private:
  // Declared before store_ because members are built in this order and store_ opens its database
  // inside dir_.
  fs::path dir_;
  SqliteStore store_;
};

// Built on the first call and shared by the page benchmarks, which only read it. Each calls this
// ahead of its timed loop, so the fill is not measured.
TenThousandItems& session() {
  static TenThousandItems items;
  return items;
}

void BM_HistoryPageFirst(benchmark::State& state) {
  SqliteStore& store = session().store();
  for (auto _ : state) {
    auto page = store.history_page({"session-1", std::nullopt});
    if (!page) state.SkipWithError(page.error().message.c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPageFirst)->Unit(benchmark::kMicrosecond);

void BM_HistoryPageCursor(benchmark::State& state) {
  SqliteStore& store = session().store();
  // Read once before the loop, so the timing covers the page alone.
  const std::uint64_t latest = store.latest_cursor("session-1").value();
  for (auto _ : state) {
    auto page = store.history_page(
        {"session-1", agent_protocol_core::history::HistoryCursor{"session-1", latest, 5000}});
    if (!page) state.SkipWithError(page.error().message.c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPageCursor)->Unit(benchmark::kMicrosecond);

void BM_BarePageQuery(benchmark::State& state) {
  session();  // the same file, read through a connection of its own
  sqlite3* db = nullptr;
  sqlite3_open_v2((session().dir() / "agent.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* query = nullptr;
  // The subquery picks each item's newest version no later than ?3, so a turn with a running and a
  // completed version yields one row, the completed one. Rows come newest first by first_seq.
  sqlite3_prepare_v2(db,
                     "SELECT i.first_seq, v.seq, v.payload FROM transcript_items AS i "
                     "JOIN transcript_versions AS v ON v.session_id = i.session_id "
                     "AND v.item_id = i.item_id AND v.seq = (SELECT MAX(w.seq) FROM "
                     "transcript_versions AS w WHERE w.session_id = i.session_id AND "
                     "w.item_id = i.item_id AND w.seq <= ?3) WHERE i.session_id = ?1 AND "
                     "i.first_seq < ?2 ORDER BY i.first_seq DESC LIMIT 201",
                     -1, &query, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(query, 1, "session-1", -1, SQLITE_STATIC);
    // The largest 64-bit value in both bounds excludes nothing, which makes this the first page at
    // the latest state.
    sqlite3_bind_int64(query, 2, INT64_MAX);
    sqlite3_bind_int64(query, 3, INT64_MAX);
    // Summing the payload sizes gives the loop a result that depends on each row.
    std::size_t bytes = 0;
    while (sqlite3_step(query) == SQLITE_ROW) bytes += sqlite3_column_bytes(query, 2);
    sqlite3_reset(query);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}
BENCHMARK(BM_BarePageQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
