/*
 * Wraps the SQLite C API in owning C++ types that return failures as StoreResult. A Connection
 * prepares statements and parks idle ones in a cache it shares with the Statements it hands out; a
 * destroyed Statement goes back there, or is finalized if its slot is taken or the cache is
 * closed. Callers bind values, then step; a bind failure is held back until that step. Row reads
 * the statement's current row and refuses a column of the wrong storage class instead of
 * converting it. A Transaction rolls back on destruction unless commit() succeeded.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "support/encoding/utf8.hpp"

namespace orbivel_agent::store::sqlite {
namespace {

// SQLite keeps only the message of the latest call on a connection, so this has to run right after
// the failure, before anything else uses the connection.
StoreError library_error(sqlite3* connection) {
  return to_store_error(sqlite3_errmsg(connection));
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// The view points into memory owned by SQLite and lasts only until the statement is stepped, reset
// or finalized, so callers copy it at once. They also check the storage class first, because
// sqlite3_column_text would turn a number into text.
std::string_view column_bytes(sqlite3_stmt* statement, int column) {
  // Asking for the bytes first makes SQLite fill them in, then their size is known.
  const void* data = sqlite3_column_type(statement, column) == SQLITE_BLOB
                         ? sqlite3_column_blob(statement, column)
                         : static_cast<const void*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty view here.
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

// The idle prepared statements of one connection, by the address of their text (every text is
// a literal, so the set is bounded by the program). Shared with the statements handed out, so
// that one destroyed after its connection finds the cache closed and finalizes itself.
class StatementCache {
 public:
  struct Entry {
    // Null while the statement is handed out, so one sqlite3_stmt never serves two Statements.
    sqlite3_stmt* idle = nullptr;
    bool single = true;  // the text holds one statement (and so execute() may step it)
  };

  // The pointer is compared, not the characters: equal texts at two addresses get two entries.
  std::unordered_map<const char*, Entry> entries;
  bool closed = false;

  // Reaches only the parked statements. Those still handed out see closed in release() and
  // finalize themselves.
  void finalize_all() {
    for (auto& [key, entry] : entries) sqlite3_finalize(std::exchange(entry.idle, nullptr));
    entries.clear();
    closed = true;
  }
};

// --- Row -------------------------------------------------------------------------------------

std::string Row::type_error(int column, std::string_view expected) const {
  // The name can be null when SQLite runs out of memory, hence the "?" below. A NULL in column 3
  // called title reads "invalid column type NULL at index: 3, name: title (expected TEXT)".
  const char* name = sqlite3_column_name(statement_, column);
  return fmt::format("invalid column type {} at index: {}, name: {} (expected {})",
                     storage_class_name(sqlite3_column_type(statement_, column)), column,
                     name ? name : "?", expected);
}

StoreError Row::conversion_error(int column, std::string_view why) const {
  const char* name = sqlite3_column_name(statement_, column);
  return to_store_error(fmt::format("conversion error from type {} at index: {}, name: {}: {}",
                                    storage_class_name(sqlite3_column_type(statement_, column)),
                                    column, name ? name : "?", why));
}

// Does not coerce: a stored integer 5 is an error, not "5". The bytes must also be valid UTF-8,
// which SQLite itself does not enforce for TEXT.
StoreResult<std::string> Row::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
    return fail(type_error(column, "TEXT"));
  }
  std::string_view value = column_bytes(statement_, column);
  if (!support::encoding::is_valid_utf8(value)) {
    return support::unexpected(conversion_error(column, "invalid UTF-8"));
  }
  return std::string(value);
}

// Only NULL gives an empty optional; a value of another storage class is still an error.
StoreResult<std::optional<std::string>> Row::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto value = text(column);
  SUPPORT_RETURN_IF_ERROR(value);
  return std::optional<std::string>(std::move(*value));
}

StoreResult<std::int64_t> Row::i64(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
    return fail(type_error(column, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

// SQLite integers are signed, so a negative value is refused; a plain cast would turn -1 into
// 18446744073709551615.
StoreResult<std::uint64_t> Row::u64(int column) const {
  auto value = i64(column);
  SUPPORT_RETURN_IF_ERROR(value);
  if (*value < 0) {
    return fail(fmt::format("integer {} out of range at index {}", *value, column));
  }
  return static_cast<std::uint64_t>(*value);
}

StoreResult<std::optional<std::int64_t>> Row::optional_i64(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::optional<std::int64_t>();
  }
  auto value = i64(column);
  SUPPORT_RETURN_IF_ERROR(value);
  return std::optional<std::int64_t>(*value);
}

// Any non-zero integer counts as true, so 2 is true; NULL is an error.
StoreResult<bool> Row::boolean(int column) const {
  auto value = i64(column);
  SUPPORT_RETURN_IF_ERROR(value);
  return *value != 0;
}

// Returns the raw bytes with no UTF-8 check, so they may include NULs.
StoreResult<std::string> Row::bytes(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) {
    return fail(type_error(column, "BLOB"));
  }
  return std::string(column_bytes(statement_, column));
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      cache_(std::move(other.cache_)),
      key_(other.key_),
      bind_failure_(std::move(other.bind_failure_)) {}

// Releases the current statement first, because release() still needs the old cache_ and key_ to
// park it. The source is left with a null statement, which makes its own release() do nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
    cache_ = std::move(other.cache_);
    key_ = other.key_;
    bind_failure_ = std::move(other.bind_failure_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Parks the statement for reuse if the cache is open and the slot is free, and finalizes it
// otherwise. Clearing statement_ up front makes a second call harmless.
void Statement::release() {
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (statement == nullptr) return;
  if (cache_ && !cache_->closed) {
    // Reset ends a read the statement still had open, as finalizing it would.
    sqlite3_reset(statement);
    // A reset keeps the bound values, so without this the next user of the text could run with
    // parameters left over from this one.
    sqlite3_clear_bindings(statement);
    StatementCache::Entry& entry = cache_->entries[key_];
    // The slot can be full when the same text was prepared again while the first statement was in
    // use: the first to finish is parked, the second is finalized below.
    if (entry.idle == nullptr) {
      entry.idle = statement;
      statement = nullptr;
    }
  }
  sqlite3_finalize(statement);
  cache_.reset();
}

// Keeps the first failure only, and takes its message now, before the next bind replaces it in
// SQLite.
void Statement::keep_bind_failure(int rc) {
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = library_error(connection_);
}

Statement& Statement::text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the value, so the caller's view need not outlive this call.
  keep_bind_failure(sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::optional_text(int index, const std::optional<std::string>& value) {
  return value ? text(index, *value) : null(index);
}

Statement& Statement::blob(int index, std::string_view bytes) {
  // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
  static const char empty = 0;
  keep_bind_failure(sqlite3_bind_blob64(statement_, index, bytes.empty() ? &empty : bytes.data(),
                                        bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::integer(int index, std::int64_t value) {
  keep_bind_failure(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

// Values above the signed 64-bit maximum are clamped, not wrapped to negatives that u64() would
// refuse: 9223372036854775808 is stored as 9223372036854775807.
Statement& Statement::unsigned_integer(int index, std::uint64_t value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return integer(index, static_cast<std::int64_t>(value > largest ? largest : value));
}

Statement& Statement::null(int index) {
  keep_bind_failure(sqlite3_bind_null(statement_, index));
  return *this;
}

// True means a row is ready to read, false that the statement has finished. A kept bind failure
// stops it from running at all, since SQLite would treat the unbound parameter as NULL.
StoreResult<bool> Statement::step() {
  if (bind_failure_) return support::unexpected(*bind_failure_);
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return support::unexpected(library_error(connection_));
}

// For statements that yield no rows: a single step then runs them to completion.
StoreResult<void> Statement::run() {
  auto stepped = step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  if (*stepped) return fail("statement returned rows where none were expected");
  return {};
}

// The Row reads from this statement, so use it before the statement is stepped again or destroyed.
// Further rows are not looked for.
StoreResult<Row> Statement::single() {
  auto stepped = step();
  SUPPORT_RETURN_IF_ERROR(stepped);
  if (!*stepped) return fail("query returned no rows");
  return row();
}

// --- Connection ------------------------------------------------------------------------------

StoreResult<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  sqlite3* handle = nullptr;
  // With NOMUTEX SQLite does no locking of its own around the connection, so callers must keep it
  // to one thread at a time. URI lets the path be a file: URI as well as a plain name.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // Takes ownership before rc is checked, because a failed open usually still leaves a handle that
  // must be closed; the early returns below close it through the destructor.
  Connection connection(handle);
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // code alone.
    if (handle == nullptr) return fail(sqlite3_errstr(rc));
    return support::unexpected(library_error(handle));
  }
  sqlite3_extended_result_codes(handle, 1);
  if (sqlite3_busy_timeout(handle, options.busy_timeout_ms) != SQLITE_OK) {
    return support::unexpected(library_error(handle));
  }
  // A commit in the rollback journal is final once the journal's unlink is durable; until the
  // directory is synced a power cut can bring the journal back, and the next open rolls an
  // acknowledged commit back. EXTRA syncs the directory after that unlink.
  if (sqlite3_exec(handle, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return support::unexpected(library_error(handle));
  }
  return connection;
}

Connection::Connection(sqlite3* connection)
    : connection_(connection), cache_(std::make_shared<StatementCache>()) {}

// Leaves the source with neither handle nor cache, so its close() has nothing to do:
// sqlite3_close_v2 accepts null.
Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::exchange(other.connection_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Cached statements are finalized first, or closing would leave the connection open until
  // they were.
  if (cache_) cache_->finalize_all();
  // The v2 call tolerates statements still handed out: SQLite frees the connection once the last
  // of them is finalized.
  sqlite3_close_v2(std::exchange(connection_, nullptr));
}

// Reuses the parked statement for this text or compiles a new one. After a failed compile the
// entry stays with an empty slot, so the next call compiles again.
StoreResult<Statement> Connection::prepare(Sql sql) {
  const char* key = sql.text().data();
  StatementCache::Entry& entry = cache_->entries[key];
  if (sqlite3_stmt* idle = std::exchange(entry.idle, nullptr)) {
    return Statement(connection_, idle, cache_, key);
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(connection_, sql.text().data(),
                                    static_cast<int>(sql.text().size()), &statement, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return support::unexpected(library_error(connection_));
  }
  const std::string_view rest(
      tail, static_cast<std::size_t>(sql.text().data() + sql.text().size() - tail));
  // The tail starts after the first statement. "BEGIN IMMEDIATE" leaves nothing, so it is single;
  // "A; B" leaves " B" and is not. A trailing SQL comment also counts as more text.
  entry.single = rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
  return Statement(connection_, statement, cache_, key);
}

StoreResult<void> Connection::execute(Sql sql) {
  auto found = cache_->entries.find(sql.text().data());
  // An unknown text is prepared to learn whether it is single. If it is not, that statement is
  // released without being stepped and the whole text goes to sqlite3_exec; later calls find
  // single false and go there directly.
  if (found == cache_->entries.end() || found->second.single) {
    auto statement = prepare(sql);
    SUPPORT_RETURN_IF_ERROR(statement);
    if (cache_->entries[sql.text().data()].single) {
      // An empty text prepares to no statement at all.
      if (statement->statement_ == nullptr) return {};
      for (;;) {
        auto stepped = statement->step();
        SUPPORT_RETURN_IF_ERROR(stepped);
        if (!*stepped) return {};
      }
    }
  }
  // Sql text comes from a literal, so it ends with the NUL that sqlite3_exec needs.
  const std::string text(sql.text());
  if (sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return support::unexpected(library_error(connection_));
  }
  return {};
}

// SQLite turns autocommit off for the length of an explicit transaction.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(connection_) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(connection_);
}

// Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail, hence the
// check. The result is dropped because ~Transaction could not report it.
void Connection::abandon_transaction() {
  if (in_transaction()) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// --- Transaction -----------------------------------------------------------------------------

StoreResult<Transaction> Transaction::begin(Connection& connection, Begin kind) {
  // Immediate takes the write lock now, so contention shows up at the start; deferred takes no
  // lock until the first statement that needs one.
  auto begun = kind == Begin::immediate ? connection.execute("BEGIN IMMEDIATE")
                                        : connection.execute("BEGIN DEFERRED");
  SUPPORT_RETURN_IF_ERROR(begun);
  // The transaction keeps a pointer to the connection, which must therefore stay in place and
  // outlive it.
  return Transaction(connection);
}

// Marks the source done, so that only the new object can roll back.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (!done_) connection_->abandon_transaction();
}

StoreResult<void> Transaction::commit() {
  auto committed = connection_->execute("COMMIT");
  // done_ stays false on failure, so the destructor still rolls back whatever is open.
  if (!committed) return committed;
  done_ = true;
  return {};
}

}  // namespace orbivel_agent::store::sqlite
