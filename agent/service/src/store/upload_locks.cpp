/*
 * Gives callers that name the same attachment id the same AsyncLock while one of them still holds
 * it, and forgets it afterwards.
 */
#include "store/upload_locks.hpp"

namespace orbivel_agent::store {

std::shared_ptr<support::async::AsyncLock> UploadLocks::lock_for(std::string_view attachment_id) {
  support::MutexLock guard(mutex_);
  // The map holds weak references, so entries whose lock has been released everywhere are swept on
  // each lookup.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto it = locks_.find(attachment_id);
  if (it != locks_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto fresh = std::make_shared<support::async::AsyncLock>();
  locks_.insert_or_assign(std::string(attachment_id), fresh);
  return fresh;
}

std::size_t UploadLocks::size() {
  support::MutexLock guard(mutex_);
  return locks_.size();
}

}  // namespace orbivel_agent::store
