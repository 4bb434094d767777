/*
 * Keeps one current connection per device in a table guarded by a mutex. A higher connection
 * number replaces a lower one, and the number then serves as proof of ownership: is_current and
 * remove_if_current act only on an exact match, so a displaced connection cannot remove its
 * successor.
 */
#include "lan/routes.hpp"

#include <string>
#include <utility>

namespace orbivel_agent::lan {

Registration MultiConnectionRoutes::register_route(std::string_view device,
                                                   std::uint64_t connection,
                                                   std::shared_ptr<WakeNotifier> notify,
                                                   SupersededSender superseded) {
  // Whatever leaves the table is destroyed after the mutex is released: a sender's signal
  // reaches into another connection's queue.
  SupersededSender leaving;
  // Declared outside the locked block so that its destructor, too, runs after the unlock.
  std::shared_ptr<WakeNotifier> leaving_notify;
  Registration result;
  {
    support::MutexLock lock(mutex_);
    auto it = entries_.find(device);
    // Equal numbers count as stale as well: with 7 in the table, 7 and 5 are turned away and 8
    // replaces it. The result names the connection that stays, or in the next branch the one
    // displaced.
    if (it != entries_.end() && it->second.connection >= connection) {
      result = {Registration::Outcome::stale, it->second.connection};
      leaving = std::move(superseded);
      leaving_notify = std::move(notify);
    } else if (it != entries_.end()) {
      result = {Registration::Outcome::replaced, it->second.connection};
      leaving = std::move(it->second.superseded);
      leaving_notify = std::exchange(it->second.notify, std::move(notify));
      it->second.connection = connection;
      it->second.superseded = std::move(superseded);
    } else {
      entries_.emplace(std::string(device),
                       Entry{std::move(notify), connection, std::move(superseded)});
    }
  }
  return result;
}

bool MultiConnectionRoutes::is_current(std::string_view device, std::uint64_t connection) const {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(device);
  return it != entries_.end() && it->second.connection == connection;
}

bool MultiConnectionRoutes::remove_if_current(std::string_view device, std::uint64_t connection) {
  // Holds the entry past the unlock, for the same reason as in register_route.
  std::optional<Entry> removed;
  {
    support::MutexLock lock(mutex_);
    auto it = entries_.find(device);
    if (it == entries_.end() || it->second.connection != connection) return false;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
  return true;
}

std::optional<std::uint64_t> MultiConnectionRoutes::wake(std::string_view device) const {
  support::MutexLock lock(mutex_);
  auto it = entries_.find(device);
  if (it == entries_.end()) return std::nullopt;
  // Notified under the lock, so the number returned belongs to the connection that was woken.
  it->second.notify->notify();
  return it->second.connection;
}

}  // namespace orbivel_agent::lan
