// A session's history on the client: the first page a resume carries, the older pages and
// detail chunks that answer the manager's own queries.
#include <algorithm>
#include <utility>

#include "agent_protocol_core/multi/manager/session_manager.hpp"

namespace agent_protocol_core::multi::manager {

namespace me = manager_event;

ManagerEvent SessionManager::on_history_snapshot(const std::string& session_id,
                                                 rpc::HistorySnapshot snapshot,
                                                 std::optional<std::string> role) {
  auto page = history::read_history_page(snapshot.page);
  if (!page) return me::HistoryFailed{session_id, page.error().message()};
  if (page->session_id != session_id) {
    return me::HistoryFailed{session_id, std::string(kOtherSession)};
  }
  auto window = HistoryWindow::install(std::move(*page));
  if (!window) return me::HistoryFailed{session_id, std::move(window).error()};

  // The page accounts for every event up to its snapshot: what is held at or below it goes,
  // what is buffered above it may now follow on.
  const std::uint64_t snapshot_seq = window->snapshot_seq;
  windows_.insert_or_assign(session_id, std::move(*window));
  views_[session_id].cursor = snapshot_seq;
  in_order_.erase(session_id);
  std::uint64_t latest = snapshot_seq;
  if (auto buffered = buffered_.find(session_id); buffered != buffered_.end()) {
    Events& events = buffered->second;
    events.erase(events.begin(), events.upper_bound(snapshot_seq));
    if (!events.empty()) latest = std::max(latest, events.rbegin()->first);
  }
  drop_released(session_id, snapshot_seq);
  latest_seen_.insert_or_assign(session_id, latest);
  replay_requested_.erase(session_id);
  std::erase_if(pending_history_,
                [&](const auto& entry) { return entry.second.session_id == session_id; });
  promote_buffered(session_id);
  if (role) roles_.insert_or_assign(session_id, std::move(*role));
  return me::History{session_id};
}

ManagerEvent SessionManager::on_query_reply(rpc::QueryReply reply) {
  auto pending = pending_history_.find(reply.request_id);
  if (pending == pending_history_.end()) return me::Ignored{};
  PendingHistoryRequest request = std::move(pending->second);
  pending_history_.erase(pending);
  std::string& s = request.session_id;

  // A page asked for a boundary the window no longer has (it was reinstalled meanwhile)
  // belongs to nothing held: drop it and let the caller ask again.
  if (request.before) {
    auto window = windows_.find(s);
    if (window == windows_.end() || !window->second.before ||
        *window->second.before != *request.before) {
      return me::History{std::move(s)};
    }
  }
  if (reply.status != rpc::ReplyStatus::Ok) {
    std::string message =
        reply.error ? std::move(reply.error->message) : std::string(kHistoryLoadFailed);
    return me::HistoryFailed{std::move(s), std::move(message)};
  }
  if (!request.before) {
    auto chunk = history::read_detail_chunk(reply.payload);
    if (!chunk) return me::HistoryFailed{std::move(s), chunk.error().message()};
    return me::HistoryDetail{std::move(*chunk)};
  }
  auto page = history::read_history_page(reply.payload);
  if (!page) return me::HistoryFailed{std::move(s), page.error().message()};
  auto merged = merge_history(std::move(*page));
  if (!merged) return me::HistoryFailed{std::move(s), std::move(merged).error()};
  return me::History{std::move(s)};
}

support::Expected<void, std::string> SessionManager::merge_history(history::HistoryPage page) {
  auto window = windows_.find(page.session_id);
  if (window == windows_.end()) return support::unexpected(std::string(kHistoryNotLoaded));
  return window->second.merge(std::move(page), true);
}

const HistoryWindow* SessionManager::window(std::string_view session_id) const {
  auto found = windows_.find(session_id);
  return found == windows_.end() ? nullptr : &found->second;
}

}  // namespace agent_protocol_core::multi::manager
