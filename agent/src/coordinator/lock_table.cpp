/*
 * Hands out one mutex per name for as long as somebody holds it. The table keeps weak references,
 * so the callers own the locks and the deleter of the last reference takes the entry out. Lookup,
 * size and deleter share the state's mutex, and the deleter reaches the state weakly, so a lock
 * may outlive its table.
 */
#include "coordinator/lock_table.hpp"

#include <map>

namespace orbivel_agent::coordinator {

struct LockTable::State {
  mutable std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> entries;
};

LockTable::LockTable() : state_(std::make_shared<State>()) {}
LockTable::~LockTable() = default;

NamedLock LockTable::get(std::string_view name) {
  std::lock_guard guard(state_->mutex);
  auto it = state_->entries.find(name);
  if (it != state_->entries.end()) {
    // An expired entry can still be here when its deleter has yet to get the table's mutex; it is
    // refilled below.
    if (auto held = it->second.lock()) return held;
  } else {
    it = state_->entries.emplace(std::string(name), std::weak_ptr<std::mutex>()).first;
  }
  // The last reference removes the entry, unless a newer lock took the name meanwhile.
  std::weak_ptr<State> table = state_;
  NamedLock lock(new std::mutex, [table, key = it->first](std::mutex* m) {
    delete m;
    if (auto state = table.lock()) {
      std::lock_guard guard(state->mutex);
      auto found = state->entries.find(key);
      if (found != state->entries.end() && found->second.expired()) state->entries.erase(found);
    }
  });
  it->second = lock;
  return lock;
}

std::size_t LockTable::size() const {
  std::lock_guard guard(state_->mutex);
  return state_->entries.size();
}

// Blocks until the mutex is free. The returned guard holds no reference, so the caller must keep
// `lock` alive longer than the guard.
std::unique_lock<std::mutex> lock_session(const NamedLock& lock) {
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace orbivel_agent::coordinator
