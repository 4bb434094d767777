// What the client sends, with the state each request leaves for its answer.
#include <string>
#include <utility>

#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "support/json/record.hpp"

namespace agent_protocol_core::multi::manager {
namespace {

// Stamps the body with the protocol version this client speaks, for all requests below.
rpc::Envelope envelope(rpc::envelope::Body body) {
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(body)};
}

}  // namespace

// One counter serves every prefix and the pings too, so a number is not shared between kinds:
// "sub-4" may be followed by "req-5".
std::string SessionManager::make_id(std::string_view prefix) {
  std::string id(prefix);
  id += std::to_string(next_id_++);
  return id;
}

// Takes a new id on each call, so on_subscribed() ignores snapshots still arriving for the
// previous one. Until the new snapshot comes, list_pending_ keeps list changes from being applied
// to the old summaries, which stay readable meanwhile.
rpc::Envelope SessionManager::subscribe_sessions_list(std::vector<std::string> workspace_ids,
                                                      bool include_trashed) {
  rpc::Subscribe subscribe;
  subscribe.subscription_id = make_id("sub-");
  subscribe.target = rpc::SessionsListSubscription{workspace_ids, include_trashed};
  list_subscription_id_ = subscribe.subscription_id;
  list_workspace_ids_ = std::move(workspace_ids);
  list_include_trashed_ = include_trashed;
  list_pending_ = true;
  list_revision_.reset();
  return envelope(std::move(subscribe));
}

// Keeps the id of the current list subscription and makes one only if there is none. The pending
// flag and the cleared revision have the same effect as in subscribe_sessions_list().
rpc::Envelope SessionManager::subscribe_sessions_list_with_options(
    std::vector<std::string> workspace_ids, bool include_trashed) {
  rpc::Subscribe subscribe;
  subscribe.subscription_id = list_subscription_id_ ? *list_subscription_id_ : make_id("sub-");
  subscribe.target = rpc::SessionsListSubscription{workspace_ids, include_trashed};
  list_subscription_id_ = subscribe.subscription_id;
  list_workspace_ids_ = std::move(workspace_ids);
  list_include_trashed_ = include_trashed;
  list_pending_ = true;
  list_revision_.reset();
  return envelope(std::move(subscribe));
}

// Unlike focus(), this replaces the session's subscription id each time and leaves its view and
// buffered events untouched. Answers under the replaced id then match no session.
rpc::Envelope SessionManager::subscribe_session(std::string session_id,
                                                std::optional<std::uint64_t> cursor) {
  rpc::Subscribe subscribe;
  subscribe.subscription_id = make_id("sub-");
  transcript_subscriptions_.insert_or_assign(session_id, subscribe.subscription_id);
  subscribe.target = rpc::SessionSubscription{std::move(session_id), cursor};
  return envelope(std::move(subscribe));
}

// Only builds the message; the manager's own records of the subscription stay. unfocus() is the
// call that also clears a session's state.
rpc::Envelope SessionManager::unsubscribe(std::string subscription_id) {
  return envelope(rpc::Unsubscribe{std::move(subscription_id)});
}

// Returns nothing when no window is installed or the window has no older boundary to ask from.
std::optional<rpc::Envelope> SessionManager::request_older_history(std::string_view session_id) {
  auto window = windows_.find(session_id);
  if (window == windows_.end() || !window->second.before) return std::nullopt;
  history::HistoryRequest request{std::string(session_id), window->second.before};
  rpc::Query query{make_id("req-"), std::string(kHistoryMethod),
                   support::json::write_text(request)};
  // The boundary is remembered so that on_query_reply() can compare it with the window's boundary
  // at that time and drop a page that no longer fits.
  pending_history_.insert_or_assign(query.request_id,
                                    PendingHistoryRequest{request.session_id, request.before});
  return envelope(std::move(query));
}

rpc::Envelope SessionManager::request_history_detail(std::string session_id, std::string item_id,
                                                     std::uint64_t snapshot_seq,
                                                     std::uint64_t offset) {
  history::DetailRequest request{session_id, std::move(item_id), snapshot_seq, offset};
  rpc::Query query{make_id("req-"), std::string(kHistoryDetailMethod),
                   support::json::write_text(request)};
  // The empty boundary marks this as a detail request: on_query_reply() then reads the payload as
  // a chunk, not as a page.
  pending_history_.insert_or_assign(query.request_id,
                                    PendingHistoryRequest{std::move(session_id), std::nullopt});
  return envelope(std::move(query));
}

rpc::Envelope SessionManager::command(std::string session_id, std::string method,
                                      std::string payload) {
  return envelope(
      rpc::Command{make_id("cmd-"), std::move(method), std::move(payload), std::move(session_id)});
}

// No pending entry is left, so on_query_reply() reports the reply as Ignored. The caller has to
// match the request id itself.
rpc::Envelope SessionManager::query(std::string method, std::string payload) {
  return envelope(rpc::Query{make_id("req-"), std::move(method), std::move(payload)});
}

rpc::Envelope SessionManager::agent_command(std::string method, std::string payload) {
  return envelope(rpc::AgentCommand{make_id("req-"), std::move(method), std::move(payload)});
}

// Draws on the counter of make_id(), so each ping carries a different number.
rpc::Envelope SessionManager::ping() {
  return envelope(rpc::Ping{next_id_++});
}

}  // namespace agent_protocol_core::multi::manager
