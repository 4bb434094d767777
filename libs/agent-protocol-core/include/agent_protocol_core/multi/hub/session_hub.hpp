// The agent's server side of the client protocol: one synchronous object shared by every client
// connection, the coordinator and the transport. It admits connections, answers their requests,
// queues for each connection what arises outside a request (events, stream chunks, summary and
// role notices, agent notifications) and wakes the transport to drain it. It has no threads,
// timers or I/O of its own.
//
// Connections are named by their connection key: the device id the transport admitted with the
// socket's Hello. Every per-connection entry (credential, subscriptions, revision counters,
// queue) is keyed by it, so two sockets of one device share one entry. The transport therefore
// owes the hub this: it calls take_outbound and release_connection only for the device's
// current socket, and never releases a key from a socket that a newer one has replaced.
//
// Locks: each map has its own mutex, held for one map operation. None is held while the store,
// the authorizer or the waker is called, except the lifecycle-pending lock, which is held around
// a command the hub serves itself (store work and fan-out included).
// Envelopes for one connection keep the order in which they were queued. A session subscription
// delivers each event once: an event its catch-up carries is not sent live as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/multi/hub/services.hpp"
#include "agent_protocol_core/multi/hub/settings.hpp"
#include "agent_protocol_core/multi/hub/summary.hpp"
#include "agent_protocol_core/multi/hub/summary_change.hpp"

namespace agent_protocol_core::multi::hub {

using agent_protocol_contracts::rpc::Capability;
using agent_protocol_contracts::rpc::Envelope;
using agent_protocol_contracts::rpc::StreamChunk;

// What one drain hands the transport. `overflowed`: the connection's queue passed its bound and
// was dropped; the transport closes the socket (the device resumes from its cursor). The mark
// stays, and nothing more is queued, until the key is released or says Hello again.
struct OutboundDrain {
  std::vector<Envelope> envelopes;  // oldest first
  bool overflowed = false;
};

class SessionHub {
 public:
  SessionHub(std::shared_ptr<EventStore> store, std::vector<Capability> capabilities,
             std::shared_ptr<ConnectionAuthorizer> authorizer, HubSettings settings = {});
  ~SessionHub();
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  // --- Requests -------------------------------------------------------------------------
  // Hello, Ping, Subscribe and Unsubscribe: the direct replies, none or one. Unacceptable
  // envelopes (wrong version, before an accepted Hello, refused Hello, a Subscribe that cannot
  // be served, any other body) get none. Commands and queries reach the hub through the agent's
  // router, at the methods below; each expects an authenticated connection.
  std::vector<Envelope> handle(std::string_view connection_key, Envelope envelope);

  // Every session command meets these refusals first, in this order: no session id, an unknown
  // session, a lifecycle change in progress, a session in Trash or expired. Nothing: the command
  // may go on to its owner.
  std::optional<agent_protocol_contracts::rpc::CommandAck> refuse_command(
      const agent_protocol_contracts::rpc::Command& command);
  // The commands the hub serves itself, past the same refusals and under the lifecycle-pending
  // lock, so that a lifecycle change marked meanwhile waits for the command, its store work and
  // its fan-out. "event.append":
  Envelope append_event(std::string_view connection_key,
                        agent_protocol_contracts::rpc::Command command);
  // "session.claim_control" and "session.release_control":
  Envelope acknowledge_control(std::string_view connection_key,
                               agent_protocol_contracts::rpc::Command command);
  // A session command the method table does not know: Unsupported, past the same refusals.
  Envelope unknown_command(const agent_protocol_contracts::rpc::Command& command);

  // "session.info", "session.history" and "session.history.detail", and the answer to a query
  // the method table does not know (Unsupported).
  Envelope session_info(const agent_protocol_contracts::rpc::Query& query);
  Envelope history_page(const agent_protocol_contracts::rpc::Query& query);
  Envelope history_detail(const agent_protocol_contracts::rpc::Query& query);
  Envelope unknown_query(const agent_protocol_contracts::rpc::Query& query);

  // --- Connections ----------------------------------------------------------------------
  // Everything queued for the connection, oldest first, up to the first event of a session
  // whose catch-up is running (the rest stays queued, and the transport is woken again when the
  // catch-up ends); nothing (and the queue dropped) when the connection is not authenticated.
  OutboundDrain take_outbound(std::string_view connection_key);
  // Queues for an authenticated connection and wakes the transport; drops the envelope
  // otherwise. The session id only travels to the waker (empty for agent notifications).
  void enqueue(std::string_view connection_key, std::string_view session_id, Envelope envelope);
  // An accepted Hello whose credential the authorizer still holds current.
  bool is_authenticated(std::string_view connection_key);
  // The token proves, right now, the very credential the connection was admitted with.
  bool matches_credential(std::string_view connection_key, std::string_view token);
  // Forgets an authenticated connection: credential, subscriptions, counters and queue. A key
  // that never completed a Hello changes nothing.
  void release_connection(std::string_view connection_key);
  // A newer socket of the device has taken the key over from an older one: what the older
  // socket left (subscriptions, counters, queue, catch-ups) goes, the authentication its Hello
  // just set stays. The newer socket then receives only what it subscribes to itself, so a
  // device that subscribes again from its cursor gets no event twice, whether or not the
  // transport saw the older socket end first.
  void replace_connection(std::string_view connection_key);
  void set_waker(std::shared_ptr<Waker> waker);

  // --- Session lookups ------------------------------------------------------------------
  bool has_session(std::string_view session_id);
  bool is_expired(std::string_view session_id);
  std::optional<agent_protocol_contracts::rpc::Error> lifecycle_error(std::string_view session_id);
  std::string role_for(std::string_view session_id);

  // --- Fan-out --------------------------------------------------------------------------
  std::vector<agent_protocol_contracts::rpc::SessionSummary> session_list_for(
      const std::vector<std::string>& workspace_ids, bool include_trashed);
  std::uint64_t bump_revision(std::string_view connection_key, std::string_view subscription_id);
  // Tells every list subscription whose workspace test admits the session about its state: a
  // change where it is visible, a removal where it is not.
  void fanout_summary(std::string_view session_id);
  // Applies one change and fans the summary out; a session in Trash or unknown is left alone.
  void update_summary(std::string_view session_id, const SummaryChange& change);
  // One SessionRoleChanged to each connection holding any subscription.
  void fanout_role(std::string_view session_id);
  // The connections holding a session subscription to the session, each once.
  std::vector<std::string> transcript_devices(std::string_view session_id);
  // Makes one durable event public in its history form (its plain preview when the store
  // cannot build that form); dropped for unknown, trashed and expired sessions.
  void publish_event(std::string_view session_id, Event event);
  // As publish_event for each event in order, with the session's checks, its followers and
  // each connection's wake-up done once for all of them.
  void publish_events(std::string_view session_id, std::vector<Event> events);
  // Forwards one stream chunk, unstored and unrenumbered, under the same rules.
  void publish_stream(std::string_view session_id, const StreamChunk& chunk);
  // Sends one notification to every authenticated connection.
  void publish_agent_notification(std::string_view kind, std::string_view payload);

  // --- Lifecycle (called by the coordinator) --------------------------------------------
  void register_session(std::string_view session_id, SummaryMeta meta);
  // Both present: moved into Trash (status Idle, no turn, no pending interaction); both
  // absent: restored as it was left.
  void set_lifecycle(std::string_view session_id, std::optional<std::uint64_t> trashed_at,
                     std::optional<std::uint64_t> purge_after);
  // A set, not a counter. Waits for a command the hub is serving itself to finish.
  void set_lifecycle_pending(std::string_view session_id, bool pending);
  // Forgets a session purged from the store: removal notices (revision 0 for connections that
  // only follow its transcript), its subscriptions and its queued events go.
  void remove_session(std::string_view session_id);
  std::optional<SummaryStatus> session_status(std::string_view session_id);

  SessionRegistry& registry();

 private:
  struct State;

  std::vector<Envelope> on_hello(std::string_view key, const agent_protocol_contracts::rpc::Hello&);
  enum class LibraryCommand { none, append_event, acknowledge };
  // The refusals, then the library's command when `serve` names one (moving the command's
  // payload out); nothing when a command that is not the library's passed them.
  std::optional<agent_protocol_contracts::rpc::CommandAck> on_command(
      std::string_view key, agent_protocol_contracts::rpc::Command& command, LibraryCommand serve);
  Envelope on_history(const agent_protocol_contracts::rpc::Query& query, bool page);
  std::vector<Envelope> on_subscribe(std::string_view key,
                                     const agent_protocol_contracts::rpc::Subscribe&);
  std::vector<Envelope> on_unsubscribe(std::string_view key,
                                       const agent_protocol_contracts::rpc::Unsubscribe&);
  void serve_library_command(std::string_view key, agent_protocol_contracts::rpc::Command command,
                             LibraryCommand serve, agent_protocol_contracts::rpc::CommandAck& ack);
  void enqueue_measured(std::string_view key, std::string_view session_id, Envelope envelope,
                        std::size_t bytes);
  std::shared_ptr<Waker> current_waker();
  // enqueue_measured for each envelope in order (`sizes` holds their encoded lengths), with one
  // wake-up; the envelopes are copied, or taken over when `last` (nothing reads them afterwards).
  void enqueue_measured_all(std::string_view key, std::string_view session_id,
                            std::vector<Envelope>& envelopes, const std::vector<std::size_t>& sizes,
                            bool last);
  // Brackets a session subscription's catch-up: the session's events for the connection are
  // held meanwhile, and at the end those the catch-up carried (at or below `through`) are
  // dropped, queued or still to come.
  void begin_catch_up(std::string_view key, std::string_view session_id);
  void end_catch_up(std::string_view key, std::string_view session_id, std::uint64_t through);
  // For a connection that no longer follows the session: drops the session's queued events and
  // turns away those of a publication under way, unless a new catch-up of it has begun.
  void drop_queued_events(std::string_view key, std::string_view session_id);
  // Subscriptions, revision counters, queue and catch-up marks of the key.
  void forget_streams(std::string_view key);
  // enqueue_measured of a copy of the envelope for each connection, in order: the copies are
  // placed under one hold of the outbound lock and their connections woken afterwards.
  void fan_out(const std::vector<std::string>& keys, std::string_view session_id,
               const Envelope& envelope);
  std::uint64_t now() const;

  std::unique_ptr<State> state_;
};

}  // namespace agent_protocol_core::multi::hub
