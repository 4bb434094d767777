// What every copy of a SqliteStore shares behind the connection lock.
#pragma once

#include <filesystem>

#include "agent_protocol_core/history/detail.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_store.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::store {

struct SqliteStore::Connected {
  Connected(sqlite::Connection c, std::filesystem::path root)
      : connection(std::move(c)), attachment_root(std::move(root)) {}

  // Taken by SqliteStore::lock() for one whole operation (rank 4 of support/lock_order.hpp);
  // the analysis cannot follow a lock handed out in Locked, so the members are not marked.
  support::Mutex mutex;
  sqlite::Connection connection;
  const std::filesystem::path attachment_root;
  // Detail texts of recently read versions, so that a client reading a large item chunk by
  // chunk does not make the store parse and render the whole version for every chunk.
  agent_protocol_core::history::DetailTextCache detail_texts;
};

}  // namespace orbivel_agent::store
