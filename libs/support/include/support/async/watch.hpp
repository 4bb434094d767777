// A watched value: senders replace it, any number of receivers read it or wait for a change.
//
// Receivers see only the latest value, never a queue of them. The value stays readable after
// the last sender is gone; waiting then ends with `closed` (a dispatch signal relies on this: a
// request that ends before it was written drops its sender while the value is still false).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/gate.hpp"
#include "support/async/wait_error.hpp"
#include "support/expected.hpp"

namespace support::async {

namespace detail {
template <typename T>
struct WatchState : Gate {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value SUPPORT_GUARDED_BY(mutex);
  std::uint64_t version SUPPORT_GUARDED_BY(mutex) = 0;
  std::size_t senders SUPPORT_GUARDED_BY(mutex) = 1;
};
}  // namespace detail

// A receiver must outlive its own pending waits (it keeps what it has seen).
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    support::MutexLock lock(state_->mutex);
    seen_ = state_->version;
  }

  // The current value; it does not count as seen for `changed`.
  T get() const {
    support::MutexLock lock(state_->mutex);
    return state_->value;
  }

  // True once every sender is gone.
  bool closed() const {
    support::MutexLock lock(state_->mutex);
    return state_->senders == 0;
  }

  // Waits until a value newer than the last one seen through this receiver has been sent.
  boost::asio::awaitable<Expected<T, WaitError>> changed() {
    auto state = state_;
    for (;;) {
      {
        support::MutexLock lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return state->value;
        }
        if (state->senders == 0) co_return unexpected(WaitError::closed);
      }
      const std::uint64_t seen = seen_;
      auto [ec] = co_await detail::park(state, [s = state.get(), seen] {
        s->mutex.assert_held();
        return s->version != seen || s->senders == 0;
      });
      if (ec) co_return unexpected(WaitError::cancelled);
    }
  }

  // Waits until the value satisfies `pred` (checked at once, then at every change); `closed`
  // when the senders went away with the value still failing it.
  template <typename Pred>
  boost::asio::awaitable<Expected<T, WaitError>> wait_for(Pred pred) {
    auto state = state_;
    for (;;) {
      std::uint64_t seen;
      {
        support::MutexLock lock(state->mutex);
        seen_ = seen = state->version;
        if (pred(state->value)) co_return state->value;
        if (state->senders == 0) co_return unexpected(WaitError::closed);
      }
      auto [ec] = co_await detail::park(state, [s = state.get(), seen] {
        s->mutex.assert_held();
        return s->version != seen || s->senders == 0;
      });
      if (ec) co_return unexpected(WaitError::cancelled);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// Copies are further senders of the same value; it closes when the last one goes.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender& other) : state_(other.state_) {
    support::MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }

  // Replaces the value and wakes every waiting receiver (also when it is equal to the old one).
  void send(T value) {
    support::MutexLock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
  }

  T get() const {
    support::MutexLock lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace support::async
