// A double-ended queue that allocates nothing until its first value.
//
// The standard library's deque allocates its map and a first block as soon as it is made, empty
// or not. An agent keeps thousands of idle sessions, each with a few queues that are empty for
// most of their lives (a broadcast's values, an inbox, frames held for the store): made on first
// use, the queues of an idle session cost a pointer each. Once made, the deque is kept, so a
// queue in use allocates no more often than a plain deque does.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace support {

template <typename T>
class LazyDeque {
 public:
  LazyDeque() = default;
  LazyDeque(LazyDeque&&) noexcept = default;
  LazyDeque& operator=(LazyDeque&&) noexcept = default;

  bool empty() const { return !values_ || values_->empty(); }
  std::size_t size() const { return values_ ? values_->size() : 0; }

  // The following require a value to be held.
  T& front() { return values_->front(); }
  const T& front() const { return values_->front(); }
  T& operator[](std::size_t index) { return (*values_)[index]; }
  void pop_front() { values_->pop_front(); }

  void push_back(T value) {
    if (!values_) values_ = std::make_unique<std::deque<T>>();
    values_->push_back(std::move(value));
  }

  void swap(LazyDeque& other) noexcept { values_.swap(other.values_); }

 private:
  std::unique_ptr<std::deque<T>> values_;
};

}  // namespace support
