// Which socket is a device's current agent-protocol connection.
//
// The session hub keeps one entry per device id, so two sockets of one device share it. The
// route table names the one socket that may drain and release that entry: the one with the
// highest connection number. A newer socket replaces an older one (whose superseded signal
// fires); an older socket that registers after a newer one is stale and refused.
//
// Every operation holds the table's own mutex for one map operation and never waits on anything
// else; signals of displaced entries are fired after the mutex is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agent_protocol_core/multi/hub/string_map.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {

// Wakes one connection. A wake-up given while the connection is busy is kept for its next turn;
// several of them collapse into one. Never blocks.
class WakeNotifier {
 public:
  virtual ~WakeNotifier() = default;
  virtual void notify() = 0;
};

// The sending half of a connection's superseded signal. Sending on it, or dropping it unsent,
// tells the connection that it is no longer the device's current route; it acts once.
class SupersededSender {
 public:
  SupersededSender() = default;
  explicit SupersededSender(std::function<void()> signal) : signal_(std::move(signal)) {}
  SupersededSender(SupersededSender&& other) noexcept : signal_(std::exchange(other.signal_, {})) {}
  SupersededSender& operator=(SupersededSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::exchange(other.signal_, {});
    }
    return *this;
  }
  ~SupersededSender() { send(); }

  void send() {
    if (auto signal = std::exchange(signal_, {})) signal();
  }

 private:
  std::function<void()> signal_;
};

struct Registration {
  enum class Outcome { registered, replaced, stale };
  Outcome outcome = Outcome::registered;
  // replaced: the number of the connection that was displaced; stale: the one that stays.
  std::uint64_t other = 0;
};

class MultiConnectionRoutes {
 public:
  // Makes the connection the device's current route unless one with an equal or larger number
  // is current (stale: the given notifier and sender are dropped, which signals the newcomer).
  // A displaced older entry's sender is fired.
  Registration register_route(std::string_view device, std::uint64_t connection,
                              std::shared_ptr<WakeNotifier> notify, SupersededSender superseded);
  bool is_current(std::string_view device, std::uint64_t connection) const;
  // Removes the entry only when it belongs to that connection.
  bool remove_if_current(std::string_view device, std::uint64_t connection);
  // Gives one wake-up to the device's current connection and returns its number.
  std::optional<std::uint64_t> wake(std::string_view device) const;

 private:
  struct Entry {
    std::shared_ptr<WakeNotifier> notify;
    std::uint64_t connection = 0;
    SupersededSender superseded;
  };

  // Held to hand a wake-up to a connection's event queue (support/lock_order.hpp).
  mutable support::Mutex mutex_;
  agent_protocol_core::multi::hub::StringMap<Entry> entries_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::lan
