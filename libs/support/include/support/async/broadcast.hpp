// A broadcast channel of fixed capacity: every value sent reaches every receiver subscribed at
// the time, in order.
//
// Senders never wait. When a receiver falls more than `capacity` values behind, the oldest ones
// are overwritten; its next receive reports how many it missed and it continues with the oldest
// value still held. A value is released once every receiver has taken it, and only values still
// to be taken occupy memory. Values sent while
// nobody is subscribed are dropped, and new receivers start with the next value sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/gate.hpp"
#include "support/expected.hpp"
#include "support/lazy_deque.hpp"

namespace support::async {

struct BroadcastError {
  enum class Kind { lagged, closed, cancelled };
  Kind kind;
  std::uint64_t missed = 0;  // for `lagged`: how many values were lost
};

namespace detail {
template <typename T>
struct BroadcastState : Gate {
  struct Slot {
    T value;
    std::size_t remaining = 0;  // receivers that have yet to take it
  };
  explicit BroadcastState(std::size_t capacity_in)
      : capacity(std::max<std::size_t>(capacity_in, 1)) {}

  // Sequence number of the oldest value held: every later one up to `head` is in `values`.
  std::uint64_t oldest() const SUPPORT_REQUIRES(mutex) { return head - values.size(); }
  Slot& slot(std::uint64_t seq) SUPPORT_REQUIRES(mutex) {
    return values[static_cast<std::size_t>(seq - oldest())];
  }
  // Lets go of the oldest values once every receiver has taken them. A value no receiver still
  // needs sits at the front (receivers take in order), so a channel whose receivers keep up
  // holds nothing, however large its capacity: the many idle channels of a long run cost little.
  void release_taken() SUPPORT_REQUIRES(mutex) {
    while (!values.empty() && values.front().remaining == 0) values.pop_front();
  }

  const std::size_t capacity;
  // Oldest first, at most `capacity`; made by the first value sent, so a channel nobody has used
  // costs nothing but its state.
  support::LazyDeque<Slot> values SUPPORT_GUARDED_BY(mutex);
  std::uint64_t head SUPPORT_GUARDED_BY(mutex) = 0;  // sequence number of the next value sent
  std::size_t senders SUPPORT_GUARDED_BY(mutex) = 1;
  std::size_t receivers SUPPORT_GUARDED_BY(mutex) = 0;
};
}  // namespace detail

// A receiver must outlive its own pending receive (it keeps its place in the channel).
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    support::MutexLock lock(state_->mutex);
    next_ = state_->head;
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value; `lagged` (once per gap) when values were overwritten before this receiver
  // took them; `closed` when every sender is gone and nothing is left to take.
  boost::asio::awaitable<Expected<T, BroadcastError>> receive() {
    auto state = state_;
    for (;;) {
      if (auto taken = take(*state)) co_return std::move(*taken);
      auto [ec] = co_await detail::park(state, [this, s = state.get()] {
        s->mutex.assert_held();
        return next_ < s->head || s->senders == 0;
      });
      if (ec) co_return unexpected(BroadcastError{BroadcastError::Kind::cancelled});
    }
  }

  // Until something waits to be taken: a value, a gap, or the channel's close; false when the
  // wait was cancelled. It holds no value while it waits, so a receiver that waits long (a relay
  // of an idle session, say) waits cheaply, and takes with `try_receive` once woken.
  boost::asio::awaitable<bool> wait() {
    auto state = state_;
    auto [ec] = co_await detail::park(state, [this, s = state.get()] {
      s->mutex.assert_held();
      return next_ < s->head || s->senders == 0;
    });
    co_return !ec;
  }

  // The same wait without a coroutine: `ready` runs once, posted to `executor`, when something
  // waits to be taken or `stopped` holds (at once when either does already), with
  // operation_aborted instead when the notice is cancelled first. A receiver served on demand
  // waits so at the cost of one entry in the channel, and takes with `try_receive` once called.
  // `stopped` runs under the channel's lock, as for `receive_unless`. Answers the notice's id
  // for `cancel_notice` (0 when `ready` was posted at once).
  using Notice = detail::Gate::Handler;
  std::uint64_t notify_when_ready(boost::asio::any_io_executor executor,
                                  const std::function<bool()>& stopped, Notice ready) {
    auto* s = state_.get();
    return s->enter(std::move(ready), std::move(executor), [this, s, &stopped] {
      s->mutex.assert_held();
      return next_ < s->head || s->senders == 0 || (stopped && stopped());
    });
  }
  // Cancels a notice not yet called; one called or cancelled already is left alone.
  void cancel_notice(std::uint64_t id) { state_->cancel(id); }

  // As `receive`, but nothing once `stopped` holds and no value is waiting: one wait for the
  // channel or another condition, without a second coroutine racing this one. `stopped` runs
  // under the channel's lock, so it must take no lock itself; whoever makes it hold calls the
  // sender's `wake_receivers` afterwards.
  boost::asio::awaitable<std::optional<Expected<T, BroadcastError>>> receive_unless(
      std::function<bool()> stopped) {
    auto state = state_;
    for (;;) {
      if (auto taken = take(*state)) co_return std::move(taken);
      if (stopped()) co_return std::nullopt;
      auto [ec] = co_await detail::park(state, [this, s = state.get(), &stopped] {
        s->mutex.assert_held();
        return next_ < s->head || s->senders == 0 || stopped();
      });
      if (ec) {
        co_return Expected<T, BroadcastError>(
            unexpected(BroadcastError{BroadcastError::Kind::cancelled}));
      }
    }
  }

  // As `receive`, but nothing when no value is waiting and senders remain.
  std::optional<Expected<T, BroadcastError>> try_receive() { return take(*state_); }

  // How many values of the channel this receiver has taken or lost, counted like `sent`.
  std::uint64_t position() const {
    support::MutexLock lock(state_->mutex);
    return std::max(next_, state_->oldest());
  }

  // How many values the channel has sent so far, as the sender's `sent`. Safe from any thread
  // while this receiver is not moved or destroyed.
  std::uint64_t sent() const {
    support::MutexLock lock(state_->mutex);
    return state_->head;
  }

 private:
  std::optional<Expected<T, BroadcastError>> take(detail::BroadcastState<T>& state) {
    support::MutexLock lock(state.mutex);
    if (next_ < state.oldest()) {
      const std::uint64_t missed = state.oldest() - next_;
      next_ = state.oldest();
      return Expected<T, BroadcastError>(
          unexpected(BroadcastError{BroadcastError::Kind::lagged, missed}));
    }
    if (next_ < state.head) {
      auto& slot = state.slot(next_++);
      if (--slot.remaining == 0) {
        Expected<T, BroadcastError> result(std::move(slot.value));
        state.release_taken();
        return result;
      }
      return Expected<T, BroadcastError>(slot.value);
    }
    if (state.senders == 0) {
      return Expected<T, BroadcastError>(unexpected(BroadcastError{BroadcastError::Kind::closed}));
    }
    return std::nullopt;
  }

  void leave() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    // Give up this receiver's share of the values it has not taken, so they can be released.
    for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->head; ++seq) {
      auto& slot = state_->slot(seq);
      if (slot.remaining > 0) --slot.remaining;
    }
    state_->release_taken();
    --state_->receivers;
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// Copies are further senders of the same channel; it closes when the last one goes.
template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    support::MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    support::MutexLock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }

  // Sends to every current receiver; returns how many there were (0: the value was dropped).
  std::size_t send(T value) {
    support::MutexLock lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    // A full channel overwrites its oldest value: the receivers behind it are told they lagged.
    if (state_->values.size() == state_->capacity) state_->values.pop_front();
    state_->values.push_back({std::move(value), state_->receivers});
    ++state_->head;
    state_->wake_all();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  // Has every waiting receiver ask its `receive_unless` condition again.
  void wake_receivers() {
    support::MutexLock lock(state_->mutex);
    state_->wake_all();
  }

  // How many values were sent to receivers since the channel was made.
  std::uint64_t sent() const {
    support::MutexLock lock(state_->mutex);
    return state_->head;
  }

  std::size_t receiver_count() const {
    support::MutexLock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace support::async
