// The lock that keeps a second agent off a database: an exclusive advisory lock (flock) on the
// file "<database>.lock", held for as long as the store lives.
//
// The descriptor is close-on-exec: an adapter child process must never inherit it, or it would
// keep the lock alive after the agent ends and block the next start. The lock belongs to the
// open file description, so a second take in the same process is refused too.
#pragma once

#include <string>

#include "store/error.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_agent::store {

inline constexpr std::string_view kDatabaseOwned =
    "database is already owned by another Orbivel Agent";

class OwnershipLock {
 public:
  // Opens (creating when missing) and locks `lock_path` without waiting. A lock held elsewhere
  // fails with kDatabaseOwned; any other failure with the operating system's text.
  static StoreResult<OwnershipLock> acquire(const std::string& lock_path);

  OwnershipLock(OwnershipLock&& other) noexcept = default;
  OwnershipLock& operator=(OwnershipLock&&) = delete;
  OwnershipLock(const OwnershipLock&) = delete;
  ~OwnershipLock();  // unlocks (ignoring a failure) and closes; the file stays

  int descriptor() const { return fd_.get(); }

 private:
  explicit OwnershipLock(int fd) : fd_(fd) {}
  support::files::UniqueFd fd_;
};

}  // namespace orbivel_agent::store
