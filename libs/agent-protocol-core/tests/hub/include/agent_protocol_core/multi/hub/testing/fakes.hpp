// Stand-ins for the hub's other services: a token table with revocation, a delegate and a waker
// that record their calls, and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_core/multi/hub/clock.hpp"
#include "agent_protocol_core/multi/hub/services.hpp"

namespace agent_protocol_core::multi::hub::testing {

// Tokens admit one device (or any, when granted without one) under a credential id; revoking
// the credential makes it stale at once. Like the agent's access table it refuses device ids
// that are empty or longer than 128 bytes.
class FakeAuthorizer : public ConnectionAuthorizer {
 public:
  void grant(std::string token, std::string credential_id, std::string device_id = "");
  void revoke(std::string_view credential_id);

  std::optional<std::string> authorize(std::string_view device_id, std::string_view token) override;
  bool is_current(std::string_view credential_id) override;

 private:
  struct Grant {
    std::string credential_id;
    std::string device_id;  // empty: any device
  };
  std::mutex mutex_;
  std::map<std::string, Grant, std::less<>> tokens_;
  std::set<std::string, std::less<>> revoked_;
};

// Records every wake; `on_wake`, when set, runs inside the call (to call back into the hub the
// way the transport's waker does).
class RecordingWaker : public Waker {
 public:
  using Wake = std::pair<std::string, std::string>;  // (connection key, session id)

  std::function<void(std::string_view, std::string_view)> on_wake;

  void wake(std::string_view connection_key, std::string_view session_id) override;
  std::vector<Wake> wakes();
  void clear();

 private:
  std::mutex mutex_;
  std::vector<Wake> wakes_;
};

class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start = 1'700'000'000) : now_(start) {}
  void set(std::uint64_t now) { now_ = now; }
  void advance(std::uint64_t seconds) { now_ += seconds; }
  std::uint64_t now() const { return now_; }
  Clock clock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace agent_protocol_core::multi::hub::testing
