// The connection-level handling: hello, welcome, notifications, the sessions list and the
// dispatch of every envelope to the step that handles its body.
#include "agent_protocol_core/multi/manager/session_manager.hpp"

#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

namespace agent_protocol_core::multi::manager {

namespace me = manager_event;

namespace {

// The order follows the alternatives of ManagerEvent, because name() picks an entry by the
// variant's index. The assertion below compares only the counts: an alternative added in the
// middle needs its name at the same place here, or later names shift without a compile error.
constexpr const char* kEventNames[] = {
    "Welcome",       "AgentNotification", "SummarySnapshot", "SummaryChanged",
    "SummaryResync", "ReplayRequired",    "SummaryRemoved",  "RoleChanged",
    "Transcript",    "History",           "HistoryFailed",   "HistoryDetail",
    "Event",         "StreamChunk",       "CommandAck",      "Unsubscribed",
    "Ignored"};
static_assert(std::size(kEventNames) == std::variant_size_v<ManagerEvent>);

}  // namespace

// The event must hold a value, since the index of a valueless variant lies far outside the table.
// The returned text is a literal and outlives the event.
const char* name(const ManagerEvent& event) {
  return kEventNames[event.index()];
}

SessionManager::SessionManager(std::string device_id, std::string token, ManagerSettings settings)
    : device_id_(std::move(device_id)), token_(std::move(token)), settings_(settings) {}

rpc::Envelope SessionManager::hello(std::string_view client_kind) const {
  rpc::Hello hello;
  hello.protocol_major = rpc::kProtocolMajor;
  hello.protocol_minor = rpc::kProtocolMinor;
  hello.token = token_;
  hello.client_kind = std::string(client_kind);
  hello.device_id = device_id_;
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(hello)};
}

// Another major version or a missing body is answered with Ignored before any state is touched.
// Otherwise the branch is chosen at compile time from the body's type, and the body is moved into
// the step that handles it.
ManagerEvent SessionManager::on_envelope(rpc::Envelope envelope) {
  // The minor version is not looked at: minors only add to the protocol.
  if (envelope.protocol_major != rpc::kProtocolMajor || !envelope.body) return me::Ignored{};
  return std::visit(
      [this](auto&& body) -> ManagerEvent {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, rpc::Welcome>) {
          // A new connection may follow other discovery revisions: let the next snapshot of
          // each pair replace the stored one whatever its revision.
          discovery_.clear_accepted_keys();
          capabilities_ = std::move(body.capabilities);
          return me::Welcome{};
        } else if constexpr (std::is_same_v<Body, rpc::AgentNotification>) {
          // A payload the cache refuses keeps the cache as it was; the caller still hears of
          // the notification.
          if (body.kind == "adapters.changed") {
            (void)discovery_.accept_reply("adapters.list", std::string_view(body.payload));
          } else if (body.kind == "adapter.models.changed") {
            (void)discovery_.accept_reply("adapter.models", std::string_view(body.payload));
          }
          return me::AgentNotification{std::move(body.kind), std::move(body.payload)};
        } else if constexpr (std::is_same_v<Body, rpc::CommandAck>) {
          return me::CommandAck{std::move(body)};
        } else if constexpr (std::is_same_v<Body, rpc::StreamChunk>) {
          return me::StreamChunk{std::move(body)};
        } else if constexpr (std::is_same_v<Body, rpc::Unsubscribed>) {
          // Nothing is erased here: unfocus() drops the session's state when it builds the
          // request, without waiting for this answer.
          return me::Unsubscribed{std::move(body.subscription_id)};
        } else if constexpr (std::is_same_v<Body, rpc::SessionRoleChanged>) {
          // The map takes copies, because the next line moves both strings into the event.
          roles_.insert_or_assign(body.session_id, body.role);
          return me::RoleChanged{std::move(body.session_id), std::move(body.role)};
        } else if constexpr (std::is_same_v<Body, rpc::SessionSummaryChanged>) {
          return on_summary_changed(std::move(body));
        } else if constexpr (std::is_same_v<Body, rpc::SessionSummaryRemoved>) {
          return on_summary_removed(std::move(body));
        } else if constexpr (std::is_same_v<Body, rpc::Subscribed>) {
          return on_subscribed(std::move(body));
        } else if constexpr (std::is_same_v<Body, rpc::Event>) {
          return on_event(std::move(body));
        } else if constexpr (std::is_same_v<Body, rpc::QueryReply>) {
          return on_query_reply(std::move(body));
        } else {
          // What only a client sends, Pong and AgentCommandAck: the caller routes those itself.
          return me::Ignored{};
        }
      },
      std::move(*envelope.body));
}

// A change counts only on top of a snapshot: while one is awaited, or without a list subscription,
// it is refused. With revision 5 held, 5 is refused as already seen and 6 or 9 passes.
bool SessionManager::list_change_applies(std::uint64_t revision) const {
  return list_subscription_id_ && !list_pending_ && (!list_revision_ || revision > *list_revision_);
}

ManagerEvent SessionManager::on_summary_changed(rpc::SessionSummaryChanged changed) {
  if (!list_change_applies(changed.revision)) return me::Ignored{};
  if (changed.summary) {
    // The key is copied out first, as the summary that contains it is moved into the map.
    std::string id = changed.summary->session_id;
    summaries_.insert_or_assign(std::move(id), std::move(*changed.summary));
  }
  // This has to be worked out before the held revision is overwritten. With 5 held, 6 follows on,
  // while 7 exceeds 5 + 1: the change is kept and 7 becomes the held revision, but the caller gets
  // SummaryResync because 6 was missed. A change without a summary still advances the revision.
  const bool skipped = list_revision_ && changed.revision > *list_revision_ + 1;
  list_revision_ = changed.revision;
  if (skipped) return me::SummaryResync{};
  return me::SummaryChanged{changed.revision};
}

ManagerEvent SessionManager::on_summary_removed(rpc::SessionSummaryRemoved removed) {
  // Revision 0 is the agent telling a session subscriber outside the list's order.
  if (removed.revision == 0) {
    // Such a notice leaves list_revision_ alone, and it is heeded only for a session with a
    // transcript subscription.
    if (!transcript_subscriptions_.contains(removed.session_id)) return me::Ignored{};
    forget(removed.session_id);
    return me::SummaryRemoved{std::move(removed.session_id)};
  }
  if (!list_change_applies(removed.revision)) return me::Ignored{};
  // The session is dropped even when a gap follows, and the SummaryResync returned then does not
  // name it.
  forget(removed.session_id);
  const bool skipped = list_revision_ && removed.revision > *list_revision_ + 1;
  list_revision_ = removed.revision;
  if (skipped) return me::SummaryResync{};
  return me::SummaryRemoved{std::move(removed.session_id)};
}

ManagerEvent SessionManager::on_subscribed(rpc::Subscribed subscribed) {
  if (!subscribed.content) return me::Ignored{};
  if (auto* list = std::get_if<rpc::SessionList>(&*subscribed.content)) {
    // An answer to a list subscription that has since been given another id must not overwrite the
    // current list.
    if (!list_subscription_id_ || *list_subscription_id_ != subscribed.subscription_id) {
      return me::Ignored{};
    }
    // While a snapshot is pending, whatever revision arrives is taken. Afterwards only an older
    // one is refused: with 5 held, 4 is ignored and 5 rebuilds the list.
    if (!list_pending_ && list_revision_ && list->revision < *list_revision_) return me::Ignored{};
    summaries_.clear();
    for (rpc::SessionSummary& summary : list->sessions) {
      std::string id = summary.session_id;
      summaries_.insert_or_assign(std::move(id), std::move(summary));
    }
    list_revision_ = list->revision;
    // From here on list_change_applies() lets changes through, measured against the revision just
    // stored.
    list_pending_ = false;
    return me::SummarySnapshot{list->revision};
  }

  auto& resume = std::get<rpc::SessionResume>(*subscribed.content);
  const std::string* session_id = nullptr;
  // The map is keyed by session, so the id is looked up by walking it. An id that focus() or
  // subscribe_session() no longer holds finds nothing, and its late answer is ignored.
  for (const auto& [session, subscription] : transcript_subscriptions_) {
    if (subscription == subscribed.subscription_id) {
      session_id = &session;
      break;
    }
  }
  if (!session_id) return me::Ignored{};
  // A copy, so the handlers below do not depend on the map entry staying in place.
  const std::string session = *session_id;
  // A resume without a body is treated as one with cursor 0 and no events.
  if (!resume.body) return on_events_resume(session, 0, {}, std::move(subscribed.role));
  if (auto* history = std::get_if<rpc::HistorySnapshot>(&*resume.body)) {
    return on_history_snapshot(session, std::move(*history), std::move(subscribed.role));
  }
  if (auto* snapshot = std::get_if<rpc::Snapshot>(&*resume.body)) {
    return on_events_resume(session, snapshot->cursor, std::move(snapshot->events),
                            std::move(subscribed.role));
  }
  auto& delta = std::get<rpc::Delta>(*resume.body);
  return on_events_resume(session, delta.cursor, std::move(delta.events),
                          std::move(subscribed.role));
}

// Drops what unfocus() drops and the summary as well, but builds no Unsubscribe. State newly kept
// per session has to be erased in both. The argument must not refer to a key inside one of these
// maps, as it is still read after the erasures.
void SessionManager::forget(const std::string& session_id) {
  summaries_.erase(session_id);
  transcript_subscriptions_.erase(session_id);
  views_.erase(session_id);
  windows_.erase(session_id);
  roles_.erase(session_id);
  in_order_.erase(session_id);
  buffered_.erase(session_id);
  latest_seen_.erase(session_id);
  replay_requested_.erase(session_id);
  // A reply that arrives later finds no entry in on_query_reply() and is ignored.
  std::erase_if(pending_history_,
                [&](const auto& entry) { return entry.second.session_id == session_id; });
  // The highest possible bound covers every sequence number, so no released event of the session
  // is left behind.
  drop_released(session_id, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace agent_protocol_core::multi::manager
