// Focus: the sessions whose events the client wants, each under one subscription id for as
// long as it stays focused, so that a resubscription from another cursor (a replay) is
// answered under the id the client already routes.
#include <limits>
#include <utility>

#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "support/json/parse.hpp"

namespace agent_protocol_core::multi::manager {

rpc::Envelope SessionManager::focus(std::string session_id, std::uint64_t cursor) {
  auto [subscription, made] = transcript_subscriptions_.try_emplace(session_id);
  if (made) subscription->second = make_id("sub-");
  rpc::Subscribe subscribe;
  subscribe.subscription_id = subscription->second;

  TranscriptView& view = views_[session_id];
  if (view.cursor != cursor) {
    // Released events follow the old cursor: hold them all again and release what follows
    // the new one.
    Events& buffered = buffered_[session_id];
    if (auto in_order = in_order_.find(session_id); in_order != in_order_.end()) {
      buffered.merge(in_order->second);
      in_order->second.clear();
    }
    buffered.erase(buffered.begin(), buffered.upper_bound(cursor));
    drop_released(session_id, std::numeric_limits<std::uint64_t>::max());
    view.cursor = cursor;
    promote_buffered(session_id);
  }
  subscribe.target = rpc::SessionSubscription{std::move(session_id), cursor};
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(subscribe)};
}

std::optional<rpc::Envelope> SessionManager::unfocus(std::string_view session_id) {
  auto subscription = transcript_subscriptions_.find(session_id);
  if (subscription == transcript_subscriptions_.end()) return std::nullopt;
  rpc::Unsubscribe unsubscribe{std::move(subscription->second)};
  const std::string s(session_id);
  transcript_subscriptions_.erase(subscription);
  views_.erase(s);
  windows_.erase(s);
  roles_.erase(s);
  in_order_.erase(s);
  buffered_.erase(s);
  latest_seen_.erase(s);
  replay_requested_.erase(s);
  std::erase_if(pending_history_, [&](const auto& entry) { return entry.second.session_id == s; });
  drop_released(s, std::numeric_limits<std::uint64_t>::max());
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(unsubscribe)};
}

void SessionManager::apply_to_window(const rpc::Event& event) {
  if (event.kind != "harness.item") return;
  auto window = windows_.find(event.session_id);
  if (window == windows_.end()) return;
  auto item = support::json::parse(event.payload);
  if (!item) return;
  const support::json::Value* id = item->find("id");
  if (!id || !id->if_string()) return;

  // An item seen before keeps the place its first version gave it.
  std::uint64_t first_seq = event.seq;
  for (const HistoryItem& held : window->second.items) {
    const support::json::Value* held_id = held.item.find("id");
    if (held_id && *held_id == *id) first_seq = held.first_seq;
  }
  history::HistoryPage page;
  page.session_id = event.session_id;
  page.snapshot_seq = window->second.snapshot_seq;
  page.items.push_back(HistoryItem{first_seq, event.seq, std::move(*item), false});
  page.before = window->second.before;
  // An item the window cannot hold is left out; the next history page brings it.
  (void)window->second.merge(std::move(page), false);
}

}  // namespace agent_protocol_core::multi::manager
