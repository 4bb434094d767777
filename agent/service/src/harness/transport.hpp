// The transport state a bridge client shares with its standard-output reader task.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    failed.store(true);
    closed.send(true);
    notifications.wake_receivers();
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

  // Every observer, called by the reader only; those that answer false are taken away.
  void tell_observers(const support::json::Value& message) {
    std::shared_ptr<const std::vector<BridgeClient::Observer>> current;
    {
      support::MutexLock lock(observers_mutex);
      current = observers;
    }
    if (!current) return;
    // Filled only when an observer leaves, so a message that keeps them all allocates nothing.
    std::vector<std::size_t> leaving;
    for (std::size_t i = 0; i < current->size(); ++i) {
      if (!(*current)[i](message)) leaving.push_back(i);
    }
    if (leaving.empty()) return;
    support::MutexLock lock(observers_mutex);
    // Others only ever append: the first entries are still the ones called here.
    auto kept = std::make_shared<std::vector<BridgeClient::Observer>>();
    for (std::size_t i = 0, next = 0; i < observers->size(); ++i) {
      if (next < leaving.size() && leaving[next] == i) {
        ++next;
      } else {
        kept->push_back((*observers)[i]);
      }
    }
    observers = std::move(kept);
  }

  // In place when the reader holds no list (every session runtime of a pooled adapter adds one,
  // so copying the list each time would cost the square of their number); a list the reader may
  // be calling is copied first.
  void add_observer(BridgeClient::Observer observer) {
    support::MutexLock lock(observers_mutex);
    if (!observers || observers.use_count() > 1) {
      auto grown = observers ? std::make_shared<std::vector<BridgeClient::Observer>>(*observers)
                             : std::make_shared<std::vector<BridgeClient::Observer>>();
      observers = std::move(grown);
    }
    observers->push_back(std::move(observer));
  }

  support::Mutex pending_mutex;  // a leaf lock (support/lock_order.hpp)
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending
      SUPPORT_GUARDED_BY(pending_mutex);
  support::async::BroadcastSender<Notification> notifications;
  support::async::WatchSender<bool> closed;
  // The same flag, readable without a lock (under the broadcast's, by a receiver's wait).
  std::atomic<bool> failed{false};
  // The reader calls a list without holding the lock: a list it has taken is never changed in
  // place. It takes one only under the lock, so one nobody else holds is the lock's alone.
  support::Mutex observers_mutex;  // a leaf lock
  std::shared_ptr<std::vector<BridgeClient::Observer>> observers
      SUPPORT_GUARDED_BY(observers_mutex);
};

}  // namespace orbivel_agent::harness
