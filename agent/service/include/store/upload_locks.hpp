// One asynchronous lock per attachment id, so that at most one content upload of an attachment
// runs at a time. The table holds its locks weakly: a lock lives while someone holds it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/async/lock.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::store {

class UploadLocks {
 public:
  // Drops the entries nobody holds any more, then answers the live lock of `attachment_id` or
  // a new one.
  std::shared_ptr<support::async::AsyncLock> lock_for(std::string_view attachment_id);

  // Entries kept at the moment, live or not yet dropped.
  std::size_t size();

 private:
  support::Mutex mutex_;
  std::map<std::string, std::weak_ptr<support::async::AsyncLock>, std::less<>> locks_
      SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::store
