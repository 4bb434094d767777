// Opening the store: the ownership lock, the connection, the whole schema of agent.sqlite with
// the migrations of older layouts, and the attachment directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store::schema {

// Opens `database` (":memory:" for a private in-memory database, which takes no lock file),
// creates or migrates its schema, seeds the missing permission rows, replays the event log
// into the attention marks once for a database that had none, and creates `attachment_root`
// with its parents, setting it to 0700. A database held by another store fails with
// "database is already owned by another Orbivel Agent".
//
// The database file is created 0600 (an existing one is narrowed to 0600), so that the rollback
// journals SQLite creates beside it, which take the database file's mode, are private too.
StoreResult<SqliteStore> open_with_attachment_root(std::string_view database,
                                                   const std::filesystem::path& attachment_root);

// Whether `table` has a column named `column`; a missing table has none. The table name is
// bound as a value, never written into the statement.
StoreResult<bool> column_exists(sqlite::Connection& connection, std::string_view table,
                                std::string_view column);

}  // namespace orbivel_agent::store::schema
