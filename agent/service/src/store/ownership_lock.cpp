/*
 * Gives one holder at a time an exclusive flock on a lock file: acquire opens or creates it and
 * fails at once with kDatabaseOwned when the lock is taken elsewhere, and the destructor unlocks
 * it.
 */
#include "store/ownership_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orbivel_agent::store {

StoreResult<OwnershipLock> OwnershipLock::acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return support::unexpected(system_error(errno));
  // Owns fd from here, so the error returns below release it too.
  OwnershipLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return fail(kDatabaseOwned);
    return support::unexpected(system_error(errno));
  }
  return lock;
}

OwnershipLock::~OwnershipLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);  // the descriptor closes after
}

}  // namespace orbivel_agent::store
