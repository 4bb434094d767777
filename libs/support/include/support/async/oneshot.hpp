// A one-shot slot: one sender delivers at most one value to one receiver.
//
// Dropping the sender without sending closes the slot, so a receiver never waits on a value that
// can no longer come. Dropping the receiver makes later sends report failure.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/gate.hpp"
#include "support/async/wait_error.hpp"
#include "support/expected.hpp"

namespace support::async {

namespace detail {
template <typename T>
struct OneshotState : Gate {
  std::optional<T> value SUPPORT_GUARDED_BY(mutex);
  bool sent SUPPORT_GUARDED_BY(mutex) = false;
  bool sender_alive SUPPORT_GUARDED_BY(mutex) = true;
  bool receiver_alive SUPPORT_GUARDED_BY(mutex) = true;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value. False when the receiver is gone or a value was sent before.
  bool send(T value) {
    if (!state_) return false;
    support::MutexLock lock(state_->mutex);
    if (state_->sent || !state_->receiver_alive) return false;
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->wake_all();
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    support::MutexLock lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void close() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Waits for the value; `closed` when the sender went away without one (or it was taken).
  boost::asio::awaitable<Expected<T, WaitError>> receive() {
    auto state = state_;
    if (!state) co_return unexpected(WaitError::closed);
    for (;;) {
      if (auto taken = take(*state)) co_return std::move(*taken);
      auto [ec] = co_await detail::park(state, [s = state.get()] {
        s->mutex.assert_held();
        return s->value.has_value() || !s->sender_alive || !s->receiver_alive;
      });
      if (ec) co_return unexpected(WaitError::cancelled);
    }
  }

  // The value when it has arrived; `closed` when it never will; nothing while it may still come.
  std::optional<Expected<T, WaitError>> try_receive() {
    if (!state_) return Expected<T, WaitError>(unexpected(WaitError::closed));
    return take(*state_);
  }

 private:
  static std::optional<Expected<T, WaitError>> take(detail::OneshotState<T>& state) {
    support::MutexLock lock(state.mutex);
    if (state.value && state.receiver_alive) {
      Expected<T, WaitError> result(std::move(*state.value));
      state.value.reset();
      return result;
    }
    if (state.sent || !state.sender_alive || !state.receiver_alive) {
      return Expected<T, WaitError>(unexpected(WaitError::closed));
    }
    return std::nullopt;
  }

  void close() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
    state_->wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace support::async
