/*
 * Keeps one shared bridge for each runtime key, together with the owners that use it. acquire
 * returns the live bridge or starts one; callers then register with add_owner and leave through
 * the release methods. An entry has idle_since set exactly while it has no owners, and idle_keys
 * reads that to report what has been unused long enough. take and drain remove entries and hand
 * the bridges to the caller. One mutex guards the map.
 */
#include "harness/pool.hpp"

#include <utility>

#include "harness/shared_bridge.hpp"

namespace orbivel_agent::harness {
namespace {

// A bridge whose transport has closed can never answer again.
bool is_dead(const std::shared_ptr<SharedBridge>& bridge) {
  // A missing bridge, or one without a client, does not count as dead.
  return bridge && bridge->client() && bridge->client()->is_closed();
}

}  // namespace

HarnessPool::HarnessPool(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

support::Expected<std::shared_ptr<SharedBridge>, Error> HarnessPool::acquire(RuntimeKey key,
                                                                             const Start& start) {
  std::shared_ptr<SharedBridge> replaced;  // released after the lock
  support::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && !is_dead(it->second.bridge)) {
    // Restarts the idle time of an unowned bridge, so that idle_keys does not report it before the
    // caller has added itself as an owner.
    if (it->second.owners.empty()) it->second.idle_since = now_();
    return it->second.bridge;
  }
  // Runs with the mutex held, so two callers with the same key cannot both start a process. start
  // must not call back into this pool, and other pool calls wait until it returns.
  auto started = start();
  if (started && it != entries_.end()) {
    // The old process is gone: its users keep their places on the new one. Dropping the dead
    // bridge also kills a child that stopped talking but still runs.
    replaced = std::move(it->second.bridge);
    it->second.bridge = *started;
    if (it->second.owners.empty()) it->second.idle_since = now_();
    return started;
  }
  // A failed start leaves the map as it was: a dead entry keeps its owners, and the next acquire
  // tries again.
  if (!started) return started;
  Pooled entry{{}, *started, now_()};
  entries_.emplace(std::move(key), std::move(entry));
  return started;
}

void HarnessPool::add_owner(const RuntimeKey& key, RuntimeOwner owner) {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // An owned entry has no idle time, however long its owners stay silent.
  it->second.idle_since.reset();
  it->second.owners.insert(std::move(owner));
}

void HarnessPool::add_session(const RuntimeKey& key, std::string session_id) {
  add_owner(key, RuntimeOwner::session(std::move(session_id)));
}

void HarnessPool::release_owner(const RuntimeKey& key, const RuntimeOwner& owner) {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.owners.erase(owner);
  if (it->second.owners.empty()) it->second.idle_since = now_();
}

void HarnessPool::release(const RuntimeKey& key, std::string session_id) {
  release_owner(key, RuntimeOwner::session(std::move(session_id)));
}

void HarnessPool::release_operation(const RuntimeKey& key, std::string operation_id) {
  release_owner(key, RuntimeOwner::operation(std::move(operation_id)));
}

std::size_t HarnessPool::hosted(const RuntimeKey& key) const {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.owners.size();
}

std::shared_ptr<SharedBridge> HarnessPool::take(const RuntimeKey& key) {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // The bridge is moved out before the erase, so its release is left to the caller, outside the
  // lock.
  auto bridge = std::move(it->second.bridge);
  entries_.erase(it);
  return bridge;
}

std::vector<RuntimeKey> HarnessPool::provider_keys(const std::string& provider) const {
  support::MutexLock lock(mutex_);
  std::vector<RuntimeKey> keys;
  for (const auto& [key, entry] : entries_) {
    if (key.provider == provider) keys.push_back(key);
  }
  return keys;
}

std::vector<RuntimeKey> HarnessPool::idle_keys(Clock::duration threshold) const {
  support::MutexLock lock(mutex_);
  const auto now = now_();
  std::vector<RuntimeKey> keys;
  for (const auto& [key, entry] : entries_) {
    // The limit is inclusive: with a threshold of 5 minutes, an entry idle since 10:00 is listed
    // from 10:05.
    if (entry.owners.empty() && entry.idle_since && now - *entry.idle_since >= threshold) {
      keys.push_back(key);
    }
  }
  return keys;
}

std::vector<std::shared_ptr<SharedBridge>> HarnessPool::drain() {
  std::unordered_map<RuntimeKey, Pooled, RuntimeKeyHash> removed;
  std::vector<std::shared_ptr<SharedBridge>> bridges;
  {
    support::MutexLock lock(mutex_);
    // The swap empties the pool in one step, and the bridges are then collected without holding
    // the lock.
    removed.swap(entries_);
  }
  for (auto& [key, entry] : removed) bridges.push_back(std::move(entry.bridge));
  return bridges;
}

}  // namespace orbivel_agent::harness
