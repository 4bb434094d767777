// Shared adapter processes, at most one per RuntimeKey, with who is using each.
//
// The pool never stops a process itself: `take` and `drain` hand bridges back to the caller,
// which shuts them down. Every operation takes the pool's lock once and never waits under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_directory/error.hpp"
#include "harness/runtime_key.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {

class SharedBridge;

struct RuntimeOwner {
  enum class Kind { session, operation };
  Kind kind;
  std::string id;

  static RuntimeOwner session(std::string id) { return {Kind::session, std::move(id)}; }
  static RuntimeOwner operation(std::string id) { return {Kind::operation, std::move(id)}; }
  auto operator<=>(const RuntimeOwner&) const = default;
};

class HarnessPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Start = std::function<support::Expected<std::shared_ptr<SharedBridge>, Error>()>;

  // `now` is the monotonic clock; tests pass their own.
  explicit HarnessPool(std::function<Clock::time_point()> now = Clock::now);

  // The key's bridge, started with `start` (under the pool's lock, so two acquires of one key
  // never start two processes) when the key has none, or when its bridge has closed (the
  // adapter died or stopped talking); its owners then stay with the new one. A start that
  // fails leaves the pool as it was.
  support::Expected<std::shared_ptr<SharedBridge>, Error> acquire(RuntimeKey key,
                                                                  const Start& start);

  void add_owner(const RuntimeKey& key, RuntimeOwner owner);
  void add_session(const RuntimeKey& key, std::string session_id);
  void release_owner(const RuntimeKey& key, const RuntimeOwner& owner);
  void release(const RuntimeKey& key, std::string session_id);
  void release_operation(const RuntimeKey& key, std::string operation_id);

  std::size_t hosted(const RuntimeKey& key) const;
  std::shared_ptr<SharedBridge> take(const RuntimeKey& key);
  std::vector<RuntimeKey> provider_keys(const std::string& provider) const;
  // Entries without owners for at least `threshold`.
  std::vector<RuntimeKey> idle_keys(Clock::duration threshold) const;
  std::vector<std::shared_ptr<SharedBridge>> drain();

 private:
  struct Pooled {
    std::set<RuntimeOwner> owners;
    std::shared_ptr<SharedBridge> bridge;
    std::optional<Clock::time_point> idle_since;  // present exactly while `owners` is empty
  };

  std::function<Clock::time_point()> now_;
  mutable support::Mutex mutex_;  // rank 3 of support/lock_order.hpp
  std::unordered_map<RuntimeKey, Pooled, RuntimeKeyHash> entries_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::harness
