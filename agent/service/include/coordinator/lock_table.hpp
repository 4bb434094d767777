// Locks handed out by name: one mutex per session id, or per adapter id.
//
// The names come from clients (session ids in bulk requests, adapter ids in queries), so the
// table must not keep one entry per name ever seen: an entry lives exactly as long as somebody
// holds a reference to its mutex. While any caller holds one, every lookup of the name returns
// that same mutex; once the last reference is gone nobody can be holding or waiting for it, and
// the next lookup makes a fresh one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/mutex.hpp"

namespace orbivel_agent::coordinator {

using NamedLock = std::shared_ptr<support::Mutex>;

class LockTable {
 public:
  LockTable();
  ~LockTable();
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // The lock of `name`, made on first use. Lock it with lock_session.
  NamedLock get(std::string_view name);

  // Names with a live entry.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits for a session or provider lock. Coordinator entries run on blocking threads, never on
// an I/O thread, so the wait simply blocks. A std::unique_lock, not a support::MutexLock: the
// holder is returned, and kept in vectors, so it must move.
std::unique_lock<support::Mutex> lock_session(const NamedLock& lock);

}  // namespace orbivel_agent::coordinator
