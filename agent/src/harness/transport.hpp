// The transport state a bridge client shares with its standard-output reader task.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "harness/bridge_client.hpp"
#include "harness/reply_slot.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {
// What the client shares with its reader task.
struct BridgeClient::Transport {
  explicit Transport(std::size_t capacity) : notifications(capacity), closed(false) {}

  // Closed first, then every waiting request failed, all under the pending lock's protocol:
  // a request either sees `closed` at registration or is registered in time to be failed.
  void fail() {
    closed.send(true);
    std::unordered_map<std::string, std::shared_ptr<ReplySlot>> failed;
    {
      support::MutexLock lock(pending_mutex);
      failed.swap(pending);
    }
    // Whoever fails the transport may hold the write permit or sit in a destructor: the
    // requesters resume later, on their executors.
    for (auto& [id, slot] : failed) {
      slot->fill(support::unexpected(std::string(kConnectionClosed)), ReplySlot::Resume::posted);
    }
  }

  // Called by the reader only: its requester may resume before this returns.
  void deliver(const std::string& id, Reply outcome) {
    std::shared_ptr<ReplySlot> slot;
    {
      support::MutexLock lock(pending_mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // nobody waits (any more): dropped
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->fill(std::move(outcome), ReplySlot::Resume::here_when_possible);
  }

  // Drops a request's entry; a reply that comes later finds none.
  void forget(const std::string& id) {
    support::MutexLock lock(pending_mutex);
    pending.erase(id);
  }

  support::Mutex pending_mutex;  // a leaf lock (support/lock_order.hpp)
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending
      SUPPORT_GUARDED_BY(pending_mutex);
  support::async::BroadcastSender<Notification> notifications;
  support::async::WatchSender<bool> closed;
};

}  // namespace orbivel_agent::harness
