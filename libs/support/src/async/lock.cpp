/*
 * Hands out a single permit as a Guard, whose release passes it to a parked waiter or else marks
 * it free. The lock and its guards share one State, so a guard can still release after the
 * AsyncLock is gone. Destruction flags the State and wakes the waiters, which then end with
 * `closed`.
 */
#include "support/async/lock.hpp"

#include <utility>

namespace support::async {

struct AsyncLock::State : detail::Gate {
  bool held SUPPORT_GUARDED_BY(mutex) = false;
  bool destroyed SUPPORT_GUARDED_BY(mutex) = false;
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Give back the permit held so far; overwriting state_ alone would leave that lock held.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (!state_) return;
  {
    support::MutexLock lock(state_->mutex);
    // The permit passes straight to the longest waiter, so a newcomer cannot overtake it.
    if (!state_->wake_one()) state_->held = false;
  }
  state_.reset();
}

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

AsyncLock::~AsyncLock() {
  support::MutexLock lock(state_->mutex);
  state_->destroyed = true;
  state_->wake_all();
}

boost::asio::awaitable<Expected<AsyncLock::Guard, WaitError>> AsyncLock::lock() {
  auto state = state_;
  auto [ec] = co_await detail::park(state, [s = state.get()] {
    s->mutex.assert_held();
    // Once destroyed, this ends the wait without taking the permit, and the check after the wait
    // reports it.
    if (s->destroyed || s->held) return s->destroyed;
    s->held = true;
    return true;
  });
  if (ec) co_return unexpected(WaitError::cancelled);
  support::MutexLock lock(state->mutex);
  if (state->destroyed) co_return unexpected(WaitError::closed);
  // After a handover, held is still true from the previous owner, so it needs no setting here.
  co_return Guard(state);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  support::MutexLock lock(state_->mutex);
  if (state_->held || state_->destroyed) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

}  // namespace support::async
