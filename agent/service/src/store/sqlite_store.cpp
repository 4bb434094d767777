/*
 * Hands out the store's connection together with the mutex that guards it, and gives access to the
 * attachment root and the upload locks.
 */
#include "store/sqlite_store.hpp"

#include "store/connected.hpp"
#include "store/ownership_lock.hpp"
#include "store/upload_locks.hpp"
#include "support/log.hpp"

namespace orbivel_agent::store {

SqliteStore::SqliteStore(sqlite::Connection connection, std::filesystem::path attachment_root,
                         std::shared_ptr<OwnershipLock> ownership)
    : connected_(std::make_shared<Connected>(std::move(connection), std::move(attachment_root))),
      upload_locks_(std::make_shared<UploadLocks>()),
      ownership_(std::move(ownership)) {}

SqliteStore::Locked SqliteStore::lock() const {
  std::unique_lock guard(connected_->mutex);
  sqlite::Connection& connection = connected_->connection;
  // A transaction left open by an earlier holder would swallow the next caller's statements, so it
  // is abandoned before the connection is handed out.
  if (connection.in_transaction()) {
    support::log::warn("store connection was left inside a transaction; rolling it back");
    connection.abandon_transaction();
  }
  // The guard moves into the result, so the mutex stays held after this method returns.
  return Locked(std::move(guard), connection);
}

const std::filesystem::path& SqliteStore::attachment_root() const {
  return connected_->attachment_root;
}

UploadLocks& SqliteStore::upload_locks() const {
  return *upload_locks_;
}

}  // namespace orbivel_agent::store
