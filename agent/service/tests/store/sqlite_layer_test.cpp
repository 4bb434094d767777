// The SQLite layer: strict column readers, and transactions that never outlive their operation.
#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "store/sqlite.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

using sqlite::Connection;
using sqlite::Row;

// Each call opens a new, empty database, so the reader tests share no state.
Connection memory() {
  auto connection = Connection::open(":memory:");
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// Reads the single column of `sql` with `read` and reports "ok <value>" or "error".
template <typename Read>
std::string read_one(Connection& connection, sqlite::Sql sql, Read read) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  auto row = statement->single();
  EXPECT_TRUE(row.has_value());
  auto value = read(*row);
  // The message is dropped on purpose; the accept and refuse cases need just the verdict, and the
  // wording has a test of its own.
  if (!value) return "error";
  using T = std::decay_t<decltype(*value)>;
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // An empty string gives "ok " and NULL gives "ok none", so the two cannot be confused.
    return *value ? "ok " + **value : "ok none";
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return *value ? "ok " + std::to_string(**value) : "ok none";
  } else {
    // Reached for the integer and boolean readers; std::to_string turns true into "1" and false
    // into "0".
    return "ok " + std::to_string(*value);
  }
}

// SQLite's own column functions convert between types without complaint. These readers must not: a
// value of another storage class is an error, and NULL is accepted by the optional readers alone.
TEST(ColumnReaders, AcceptOnlyTheirStorageClasses) {
  Connection c = memory();
  auto text = [](const Row& r) { return r.text(0); };
  auto optional_text = [](const Row& r) { return r.optional_text(0); };
  auto u64 = [](const Row& r) { return r.u64(0); };
  auto i64 = [](const Row& r) { return r.i64(0); };
  auto optional_i64 = [](const Row& r) { return r.optional_i64(0); };
  auto boolean = [](const Row& r) { return r.boolean(0); };
  auto bytes = [](const Row& r) { return r.bytes(0); };

  EXPECT_EQ(read_one(c, "SELECT 'abc'", text), "ok abc");
  EXPECT_EQ(read_one(c, "SELECT NULL", text), "error");
  EXPECT_EQ(read_one(c, "SELECT 1", text), "error");
  EXPECT_EQ(read_one(c, "SELECT X'6869'", text), "error");              // a blob is not text
  EXPECT_EQ(read_one(c, "SELECT CAST(X'80' AS TEXT)", text), "error");  // invalid UTF-8
  EXPECT_EQ(read_one(c, "SELECT NULL", optional_text), "ok none");
  EXPECT_EQ(read_one(c, "SELECT ''", optional_text), "ok ");
  EXPECT_EQ(read_one(c, "SELECT 2", optional_text), "error");

  // The largest value a SQLite integer can hold, and so the upper end of what u64 can ever return.
  EXPECT_EQ(read_one(c, "SELECT 9223372036854775807", u64), "ok 9223372036854775807");
  // A plain cast would turn -1 into a huge unsigned number; the reader refuses it.
  EXPECT_EQ(read_one(c, "SELECT -1", u64), "error");
  EXPECT_EQ(read_one(c, "SELECT '5'", u64), "error");
  EXPECT_EQ(read_one(c, "SELECT NULL", u64), "error");
  EXPECT_EQ(read_one(c, "SELECT -7", i64), "ok -7");
  // A real number is refused, not cut down to 1.
  EXPECT_EQ(read_one(c, "SELECT 1.5", i64), "error");
  EXPECT_EQ(read_one(c, "SELECT NULL", optional_i64), "ok none");
  EXPECT_EQ(read_one(c, "SELECT 'a'", optional_i64), "error");

  EXPECT_EQ(read_one(c, "SELECT 0", boolean), "ok 0");
  // Any integer is read as in C, so 2 counts as true and is reported as 1.
  EXPECT_EQ(read_one(c, "SELECT 2", boolean), "ok 1");
  EXPECT_EQ(read_one(c, "SELECT NULL", boolean), "error");

  EXPECT_EQ(read_one(c, "SELECT X'6869'", bytes), "ok hi");
  EXPECT_EQ(read_one(c, "SELECT 'hi'", bytes), "error");  // a payload stored as text
  EXPECT_EQ(read_one(c, "SELECT NULL", bytes), "error");
  EXPECT_EQ(read_one(c, "SELECT 3", bytes), "error");
}

// The expected texts are exact, since other tests and callers see them unchanged. Each comes from
// a different stage: reading a column, fetching the row, preparing the statement.
TEST(ColumnReaders, FailuresCarryTheLibraryStyleMessage) {
  Connection c = memory();
  // The alias supplies the column name that the message has to quote.
  auto statement = c.prepare("SELECT 'x' AS payload");
  auto row = statement->single();
  auto bytes = row->bytes(0);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message,
            "invalid column type TEXT at index: 0, name: payload (expected BLOB)");

  auto missing = c.prepare("SELECT 1 WHERE 0")->single();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "query returned no rows");

  // SQLite looks tables up while it compiles the statement, so this fails before any step.
  auto bad = c.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such table: nowhere");
}

// Binders return the statement so that calls can be chained, which leaves them no way to report an
// error. The failure is remembered and step() returns it instead of running with an unbound
// parameter.
TEST(ColumnReaders, ABindFailureIsReportedByTheStep) {
  Connection c = memory();
  auto statement = c.prepare("SELECT ?1");
  // The statement has a single parameter, so index 2 does not exist.
  statement->text(2, "out of range");
  auto stepped = statement->step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message, "column index out of range");
}

// SQLite binds NULL when it is given a null data pointer, which an empty value can easily have.
// typeof would then say "null", and the strict bytes reader would refuse the stored payload.
TEST(ColumnReaders, AnEmptyBlobStaysABlob) {
  Connection c = memory();
  auto statement = c.prepare("SELECT typeof(?1)");
  statement->blob(1, "");
  EXPECT_EQ(statement->single()->text(0).value(), "blob");
}

// The one session row gives every test something to delete and, after a rollback, something to
// find again.
class TransactionTest : public StoreTest {
 protected:
  TransactionTest() { create_session("s1"); }
};

TEST_F(TransactionTest, AnEarlyReturnRollsBack) {
  {
    // Declared before the transaction and so destroyed after it: the rollback runs while the lock
    // is still held. Swapping the two would let another thread in before the rollback.
    auto locked = store->lock();
    auto transaction = sqlite::Transaction::begin(locked.connection());
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(locked.connection().execute("DELETE FROM session_meta").has_value());
    EXPECT_TRUE(locked.connection().in_transaction());
  }  // no commit
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_meta"), 1);
  // The connection is usable again. SQLite does not nest BEGIN, so an append after a leaked
  // transaction would depend on somebody ending it first.
  EXPECT_TRUE(store->append("s1", "app.event", "{}", std::nullopt).has_value());
}

// Unwinding the stack runs the same destructors as an early return, so the delete is undone before
// the handler is reached.
TEST_F(TransactionTest, AnExceptionInsideATransactionLeavesItRolledBack) {
  try {
    auto locked = store->lock();
    auto transaction = sqlite::Transaction::begin(locked.connection());
    ASSERT_TRUE(locked.connection().execute("DELETE FROM session_meta").has_value());
    throw std::runtime_error("mid-transaction fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_meta"), 1);
  auto event = store->append("s1", "app.event", "{}", std::nullopt);
  ASSERT_TRUE(event.has_value()) << event.error().message;
  // The append after the fault gets seq 1, the first of the session.
  EXPECT_EQ(store->latest_cursor("s1").value(), 1u);
  EXPECT_FALSE(store->lock().connection().in_transaction());
}

// The destructor cannot help here, because no Transaction object exists. The next operation to
// take the lock has to notice the open transaction, roll it back and log a warning, or its own
// work would become part of the abandoned one.
TEST_F(TransactionTest, ATransactionLeftOpenIsRolledBackByTheNextHolder) {
  {
    auto locked = store->lock();
    // A holder that began by hand and never finished.
    ASSERT_TRUE(locked.connection().execute("BEGIN; DELETE FROM session_meta;").has_value());
  }
  ::testing::internal::CaptureStderr();
  auto event = store->append("s1", "app.event", "{}", std::nullopt);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(event.has_value()) << event.error().message;
  EXPECT_EQ(warning, "WARN store connection was left inside a transaction; rolling it back\n");
  // The abandoned delete is undone, while the append that followed is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_meta"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_FALSE(store->lock().connection().in_transaction());
}

TEST_F(TransactionTest, ACommitEndsTheTransaction) {
  {
    auto locked = store->lock();
    // An immediate transaction takes SQLite's write lock at BEGIN instead of at the first write.
    auto transaction = sqlite::Transaction::begin(locked.connection(), sqlite::Begin::immediate);
    ASSERT_TRUE(locked.connection().execute("DELETE FROM session_meta").has_value());
    ASSERT_TRUE(transaction->commit().has_value());
    // Checked while the transaction object is still alive, so it is the commit and not the
    // destructor that ended it.
    EXPECT_FALSE(locked.connection().in_transaction());
  }
  // The delete lasts: destroying a committed transaction must not roll anything back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_meta"), 0);
}

}  // namespace
}  // namespace orbivel_agent::store::testing
