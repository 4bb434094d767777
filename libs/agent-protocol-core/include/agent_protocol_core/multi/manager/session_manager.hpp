// The client half of the agent protocol: one value per connection to an agent, owned by the code
// that drives the connection (the desktop's connections, the agent's own probe of an already
// running agent).
//
// It builds what the client sends (hello, subscriptions, history requests, commands) and turns
// every envelope the agent sends into exactly one ManagerEvent, keeping the client's picture of
// the agent: capabilities, the sessions list in revision order, each subscribed session's
// events in sequence order with out-of-order events held back until their gap closes, the
// session's history window, and the adapter discovery cache. It does no input or output: the
// caller frames what it builds and hands it each decoded envelope. It never fails towards its
// caller; what cannot be used becomes HistoryFailed or Ignored and changes nothing.
//
// Events reach the caller in order: an event is handed out directly (ManagerEvent Event) only
// when it is the very next one after the view's cursor and nothing released is waiting; the
// others wait in `in_order` once contiguous. The caller takes them with take_in_order (or
// acknowledges what it has shown with acknowledge), which moves the view's cursor on.
//
// A single-owner value: no locks, no threads; a caller sharing it guards it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_contracts/discovery_cache.hpp"
#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/multi/manager/history_window.hpp"
#include "agent_protocol_core/multi/manager/manager_event.hpp"
#include "support/expected.hpp"

namespace agent_protocol_core::multi::manager {

namespace rpc = agent_protocol_contracts::rpc;

inline constexpr std::string_view kOtherSession = "snapshot belongs to another session";
inline constexpr std::string_view kHistoryLoadFailed = "Could not load saved history";
inline constexpr std::string_view kHistoryNotLoaded = "session history is not loaded";

inline constexpr std::string_view kHistoryMethod = "session.history";
inline constexpr std::string_view kHistoryDetailMethod = "session.history.detail";

struct ManagerSettings {
  // Events of one session held ahead of a gap. An agent can open a gap of any size, so beyond
  // this the farthest events are not held and a replay is asked for instead: the replay brings
  // them again once the gap is closed. At least the 200 events of one resume delta.
  std::size_t max_buffered_events = 1024;
};

// Where a subscribed session's events stand: every event up to `cursor` is accounted for.
struct TranscriptView {
  std::uint64_t cursor = 0;
  bool operator==(const TranscriptView&) const = default;
};

// A history request sent and not yet answered.
struct PendingHistoryRequest {
  std::string session_id;
  // The window's cursor the "session.history" request was sent with; none for a
  // "session.history.detail" request.
  std::optional<history::HistoryCursor> before;
  bool operator==(const PendingHistoryRequest&) const = default;
};

class SessionManager {
 public:
  using Events = std::map<std::uint64_t, rpc::Event>;  // by seq

  SessionManager(std::string device_id, std::string token, ManagerSettings settings = {});

  // The connection's first envelope, for every new connection attempt; changes nothing.
  rpc::Envelope hello(std::string_view client_kind) const;

  // Applies one envelope from the agent (any other protocol major version is Ignored).
  ManagerEvent on_envelope(rpc::Envelope envelope);

  // Merges an older page into the window of its session; "session history is not loaded"
  // without one, else the window's own error text.
  support::Expected<void, std::string> merge_history(history::HistoryPage page);

  // --- What the client sends. Identifiers come from one counter, one per identifier made.

  // Subscribes to the sessions list (replacing the list subscription this manager keeps): the
  // list is pending until its SessionList arrives, and its revision is forgotten.
  rpc::Envelope subscribe_sessions_list(std::vector<std::string> workspace_ids,
                                        bool include_trashed);
  // The same subscription under the list subscription id this manager already keeps (a new id
  // only when it has none), so a repeated subscription replaces the agent's earlier one.
  rpc::Envelope subscribe_sessions_list_with_options(std::vector<std::string> workspace_ids,
                                                     bool include_trashed);
  // Subscribes to one session's events after `cursor` (none: the agent picks the catch-up,
  // typically its newest history page). After ReplayRequired, take the in-order events first
  // and send the view's cursor then: a resume brings a bounded number of events, so asking
  // again from an older cursor would bring the same ones again.
  rpc::Envelope subscribe_session(std::string session_id, std::optional<std::uint64_t> cursor);
  rpc::Envelope unsubscribe(std::string subscription_id);
  // The next older page of the session's window; none when no window is held or nothing older
  // remains.
  std::optional<rpc::Envelope> request_older_history(std::string_view session_id);
  rpc::Envelope request_history_detail(std::string session_id, std::string item_id,
                                       std::uint64_t snapshot_seq, std::uint64_t offset);
  rpc::Envelope command(std::string session_id, std::string method, std::string payload);
  // A query whose reply the caller routes itself (on_envelope ignores it).
  rpc::Envelope query(std::string method, std::string payload);
  rpc::Envelope agent_command(std::string method, std::string payload);
  rpc::Envelope ping();

  // --- Focus: one subscription per focused session, kept while it stays focused.

  // Subscribes to the session from `cursor` under the session's subscription id (made on the
  // first focus, kept on a focus again) and moves the view's cursor there; held events that
  // still follow it stay held.
  rpc::Envelope focus(std::string session_id, std::uint64_t cursor);
  // The Unsubscribe of the session's subscription, dropping the session's client state but not
  // its summary; none when the session has no subscription.
  std::optional<rpc::Envelope> unfocus(std::string_view session_id);
  // Shows a durable "harness.item" event in its session's history window as the item's newest
  // version; any other event, or one for a session without a window, changes nothing.
  void apply_to_window(const rpc::Event& event);
  // For a new connection: the history requests of the old one will never be answered.
  void forget_history_requests() { pending_history_.clear(); }

  // --- Consuming a session's events.

  // Takes the session's in-order events (the one handed out as ManagerEvent Event included)
  // and moves the view's cursor to the last of them.
  std::vector<rpc::Event> take_in_order(std::string_view session_id);
  // Drops the session's in-order events up to `seq` and moves the view's cursor to the last
  // one dropped; answers how many were dropped.
  std::size_t acknowledge(std::string_view session_id, std::uint64_t seq);

  // --- The picture of the agent.

  const std::string& device_id() const { return device_id_; }
  const std::vector<rpc::Capability>& capabilities() const { return capabilities_; }
  const agent_protocol_contracts::discovery::DiscoveryCache& discovery() const {
    return discovery_;
  }
  // The cache also takes the replies the caller routes itself and what it stored earlier.
  agent_protocol_contracts::discovery::DiscoveryCache& discovery() { return discovery_; }
  const std::optional<std::string>& list_subscription_id() const { return list_subscription_id_; }
  const std::vector<std::string>& list_workspace_ids() const { return list_workspace_ids_; }
  bool list_include_trashed() const { return list_include_trashed_; }
  bool list_pending() const { return list_pending_; }
  std::optional<std::uint64_t> list_revision() const { return list_revision_; }
  const std::map<std::string, rpc::SessionSummary, std::less<>>& summaries() const {
    return summaries_;
  }
  const std::map<std::string, std::string, std::less<>>& roles() const { return roles_; }
  const std::map<std::string, std::string, std::less<>>& transcript_subscriptions() const {
    return transcript_subscriptions_;
  }
  const TranscriptView* view(std::string_view session_id) const;
  const Events* in_order(std::string_view session_id) const;
  const Events* buffered(std::string_view session_id) const;
  bool is_released(std::string_view session_id, std::uint64_t seq) const;
  std::optional<std::uint64_t> latest_seen(std::string_view session_id) const;
  bool replay_requested(std::string_view session_id) const;
  const HistoryWindow* window(std::string_view session_id) const;
  const std::map<std::string, PendingHistoryRequest, std::less<>>& pending_history() const {
    return pending_history_;
  }

  // The steps of event sequencing. promote_buffered moves what became contiguous from
  // `buffered` into `in_order`; request_replay_if_needed answers whether a replay must be asked
  // for now (once per resume).
  void promote_buffered(std::string_view session_id);
  bool request_replay_if_needed(std::string_view session_id);

 private:
  template <typename V>
  using ById = std::map<std::string, V, std::less<>>;

  std::string make_id(std::string_view prefix);
  ManagerEvent on_summary_changed(rpc::SessionSummaryChanged changed);
  ManagerEvent on_summary_removed(rpc::SessionSummaryRemoved removed);
  ManagerEvent on_subscribed(rpc::Subscribed subscribed);
  ManagerEvent on_history_snapshot(const std::string& session_id, rpc::HistorySnapshot snapshot,
                                   std::optional<std::string> role);
  ManagerEvent on_events_resume(const std::string& session_id, std::uint64_t cursor,
                                std::vector<rpc::Event> events, std::optional<std::string> role);
  ManagerEvent on_event(rpc::Event event);
  ManagerEvent on_query_reply(rpc::QueryReply reply);
  bool list_change_applies(std::uint64_t revision) const;
  void forget(const std::string& session_id);
  void drop_released(const std::string& session_id, std::uint64_t up_to);
  void raise_latest_seen(const std::string& session_id, std::uint64_t seq);
  void cap_buffered(const std::string& session_id);

  std::string device_id_;
  std::string token_;
  ManagerSettings settings_;
  std::vector<rpc::Capability> capabilities_;
  agent_protocol_contracts::discovery::DiscoveryCache discovery_;
  std::optional<std::string> list_subscription_id_;
  std::vector<std::string> list_workspace_ids_;
  bool list_include_trashed_ = false;
  bool list_pending_ = false;
  std::optional<std::uint64_t> list_revision_;
  ById<rpc::SessionSummary> summaries_;
  ById<std::string> roles_;
  ById<std::string> transcript_subscriptions_;  // session id -> subscription id
  ById<TranscriptView> views_;
  ById<Events> in_order_;
  ById<Events> buffered_;
  std::set<std::pair<std::string, std::uint64_t>, std::less<>> released_;
  ById<std::uint64_t> latest_seen_;
  std::set<std::string, std::less<>> replay_requested_;
  ById<HistoryWindow> windows_;
  ById<PendingHistoryRequest> pending_history_;  // by request id
  std::uint64_t next_id_ = 1;
};

}  // namespace agent_protocol_core::multi::manager
