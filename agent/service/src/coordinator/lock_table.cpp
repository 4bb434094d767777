/*
 * Gives callers that ask for the same name the same mutex for as long as one of them holds a
 * reference. The table itself keeps weak references: the deleter of the last reference frees the
 * mutex, then takes the table's own mutex to drop the entry.
 */
#include "coordinator/lock_table.hpp"

#include <map>

namespace orbivel_agent::coordinator {

struct LockTable::State {
  mutable support::Mutex mutex;  // a leaf lock (support/lock_order.hpp)
  std::map<std::string, std::weak_ptr<support::Mutex>, std::less<>> entries
      SUPPORT_GUARDED_BY(mutex);
};

LockTable::LockTable() : state_(std::make_shared<State>()) {}
LockTable::~LockTable() = default;

NamedLock LockTable::get(std::string_view name) {
  support::MutexLock guard(state_->mutex);
  auto it = state_->entries.find(name);
  if (it != state_->entries.end()) {
    // An expired entry can still be listed, since the count reaches zero before the deleter gets
    // the table's mutex; its slot then takes the new lock.
    if (auto held = it->second.lock()) return held;
  } else {
    it = state_->entries.emplace(std::string(name), std::weak_ptr<support::Mutex>()).first;
  }
  // The last reference removes the entry, unless a newer lock took the name meanwhile.
  std::weak_ptr<State> table = state_;
  NamedLock lock(new support::Mutex, [table, key = it->first](support::Mutex* m) {
    delete m;
    if (auto state = table.lock()) {
      support::MutexLock guard(state->mutex);
      auto found = state->entries.find(key);
      if (found != state->entries.end() && found->second.expired()) state->entries.erase(found);
    }
  });
  it->second = lock;
  return lock;
}

std::size_t LockTable::size() const {
  support::MutexLock guard(state_->mutex);
  return state_->entries.size();
}

std::unique_lock<support::Mutex> lock_session(const NamedLock& lock) {
  return std::unique_lock<support::Mutex>(*lock);
}

}  // namespace orbivel_agent::coordinator
