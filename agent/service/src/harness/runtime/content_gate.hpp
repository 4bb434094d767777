// Live content frames kept in the adapter's order with the stored items around them.
//
// The bridge's reader sends a content frame the moment it reads it: a frame waits neither for the
// pump's turn nor for the store. Only when a message the adapter wrote before the frame still has
// store work on its way (the item the frame belongs to, say, written just before it) does the
// frame wait here, until the pump's writes have passed that message; the writes then send it
// right after that message's event is published and before the work of any later message
// begins. So a device never gets a frame before the stored item that opened it, nor after a
// stored item the adapter wrote after the frame.
//
// Positions are those of the bridge's notification broadcast: the message at index i is passed
// once the pump's writes reach position i + 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "support/lazy_deque.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness::runtime {

class ContentGate {
 public:
  using Send = std::function<void()>;

  // The reader: the message at `index` leaves store work behind it.
  void store_work_at(std::uint64_t index) {
    support::MutexLock lock(mutex_);
    barrier_ = std::max(barrier_, index + 1);
  }

  // The reader: runs `send` here when no store work before it is on its way, else keeps it for
  // `reached`. Frames leave in the order given.
  template <typename F>
  void send_or_hold(F&& send) {
    {
      support::MutexLock lock(mutex_);
      if (releasing_ || !held_.empty() || reached_ < barrier_) {
        held_.push_back(Held{barrier_, Send(std::forward<F>(send))});
        return;
      }
    }
    // Nothing is held and nothing is being sent: later frames come from this same reader only
    // once this call returns, so none can overtake this one.
    send();
  }

  // The pump's writes have passed every message before `position`: the frames that waited for
  // them are sent, on the calling thread, before it goes on. No lock is held while one is sent.
  void reached(std::uint64_t position) {
    Send next;
    {
      support::MutexLock lock(mutex_);
      reached_ = std::max(reached_, position);
      // One thread sends at a time; the one sending takes what this call made ready too.
      if (releasing_ || !take_ready(next)) return;
      releasing_ = true;
    }
    for (;;) {
      next();
      support::MutexLock lock(mutex_);
      if (!take_ready(next)) {
        releasing_ = false;
        return;
      }
    }
  }

 private:
  struct Held {
    std::uint64_t barrier;
    Send send;
  };

  bool take_ready(Send& next) SUPPORT_REQUIRES(mutex_) {
    if (held_.empty() || held_.front().barrier > reached_) return false;
    next = std::move(held_.front().send);
    held_.pop_front();
    return true;
  }

  support::Mutex mutex_;  // a leaf lock: a frame is sent with it let go
  std::uint64_t barrier_ SUPPORT_GUARDED_BY(mutex_) = 0;  // to be reached before a frame leaves
  std::uint64_t reached_ SUPPORT_GUARDED_BY(mutex_) = 0;
  bool releasing_ SUPPORT_GUARDED_BY(mutex_) = false;
  support::LazyDeque<Held> held_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::harness::runtime
