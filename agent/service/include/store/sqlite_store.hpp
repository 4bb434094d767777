// The agent's handle on its SQLite database: every session's durable event log with the
// outcomes of session commands, the attention marks, the transcript projection that history
// reads page through, and the tables of the store modules beside this one.
//
// A handle is cheap to copy; every copy shares one connection behind one lock, the attachment
// directory, the per-upload lock table and the ownership lock on the database's lock file
// (none for ":memory:"), which is released when the last copy goes. Every operation holds the
// connection lock from its first statement to its commit or rollback, so operations never
// interleave; under it the store takes no other lock but the log's (its place in the agent's
// order: support/lock_order.hpp). Operations are blocking: asynchronous callers run them on a
// blocking worker.
//
// Made by schema::open_with_attachment_root (schema.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "store/error.hpp"
#include "store/events.hpp"
#include "store/sqlite.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::store {

class OwnershipLock;
class UploadLocks;

using agent_protocol_contracts::rpc::Event;
using agent_protocol_core::multi::hub::AlreadyApplied;
using agent_protocol_core::multi::hub::AppliedCommand;
using agent_protocol_core::multi::hub::SessionAttention;

class SqliteStore final : public agent_protocol_core::multi::hub::EventStore {
 public:
  // The connection for the length of one operation. Taking it rolls back a transaction that an
  // earlier holder left open (and says so on standard error), so one failed operation can
  // never make every later one fail or join a transaction that is never committed.
  class Locked {
   public:
    sqlite::Connection& connection() { return *connection_; }

   private:
    friend class SqliteStore;
    Locked(std::unique_lock<support::Mutex> lock, sqlite::Connection& connection)
        : lock_(std::move(lock)), connection_(&connection) {}
    std::unique_lock<support::Mutex> lock_;
    sqlite::Connection* connection_;
  };

  // The last step of opening: the handle over an opened and migrated connection.
  SqliteStore(sqlite::Connection connection, std::filesystem::path attachment_root,
              std::shared_ptr<OwnershipLock> ownership);
  SqliteStore(const SqliteStore&) = default;
  SqliteStore& operator=(const SqliteStore&) = default;
  SqliteStore(SqliteStore&&) noexcept = default;
  SqliteStore& operator=(SqliteStore&&) noexcept = default;
  ~SqliteStore() override = default;

  Locked lock() const;

  // Runs `work(connection)` under the connection lock, inside one transaction that commits when
  // `work` succeeds and rolls back when it fails. `work` answers a StoreResult; so does this.
  template <typename Work>
  auto write(Work&& work, sqlite::Begin kind = sqlite::Begin::deferred) const
      -> std::invoke_result_t<Work&, sqlite::Connection&>;

  // `write` for a change to one session: refused before `work` runs when the session is not
  // writable (ensure_session_writable).
  template <typename Work>
  auto write_session(std::string_view session_id, Work&& work) const
      -> std::invoke_result_t<Work&, sqlite::Connection&>;

  // `write_session` for the session command `command_id` of `device_id`, applied at most once:
  // when the command was applied before, answers `repeat` and leaves the store as it was. The
  // writability check comes first, so a repeat to a trashed session gets the refusal.
  template <typename T, typename Work>
  StoreResult<T> apply_session_command(std::string_view session_id, std::string_view device_id,
                                       std::string_view command_id, T repeat, Work&& work) const;

  const std::filesystem::path& attachment_root() const;
  UploadLocks& upload_locks() const;
  bool holds_lock_file() const { return ownership_ != nullptr; }

  // --- Event log (EventStore) ---
  StoreResult<Event> append(std::string_view session_id, std::string_view event_kind,
                            std::string payload, std::optional<std::string> command_id) override;
  StoreResult<AppliedCommand> apply_event_command(std::string_view session_id,
                                                  std::string_view device_id,
                                                  std::string_view command_id,
                                                  std::string_view event_kind,
                                                  std::string payload) override;
  StoreResult<std::vector<Event>> events_after(std::string_view session_id,
                                               std::uint64_t after_seq) override;
  // At most min(limit, 200) events.
  StoreResult<std::vector<Event>> events_window(std::string_view session_id,
                                                std::uint64_t after_seq,
                                                std::uint64_t limit) override;
  StoreResult<std::uint64_t> latest_cursor(std::string_view session_id) override;
  StoreResult<std::vector<Event>> command_events(std::string_view session_id,
                                                 std::string_view device_id,
                                                 std::string_view command_id) override;
  StoreResult<std::optional<std::string>> command_outcome(std::string_view session_id,
                                                          std::string_view device_id,
                                                          std::string_view command_id) override;

  // --- Attention ---
  // last_activity_at is in milliseconds since the Unix epoch.
  StoreResult<std::optional<SessionAttention>> session_attention(
      std::string_view session_id) override;
  // Moves the read mark forward to `seq` when it is above the mark and not above the latest
  // attention seq; answers `seq` then, nothing otherwise.
  StoreResult<std::optional<std::uint64_t>> mark_session_read(std::string_view session_id,
                                                              std::uint64_t seq);

  // --- History reads ---
  StoreResult<agent_protocol_core::history::HistoryPage> history_page(
      const agent_protocol_core::history::HistoryRequest& request) override;
  StoreResult<Event> history_event(Event event) override;
  StoreResult<agent_protocol_core::history::DetailChunk> history_detail(
      const agent_protocol_core::history::DetailRequest& request) override;

 private:
  struct Connected;

  std::shared_ptr<Connected> connected_;
  std::shared_ptr<UploadLocks> upload_locks_;
  std::shared_ptr<OwnershipLock> ownership_;
};

template <typename Work>
auto SqliteStore::write(Work&& work, sqlite::Begin kind) const
    -> std::invoke_result_t<Work&, sqlite::Connection&> {
  auto locked = lock();
  auto transaction = sqlite::Transaction::begin(locked.connection(), kind);
  SUPPORT_RETURN_IF_ERROR(transaction);
  auto result = work(locked.connection());
  if (!result) return result;
  auto committed = transaction->commit();
  SUPPORT_RETURN_IF_ERROR(committed);
  return result;
}

template <typename Work>
auto SqliteStore::write_session(std::string_view session_id, Work&& work) const
    -> std::invoke_result_t<Work&, sqlite::Connection&> {
  return write(
      [&](sqlite::Connection& connection) -> std::invoke_result_t<Work&, sqlite::Connection&> {
        auto writable = ensure_session_writable(connection, session_id);
        SUPPORT_RETURN_IF_ERROR(writable);
        return work(connection);
      });
}

template <typename T, typename Work>
StoreResult<T> SqliteStore::apply_session_command(std::string_view session_id,
                                                  std::string_view device_id,
                                                  std::string_view command_id, T repeat,
                                                  Work&& work) const {
  return write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<T> {
    auto applied = events::command_applied(connection, session_id, device_id, command_id);
    SUPPORT_RETURN_IF_ERROR(applied);
    if (*applied) return std::move(repeat);
    return work(connection);
  });
}

}  // namespace orbivel_agent::store
