// What reaches connections outside a direct reply: session lists, summary and role notices,
// durable events, stream chunks and agent notifications.
#include <algorithm>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "hub_state.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;

namespace {

// The form in which devices receive a durable event, made of the event where it stands. Only a
// transcript item needs the store (the item version recorded at its seq); any other event's
// form is its preview.
void make_public(EventStore& store, Event& event) {
  if (event.kind == history::kItemEventKind) {
    // A rebuilt item replaces the event whole. When the store gives nothing back, control falls
    // through to the preview, so the event still goes out.
    if (auto rebuilt = store.history_event(event)) {
      event = std::move(*rebuilt);
      return;
    }
  }
  history::preview_event_in_place(event);
}

// `envelope` made the one that carries a durable event to devices: the event is moved in once
// and made public there.
const Envelope& carry_public(Envelope& envelope, EventStore& store, Event&& event) {
  envelope.protocol_major = rpc::kProtocolMajor;
  envelope.protocol_minor = rpc::kProtocolMinor;
  // The event is placed in the envelope first and rewritten there, so make_public works on the one
  // instance that is sent. The returned reference is to the caller's envelope, which must outlive
  // its use.
  auto& body = envelope.body.emplace(std::in_place_type<Event>, std::move(event));
  make_public(store, std::get<Event>(body));
  return envelope;
}

}  // namespace

// Works on copies of the summaries, because role_for locks summaries_mutex again through
// lifecycle_error and must not be called with it held. The list is therefore a snapshot: a session
// changed during the loop still appears with its copied meta.
std::vector<rpc::SessionSummary> SessionHub::session_list_for(
    const std::vector<std::string>& workspace_ids, bool include_trashed) {
  std::vector<std::pair<std::string, SummaryMeta>> copies;
  {
    support::MutexLock lock(state_->summaries_mutex);
    copies.assign(state_->summaries.begin(), state_->summaries.end());
  }
  const ListFilter filter{workspace_ids, include_trashed};
  // One clock reading serves the whole list, so all sessions are judged for expiry against the
  // same instant.
  const std::uint64_t time = now();
  std::vector<rpc::SessionSummary> list;
  for (const auto& [session_id, meta] : copies) {
    if (!is_visible(meta, filter, time)) continue;
    const std::string role = role_for(session_id);
    list.push_back(wire_summary(summary::project(state_->registry, session_id, meta, role)));
  }
  return list;
}

std::uint64_t SessionHub::bump_revision(std::string_view key, std::string_view subscription_id) {
  support::MutexLock lock(state_->revisions_mutex);
  // A missing counter is created at 0 and incremented before it is returned, so the first notice
  // after a list reply with revision 0 carries 1, the next 2.
  return ++state_->revisions[RevisionKey{std::string(key), std::string(subscription_id)}];
}

// Takes each lock briefly and one at a time, since role_for, bump_revision and enqueue lock for
// themselves. The notices are built from the meta copied here, not from later changes.
void SessionHub::fanout_summary(std::string_view session_id) {
  std::optional<SummaryMeta> meta;
  {
    support::MutexLock lock(state_->summaries_mutex);
    auto it = state_->summaries.find(session_id);
    if (it == state_->summaries.end()) return;
    meta = it->second;
  }
  std::vector<ListTarget> targets;
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    targets = state_->subscriptions.list_targets(*meta);
  }
  // One projection serves every target: the same session, meta and role for all of them.
  std::optional<rpc::SessionSummary> projected;
  for (const auto& target : targets) {
    // Taken before the kind of notice is chosen: a change and a removal both use up the next
    // revision of that list.
    const std::uint64_t revision = bump_revision(target.connection_key, target.subscription_id);
    const bool expired = hub::is_expired(*meta, now());
    bool include_trashed = false;
    {
      support::MutexLock lock(state_->subscriptions_mutex);
      // The subscription may have been removed or replaced since the targets were collected, so it
      // is looked up again. If it is gone or no longer a list, include_trashed stays false.
      const auto* sub = state_->subscriptions.find(target.connection_key, target.subscription_id);
      const auto* filter = sub ? std::get_if<ListFilter>(sub) : nullptr;
      include_trashed = filter != nullptr && filter->include_trashed;
    }
    // A trashed session that has not expired is a change for a list that includes trash and a
    // removal for one that does not. Once it has expired, both are told of a removal.
    if (!expired && (!meta->trashed_at || include_trashed)) {
      if (!projected) {
        projected = wire_summary(
            summary::project(state_->registry, session_id, *meta, role_for(session_id)));
      }
      enqueue(target.connection_key, session_id,
              envelope_of(rpc::SessionSummaryChanged{revision, *projected}));
    } else {
      enqueue(target.connection_key, session_id,
              envelope_of(rpc::SessionSummaryRemoved{revision, std::string(session_id)}));
    }
  }
}

void SessionHub::update_summary(std::string_view session_id, const SummaryChange& change) {
  {
    support::MutexLock lock(state_->summaries_mutex);
    auto it = state_->summaries.find(session_id);
    // A trashed session takes no changes, so the idle state that set_lifecycle gave it stays until
    // it is restored.
    if (it == state_->summaries.end() || it->second.trashed_at) return;
    apply_change(it->second, change);
  }
  fanout_summary(session_id);
}

// Goes to the connections that hold subscriptions, not just to followers of this session. The role
// is worked out after the subscriptions lock is released and is the same for all of them.
void SessionHub::fanout_role(std::string_view session_id) {
  std::vector<std::string> keys;
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    keys = state_->subscriptions.connections();  // sorted, each once
  }
  const std::string role = role_for(session_id);
  fan_out(keys, session_id, envelope_of(rpc::SessionRoleChanged{std::string(session_id), role}));
}

std::vector<std::string> SessionHub::transcript_devices(std::string_view session_id) {
  support::MutexLock lock(state_->subscriptions_mutex);
  return state_->subscriptions.followers(session_id);
}

void SessionHub::publish_event(std::string_view session_id, Event event) {
  // Events of an unknown session, or of one whose lifecycle refuses commands, are dropped here
  // without reaching a queue.
  if (!has_session(session_id) || lifecycle_error(session_id)) return;
  auto& store = state_->registry.state(session_id)->store();
  // Declared here because carry_public returns a reference into it, which fan_out reads while it
  // copies the envelope for each follower.
  Envelope envelope;
  fan_out(transcript_devices(session_id), session_id,
          carry_public(envelope, store, std::move(event)));
}

void SessionHub::publish_events(std::string_view session_id, std::vector<Event> events) {
  if (events.empty() || !has_session(session_id) || lifecycle_error(session_id)) return;
  const auto keys = transcript_devices(session_id);
  // Without followers the batch ends before any event is rebuilt or measured.
  if (keys.empty()) return;
  auto session = state_->registry.state(session_id);
  auto& store = session->store();
  std::vector<Envelope> envelopes;
  std::vector<std::size_t> sizes;
  envelopes.reserve(events.size());
  sizes.reserve(events.size());
  for (auto& event : events) {
    // Measured only after the event has its public form, since that is what gets queued. sizes[i]
    // belongs to envelopes[i], and enqueue_measured_all relies on that pairing.
    sizes.push_back(
        rpc::encoded_length(carry_public(envelopes.emplace_back(), store, std::move(event))));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The last connection may take the envelopes by move, so it has to come last. With three
    // followers, the calls for i = 0 and 1 copy and the one for i = 2 may leave the envelopes
    // moved from.
    enqueue_measured_all(keys[i], session_id, envelopes, sizes, i + 1 == keys.size());
  }
}

void SessionHub::publish_stream(std::string_view session_id, const StreamChunk& chunk) {
  if (!has_session(session_id) || lifecycle_error(session_id)) return;
  fan_out(transcript_devices(session_id), session_id, envelope_of(chunk));
}

void SessionHub::publish_agent_notification(std::string_view kind, std::string_view payload) {
  std::vector<std::string> keys;
  {
    // Every authenticated connection is addressed, with or without subscriptions. The keys are
    // copied out because fan_out calls is_authenticated, which takes this same mutex.
    support::MutexLock lock(state_->authenticated_mutex);
    keys.reserve(state_->authenticated.size());
    for (const auto& [key, credential] : state_->authenticated) keys.push_back(key);
  }
  fan_out(keys, "", envelope_of(rpc::AgentNotification{std::string(kind), std::string(payload)}));
}

}  // namespace agent_protocol_core::multi::hub
