// An unbounded queue with any number of senders and one receiver.
//
// Senders never wait. The receiver takes values in the order they were sent; once every sender is
// gone it drains what is left and then sees `closed`. Dropping the receiver discards the queue
// and makes later sends report failure.
#pragma once

#include <deque>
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
struct MpscState : Gate {
  std::deque<T> queue SUPPORT_GUARDED_BY(mutex);
  std::size_t senders SUPPORT_GUARDED_BY(mutex) = 1;
  bool receiver_alive SUPPORT_GUARDED_BY(mutex) = true;
};
}  // namespace detail

template <typename T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscSender(const MpscSender& other) : state_(other.state_) {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }

  // Queues the value; false when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    support::MutexLock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_one();
    return true;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <typename T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  // The next value; `closed` once the queue is empty and every sender is gone.
  boost::asio::awaitable<Expected<T, WaitError>> receive() {
    auto state = state_;
    if (!state) co_return unexpected(WaitError::closed);
    for (;;) {
      if (auto taken = take(*state)) co_return std::move(*taken);
      auto [ec] = co_await detail::park(state, [s = state.get()] {
        s->mutex.assert_held();
        return !s->queue.empty() || s->senders == 0 || !s->receiver_alive;
      });
      if (ec) co_return unexpected(WaitError::cancelled);
    }
  }

  // As `receive`, but nothing when the queue is empty and senders remain.
  std::optional<Expected<T, WaitError>> try_receive() {
    if (!state_) return Expected<T, WaitError>(unexpected(WaitError::closed));
    return take(*state_);
  }

 private:
  static std::optional<Expected<T, WaitError>> take(detail::MpscState<T>& state) {
    support::MutexLock lock(state.mutex);
    if (!state.receiver_alive) return Expected<T, WaitError>(unexpected(WaitError::closed));
    if (!state.queue.empty()) {
      Expected<T, WaitError> result(std::move(state.queue.front()));
      state.queue.pop_front();
      return result;
    }
    if (state.senders == 0) return Expected<T, WaitError>(unexpected(WaitError::closed));
    return std::nullopt;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    support::MutexLock lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->wake_all();
  }

  std::shared_ptr<detail::MpscState<T>> state_;
};

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc() {
  auto state = std::make_shared<detail::MpscState<T>>();
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace support::async
