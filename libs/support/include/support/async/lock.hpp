// An asynchronous lock with one permit, handed to waiters in the order they asked.
//
// Unlike a mutex it may be held across waits (it serialises whole operations, such as writing
// one frame). A waiter that is cancelled leaves the queue without the permit. Destroying the
// lock wakes its waiters with `closed`; a guard that outlives its lock releases harmlessly.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/gate.hpp"
#include "support/async/wait_error.hpp"
#include "support/expected.hpp"

namespace support::async {

class AsyncLock {
 public:
  struct State;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    bool owns() const { return state_ != nullptr; }
    // Hands the permit on now rather than at destruction.
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  boost::asio::awaitable<Expected<Guard, WaitError>> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support::async
