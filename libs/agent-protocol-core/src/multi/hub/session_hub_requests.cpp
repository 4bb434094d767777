// SessionHub::handle (admission, ping, subscriptions) and the session commands and queries the
// hub answers.
#include "agent_protocol_core/history/preview.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "hub_state.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/overloaded.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;
namespace error = protocol::error;

namespace {

std::vector<Envelope> reply(Envelope envelope) {
  std::vector<Envelope> replies;
  // Moved in with push_back, since a braced initializer list would copy the envelope.
  replies.push_back(std::move(envelope));
  return replies;
}

rpc::QueryReply query_reply(const rpc::Query& query, rpc::ReplyStatus status) {
  rpc::QueryReply r;
  r.request_id = query.request_id;
  r.status = status;
  return r;
}

}  // namespace

// Answers only the handshake, ping and the two subscription requests. An empty result means
// silence: a wrong major version, a missing body, an unauthenticated sender and any other kind of
// message get no error back.
std::vector<Envelope> SessionHub::handle(std::string_view key, Envelope envelope) {
  if (envelope.protocol_major != rpc::kProtocolMajor || !envelope.body) return {};
  // Hello comes before the authentication check because it is what authenticates the connection.
  if (const auto* hello = std::get_if<rpc::Hello>(&*envelope.body)) return on_hello(key, *hello);

  // Commands and queries are not requests in this sense; the hub serves them through its separate
  // methods, such as append_event and history_page.
  const bool is_request = std::holds_alternative<rpc::Ping>(*envelope.body) ||
                          std::holds_alternative<rpc::Subscribe>(*envelope.body) ||
                          std::holds_alternative<rpc::Unsubscribe>(*envelope.body);
  if (!is_request || !is_authenticated(key)) return {};

  return std::visit(support::Overloaded{
                        [&](rpc::Ping& p) { return reply(envelope_of(rpc::Pong{p.nonce})); },
                        [&](rpc::Subscribe& s) { return on_subscribe(key, s); },
                        [&](rpc::Unsubscribe& u) { return on_unsubscribe(key, u); },
                        [](auto&) { return std::vector<Envelope>{}; },
                    },
                    *envelope.body);
}

// The major version is checked again because Hello carries its own, apart from the envelope's. A
// refused Hello gets no answer and leaves an earlier authentication of the key in place.
std::vector<Envelope> SessionHub::on_hello(std::string_view key, const rpc::Hello& hello) {
  if (key.empty() || hello.protocol_major != rpc::kProtocolMajor) return {};
  auto credential = state_->authorizer->authorize(key, hello.token);
  if (!credential || !state_->authorizer->is_current(*credential)) return {};
  {
    support::MutexLock lock(state_->authenticated_mutex);
    // What is stored is the credential, not the token. is_authenticated asks the authorizer about
    // it again on each use, so a credential that is no longer current stops working without a new
    // Hello.
    state_->authenticated.insert_or_assign(std::string(key), std::move(*credential));
  }
  {
    // A new socket of the device starts a clean stream: an overflow mark of the one it
    // replaces must not silence it.
    support::MutexLock lock(state_->outbound_mutex);
    // Only an overflowed queue is discarded. One that did not overflow keeps the envelopes waiting
    // in it.
    auto it = state_->outbound.find(key);
    if (it != state_->outbound.end() && it->second.overflowed) state_->outbound.erase(it);
  }
  rpc::Welcome welcome;
  welcome.protocol_major = rpc::kProtocolMajor;
  welcome.protocol_minor = rpc::kProtocolMinor;
  welcome.capabilities = state_->capabilities;
  return reply(envelope_of(std::move(welcome)));
}

// Runs the checks of on_command without serving anything. The key and the two middle fields can
// stay empty because only serving uses them. No value means the command was admissible at that
// moment; the lifecycle lock is released again on return.
std::optional<rpc::CommandAck> SessionHub::refuse_command(const rpc::Command& command) {
  rpc::Command checked{command.command_id, {}, {}, command.session_id};
  return on_command({}, checked, LibraryCommand::none);
}

Envelope SessionHub::append_event(std::string_view key, rpc::Command command) {
  // The dereference holds because on_command returns no value only for LibraryCommand::none. That
  // goes for acknowledge_control too.
  return envelope_of(*on_command(key, command, LibraryCommand::append_event));
}

Envelope SessionHub::acknowledge_control(std::string_view key, rpc::Command command) {
  return envelope_of(*on_command(key, command, LibraryCommand::acknowledge));
}

Envelope SessionHub::unknown_command(const rpc::Command& command) {
  // Refusals come first: an unknown method sent to an unknown session is answered as Invalid, not
  // as Unsupported.
  if (auto refusal = refuse_command(command)) return envelope_of(std::move(*refusal));
  rpc::CommandAck ack;
  ack.command_id = command.command_id;
  ack.session_id = command.session_id;
  ack.status = rpc::ReplyStatus::Unsupported;
  ack.error = error::unsupported_method(command.method);
  return envelope_of(std::move(ack));
}

// The checks run in a fixed order and the first that fails decides the answer: missing id, unknown
// session, pending lifecycle change, then the lifecycle itself. The first two give Invalid, the
// others Rejected. Past them the command is served, and its outcome fills the ack.
std::optional<rpc::CommandAck> SessionHub::on_command(std::string_view key, rpc::Command& command,
                                                      LibraryCommand serve) {
  rpc::CommandAck ack;
  ack.command_id = command.command_id;
  ack.session_id = command.session_id;
  if (command.session_id.empty()) {
    ack.status = rpc::ReplyStatus::Invalid;
    ack.error = error::protocol("session.missing_id", "command requires a session_id");
    return ack;
  }
  if (!has_session(command.session_id)) {
    ack.status = rpc::ReplyStatus::Invalid;
    ack.error = error::rejected("session.unknown", "unknown session");
    return ack;
  }
  // Taken before the pending mark is read, so no change can be marked between the check and the
  // serving. The locks on summaries, subscriptions and queues are taken inside this one, so code
  // that holds one of those must not ask for lifecycle_mutex.
  support::MutexLock lifecycle(state_->lifecycle_mutex);
  if (state_->lifecycle_pending.contains(command.session_id)) {
    lifecycle.unlock();
    ack.status = rpc::ReplyStatus::Rejected;
    ack.error = error::rejected("session.lifecycle_busy", "a lifecycle change is in progress");
    return ack;
  }
  if (auto refusal = lifecycle_error(command.session_id)) {
    lifecycle.unlock();
    ack.status = rpc::ReplyStatus::Rejected;
    ack.error = std::move(refusal);
    return ack;
  }
  // The caller only wanted the verdict; no value means nothing stands against the command.
  if (serve == LibraryCommand::none) return std::nullopt;
  // Held to the end, so that a lifecycle change marked meanwhile waits for this command, its
  // store work and its fan-out.
  serve_library_command(key, std::move(command), serve, ack);
  return ack;
}

void SessionHub::serve_library_command(std::string_view key, rpc::Command command,
                                       LibraryCommand serve, rpc::CommandAck& ack) {
  // Copied because the command may be moved into append_event below, while the id is still needed
  // for the fan-out.
  const std::string session_id = command.session_id;
  auto state = state_->registry.state(session_id);
  auto outcome = serve == LibraryCommand::append_event
                     ? state->append_event(key, std::move(command))
                     : state->acknowledge(key, command);
  // The device sees one general message for any store failure. The ack keeps the ids that
  // on_command set, and nothing is fanned out.
  if (!outcome) {
    ack.status = rpc::ReplyStatus::Internal;
    ack.error = error::internal("store.error", "store error");
    return;
  }
  // An outcome that changed nothing is only acknowledged; followers and lists hear nothing.
  if (outcome->changed) {
    // These events go out as previews, without the rebuilding from the store that publish_event
    // does for items. The sender is not left out: if it follows the session, it gets the event
    // besides its ack.
    for (auto& event : outcome->events) {
      fan_out(transcript_devices(session_id), session_id,
              envelope_of(history::preview_event(std::move(event))));
    }
    fanout_summary(session_id);
  }
  // Replaces the whole prepared ack, ids and status included, with the one from the session's
  // state.
  ack = std::move(outcome->ack);
}

Envelope SessionHub::session_info(const rpc::Query& query) {
  const bool session_v1 = protocol::capabilities::has(state_->capabilities, "session.v1");
  // The payload is the bare session id, not JSON. Invalid UTF-8 is replaced before the lookup, so
  // the id sent back is valid text.
  std::string session_id = support::encoding::lossy_utf8(query.payload);
  if (session_id.empty() || !has_session(session_id)) {
    auto r = query_reply(query, rpc::ReplyStatus::Invalid);
    r.error = error::rejected("session.unknown", "unknown session");
    return envelope_of(std::move(r));
  }
  // The session is checked first, so an unknown one is Invalid whatever the capabilities. Without
  // session.v1 a known session gives Unsupported, yet the reply still carries its id.
  auto r = query_reply(query, session_v1 ? rpc::ReplyStatus::Ok : rpc::ReplyStatus::Unsupported);
  r.payload = std::move(session_id);
  return envelope_of(std::move(r));
}

Envelope SessionHub::history_page(const rpc::Query& query) {
  return on_history(query, true);
}

Envelope SessionHub::history_detail(const rpc::Query& query) {
  return on_history(query, false);
}

// Serves both history queries. The lambda gathers every failure, from parsing to the store, into
// one result, so they all leave as Invalid with history.invalid and differ only in their text.
Envelope SessionHub::on_history(const rpc::Query& query, bool page) {
  auto answer = [&]() -> StoreResult<std::string> {
    auto value = support::json::parse(query.payload);
    if (!value) return support::unexpected(store_io(value.error().message()));
    const auto* member = value->find("session_id");
    // A missing session_id, or one that is not a string, becomes the empty id and goes through the
    // same lookup, not a separate error.
    const std::string* session_id = member ? member->if_string() : nullptr;
    const std::string id = session_id ? *session_id : std::string();
    // Only expiry closes the history: a trashed session that has not expired can still be read,
    // unlike commands, which go by lifecycle_error.
    if (!has_session(id) || is_expired(id)) {
      return support::unexpected(store_io("unknown or expired session"));
    }
    EventStore& store = state_->registry.state(id)->store();
    // The value parsed above is read a second time, now as the full request of the chosen kind, so
    // the payload is parsed only once.
    if (page) {
      auto request = support::json::read<history::HistoryRequest>(*value);
      if (!request) return support::unexpected(store_io(request.error().message()));
      auto result = store.history_page(*request);
      // Returns from the lambda, not from on_history, so a store error still becomes a reply with
      // the request id.
      SUPPORT_RETURN_IF_ERROR(result);
      return history::write_history_page(*result);
    }
    auto request = support::json::read<history::DetailRequest>(*value);
    if (!request) return support::unexpected(store_io(request.error().message()));
    auto result = store.history_detail(*request);
    SUPPORT_RETURN_IF_ERROR(result);
    return history::write_detail_chunk(*result);
  }();
  if (!answer) {
    auto r = query_reply(query, rpc::ReplyStatus::Invalid);
    r.error = error::rejected("history.invalid", display(answer.error()));
    return envelope_of(std::move(r));
  }
  auto r = query_reply(query, rpc::ReplyStatus::Ok);
  r.payload = std::move(*answer);
  return envelope_of(std::move(r));
}

Envelope SessionHub::unknown_query(const rpc::Query& query) {
  // Unlike unknown_command, no session is checked here; the answer depends on the method alone.
  auto r = query_reply(query, rpc::ReplyStatus::Unsupported);
  r.error = error::unsupported_method(query.method);
  return envelope_of(std::move(r));
}

// A list subscription is answered with the current list, a session subscription with what follows
// the cursor. A request without a target, or for an unknown or expired session, gets no reply and
// stores nothing.
std::vector<Envelope> SessionHub::on_subscribe(std::string_view key,
                                               const rpc::Subscribe& subscribe) {
  if (!subscribe.target) return {};
  rpc::Subscribed subscribed;
  subscribed.subscription_id = subscribe.subscription_id;

  if (const auto* list = std::get_if<rpc::SessionsListSubscription>(&*subscribe.target)) {
    {
      support::MutexLock lock(state_->subscriptions_mutex);
      // Stored before the list is built, so a change made during the building already finds this
      // subscription and queues a notice for it.
      state_->subscriptions.set(key, subscribe.subscription_id,
                                ListFilter{list->workspace_ids, list->include_trashed});
    }
    const RevisionKey revision_key{std::string(key), subscribe.subscription_id};
    {
      support::MutexLock lock(state_->revisions_mutex);
      // Subscribing again under the same id starts the count anew, so the next notice is numbered
      // from 1.
      state_->revisions[revision_key] = 0;
    }
    std::optional<ListFilter> filter;
    {
      support::MutexLock lock(state_->subscriptions_mutex);
      // Read back because the subscription may have been removed or replaced since it was stored.
      // If it is gone, the reply is an empty list.
      const auto* sub = state_->subscriptions.find(key, subscribe.subscription_id);
      if (const auto* f = sub ? std::get_if<ListFilter>(sub) : nullptr) filter = *f;
    }
    rpc::SessionList sessions;
    if (filter) {
      sessions.sessions = session_list_for(filter->workspace_ids, filter->include_trashed);
      support::MutexLock lock(state_->revisions_mutex);
      // Read after the list is built. If two notices went out meanwhile, the reply says 2; if none
      // did, it says 0 and the next notice carries 1.
      auto it = state_->revisions.find(revision_key);
      sessions.revision = it == state_->revisions.end() ? 0 : it->second;
    }
    subscribed.content = std::move(sessions);
    return reply(envelope_of(std::move(subscribed)));
  }

  // std::get throws for any other alternative, so a further kind of target needs a branch of its
  // own before this line.
  const auto& target = std::get<rpc::SessionSubscription>(*subscribe.target);
  if (!has_session(target.session_id) || is_expired(target.session_id)) return {};
  // The subscription is stored before the catch-up reads the store, so no event falls between
  // the two; an event published meanwhile waits, and goes only if the catch-up missed it.
  begin_catch_up(key, target.session_id);
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    state_->subscriptions.set(key, subscribe.subscription_id, SessionTarget{target.session_id});
  }
  std::string role = role_for(target.session_id);
  // A device without a cursor is caught up from 0.
  auto caught = state_->registry.state(target.session_id)->catch_up(target.cursor.value_or(0));
  // Must run after a failure too: while the mark is running, take_outbound holds back this
  // session's events and everything queued behind them. Passing 0 then claims nothing as carried,
  // and the maximum in end_catch_up keeps what an overlapping catch-up reported.
  end_catch_up(key, target.session_id, caught ? caught->through : 0);
  if (!caught) return {};  // the subscription stays: later events still reach the connection
  subscribed.content = std::move(caught->resume);
  subscribed.role = std::move(role);
  return reply(envelope_of(std::move(subscribed)));
}

std::vector<Envelope> SessionHub::on_unsubscribe(std::string_view key,
                                                 const rpc::Unsubscribe& unsubscribe) {
  std::optional<std::string> unfollowed;  // the session the connection no longer follows
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    const auto* sub = state_->subscriptions.find(key, unsubscribe.subscription_id);
    if (const auto* target = sub ? std::get_if<SessionTarget>(sub) : nullptr) {
      // Copied before the removal below, since target points into the stored subscription.
      unfollowed = target->session_id;
    }
    state_->subscriptions.remove(key, unsubscribe.subscription_id);
    // A connection may follow one session through two subscriptions. Ending the first leaves the
    // queue alone; only ending the last one drops the queued events.
    if (unfollowed && state_->subscriptions.follows(key, *unfollowed)) unfollowed.reset();
  }
  {
    support::MutexLock lock(state_->revisions_mutex);
    // Only list subscriptions have a counter; for a session subscription this erases nothing.
    state_->revisions.erase(RevisionKey{std::string(key), unsubscribe.subscription_id});
  }
  // Nothing of the session follows the reply: a device may subscribe again from the cursor it
  // holds then, and get each event once.
  if (unfollowed) drop_queued_events(key, *unfollowed);
  // Sent even when the id named no subscription, so repeating an unsubscribe does no harm.
  return reply(envelope_of(rpc::Unsubscribed{unsubscribe.subscription_id}));
}

}  // namespace agent_protocol_core::multi::hub
