// A thin layer over the SQLite C API for the session store and the store modules beside it.
//
// SQL text is fixed: statements are `Sql` values, which can only be made from string literals,
// so nothing read at run time can become part of a statement; every value is bound by
// position (?1, ?2, ...). Every failure is a StoreError holding the library's own message.
//
// A connection is used by one thread at a time (the store's lock sees to that); nothing here
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orbivel_agent::store::sqlite {

// Statement text known when the program is compiled.
class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The strict column readers every row reader of the store is built from. Each accepts only the
// storage classes named; anything else fails the read with a message naming the column.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  StoreResult<std::string> text(int column) const;                          // TEXT, valid UTF-8
  StoreResult<std::optional<std::string>> optional_text(int column) const;  // or NULL
  StoreResult<std::uint64_t> u64(int column) const;                         // INTEGER >= 0
  StoreResult<std::int64_t> i64(int column) const;                          // INTEGER
  StoreResult<std::optional<std::int64_t>> optional_i64(int column) const;  // or NULL
  StoreResult<bool> boolean(int column) const;       // INTEGER: 0 false, anything else true
  StoreResult<std::string> bytes(int column) const;  // BLOB only

  // A failure of column `column` found by a reader of its own (a payload that does not parse).
  StoreError conversion_error(int column, std::string_view why) const;

 private:
  std::string type_error(int column, std::string_view expected) const;

  sqlite3_stmt* statement_;
};

class StatementCache;

// A prepared statement. One made by Connection::prepare comes from the connection's cache and
// goes back to it, reset and unbound, when it is destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding keeps the first failure; step() and run() report it.
  Statement& text(int index, std::string_view value);
  Statement& optional_text(int index, const std::optional<std::string>& value);
  Statement& blob(int index, std::string_view bytes);
  Statement& integer(int index, std::int64_t value);
  // An unsigned value above the signed range is bound as the largest signed value: every
  // comparison with a stored (signed) column then answers as it would with the true value.
  Statement& unsigned_integer(int index, std::uint64_t value);
  Statement& null(int index);

  // True with a row ready to read, false when the statement is done.
  StoreResult<bool> step();
  // Steps once and expects no row: for statements that only write.
  StoreResult<void> run();
  // Steps once; a missing row fails with "query returned no rows".
  StoreResult<Row> single();
  Row row() const { return Row(statement_); }

 private:
  friend class Connection;
  Statement(sqlite3* connection, sqlite3_stmt* statement, std::shared_ptr<StatementCache> cache,
            const char* key)
      : connection_(connection), statement_(statement), cache_(std::move(cache)), key_(key) {}
  void keep_bind_failure(int rc);
  void release();

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // where the statement goes back to
  const char* key_ = nullptr;
  std::optional<StoreError> bind_failure_;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
};

class Connection {
 public:
  // Read-write, created when missing, URI names allowed, without SQLite's own serialisation,
  // with extended result codes, in the rollback journal with the directory synced after each
  // commit; ":memory:" is a private in-memory database.
  static StoreResult<Connection> open(const std::string& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closing undoes an open transaction

  // Prepared once per connection: the statement is kept, keyed by its text, and handed out
  // again (a second one is prepared while the first is in use).
  StoreResult<Statement> prepare(Sql sql);
  // A batch of fixed statements, none of which returns rows that matter; a single statement
  // is run from the cache.
  StoreResult<void> execute(Sql sql);

  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rolls back an open transaction, ignoring a failure of the rollback itself.
  void abandon_transaction();

  sqlite3* handle() const { return connection_; }

 private:
  explicit Connection(sqlite3* connection);
  void close();

  sqlite3* connection_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

enum class Begin { deferred, immediate };

// The transaction of one store operation: rolled back when it goes out of scope uncommitted, so
// that neither an error returned early nor an exception leaves the connection inside it.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& connection, Begin kind = Begin::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction to the destructor, which rolls it back.
  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool done_ = false;
};

}  // namespace orbivel_agent::store::sqlite
