// An event store held in memory, following the session store's rules: sequence numbers from 1
// per session, idempotent command keys, the transcript projection with item folding, history
// pages and details through the history functions, refusals of trashed and deleted sessions.
// Tests can make any operation fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent_protocol_core/multi/hub/clock.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "support/json/value.hpp"

namespace agent_protocol_core::multi::hub::testing {

// Implements the EventStore interface over ordinary maps, so hub tests can run without a database.
// Each session's events, folded items and attention sit together in one Session, while tombstones,
// command outcomes and injected failures have containers of their own. The public operations
// return StoreResult and can refuse; the helpers ending in _locked return plain values and have no
// way to report an error, so refusals must be settled before they are called.
class MemoryEventStore : public EventStore {
 public:
  // Any Clock will do, for example ManualClock::clock(). That one captures a pointer to its
  // ManualClock, which must then outlive this store.
  explicit MemoryEventStore(Clock clock = now_unix_seconds) : clock_(std::move(clock)) {}

  // The lifecycle the store enforces on writes.
  void set_trashed(std::string_view session_id, bool trashed);
  // Drops the session's rows and keeps a tombstone.
  void delete_permanently(std::string_view session_id);

  // Makes `operation` (a member name such as "history_event") fail with `message` until heal.
  void fail(std::string_view operation, std::string message);
  // Takes no operation name, although failures are held per operation and several can be in force
  // at once.
  void heal();

  StoreResult<std::vector<Event>> events_after(std::string_view session_id,
                                               std::uint64_t after_seq) override;
  StoreResult<history::HistoryPage> history_page(const history::HistoryRequest& request) override;
  // The cursor is exclusive: after_seq 10 starts with event 11.
  StoreResult<std::vector<Event>> events_window(std::string_view session_id,
                                                std::uint64_t after_seq,
                                                std::uint64_t limit) override;
  StoreResult<Event> history_event(Event event) override;
  StoreResult<std::uint64_t> latest_cursor(std::string_view session_id) override;
  StoreResult<std::vector<Event>> command_events(std::string_view session_id,
                                                 std::string_view device_id,
                                                 std::string_view command_id) override;
  StoreResult<history::DetailChunk> history_detail(const history::DetailRequest& request) override;
  // Two layers of absence: an error means the store failed, while an empty optional means the key
  // holds no outcome yet and is free to use.
  StoreResult<std::optional<std::string>> command_outcome(std::string_view session_id,
                                                          std::string_view device_id,
                                                          std::string_view command_id) override;
  StoreResult<std::optional<SessionAttention>> session_attention(
      std::string_view session_id) override;
  // The result is a variant; it holds the stored Event when the command was newly applied.
  StoreResult<AppliedCommand> apply_event_command(std::string_view session_id,
                                                  std::string_view device_id,
                                                  std::string_view command_id,
                                                  std::string_view event_kind,
                                                  std::string payload) override;
  StoreResult<Event> append(std::string_view session_id, std::string_view event_kind,
                            std::string payload, std::optional<std::string> command_id) override;

 private:
  struct Item {
    std::uint64_t first_seq = 0;
    // The map is ordered by sequence number, so the last entry is the newest version and older
    // ones stay available.
    std::map<std::uint64_t, support::json::Value> versions;  // seq -> stored version
  };
  struct Session {
    // Events after cursor N therefore start at index N, and the size equals the latest sequence
    // number. Erasing or reordering entries would break both.
    std::vector<Event> events;  // events[i].seq == i + 1
    std::map<std::string, Item, std::less<>> items;
    std::optional<SessionAttention> attention;
    bool trashed = false;
  };
  using CommandKey = std::tuple<std::string, std::string, std::string>;

  std::optional<StoreError> failure(std::string_view operation) const;
  std::optional<StoreError> writable(std::string_view session_id) const;
  std::vector<Event> window_locked(std::string_view session_id, std::uint64_t after_seq,
                                   std::uint64_t limit) const;
  Event append_locked(std::string_view session_id, std::string_view kind, std::string payload,
                      std::optional<std::string> command_id);
  std::vector<Event> command_events_locked(std::string_view session_id, std::string_view device_id,
                                           std::string_view command_id) const;
  const Session* find(std::string_view session_id) const;

  Clock clock_;
  // Mutable so that const members can lock it. It is not recursive: code that holds it must not
  // lock it again.
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
  // Kept apart from sessions_, so an id can still be known as deleted once its rows are gone.
  std::set<std::string, std::less<>> deleted_;
  // Without a transparent comparator a lookup needs a full key of three owned strings, unlike the
  // maps keyed by session id, which accept a string_view.
  std::map<CommandKey, std::string> commands_;
  std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace agent_protocol_core::multi::hub::testing
