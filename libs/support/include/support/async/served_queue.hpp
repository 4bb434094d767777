// A queue of work served one item at a time by a server that exists only while there is work.
//
// Nothing waits on an empty queue: the push that finds no server running asks its caller to start
// one, and the server ends when `next` finds the queue empty. Both decisions are taken under the
// queue's one lock, so an item pushed just as the server looks for the next one is either taken
// by that server or makes the push start a new one; it is never left unserved, and two servers
// never run at once. Whatever the server keeps between items (see `Serving`) passes from one
// server to the next through that lock.
#pragma once

#include <optional>
#include <utility>

#include "support/lazy_deque.hpp"
#include "support/mutex.hpp"

namespace support::async {

// What became of a pushed item.
enum class Pushed {
  refused,  // the queue is closed: the item is dropped
  queued,   // a running server will take it
  start,    // no server runs: the caller starts one, which begins with `next`
};

template <typename T>
class ServedQueue {
 public:
  // `served_from_start`: the queue begins as if a server ran (a start-up that serves what is
  // pushed meanwhile once it is done).
  explicit ServedQueue(bool served_from_start = false) : serving_(served_from_start) {}
  ServedQueue(const ServedQueue&) = delete;
  ServedQueue& operator=(const ServedQueue&) = delete;

  Pushed push(T item) {
    support::MutexLock lock(mutex_);
    if (closed_) return Pushed::refused;
    items_.push_back(std::move(item));
    if (serving_) return Pushed::queued;
    serving_ = true;
    return Pushed::start;
  }

  // The server's next item; none when the queue is empty or closed, and the server has ended.
  std::optional<T> next() {
    support::MutexLock lock(mutex_);
    if (closed_ || items_.empty()) {
      serving_ = false;
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // Refuses every later push and drops the items waiting (destroyed outside the lock).
  void close() {
    support::LazyDeque<T> dropped;  // made first, so destroyed after the lock is let go
    support::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }

 private:
  support::Mutex mutex_;  // a leaf lock
  support::LazyDeque<T> items_ SUPPORT_GUARDED_BY(mutex_);
  bool serving_ SUPPORT_GUARDED_BY(mutex_);
  bool closed_ SUPPORT_GUARDED_BY(mutex_) = false;
};

}  // namespace support::async
