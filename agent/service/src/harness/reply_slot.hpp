// Where one request waits for its reply.
//
// The reader hands the reply over and, when the requester's executor runs on the reader's own
// thread, resumes the requester in the same step: a reply then costs no extra round through the
// scheduler. Elsewhere, and whenever the caller asks for it, the requester resumes through its
// own executor. A parked requester counts as outstanding work of its executor, and cancelling
// its coroutine (a time limit) ends the wait without a reply.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/bridge_client.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {

class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  enum class Resume { here_when_possible, posted };

  // Keeps the first reply; later ones are dropped.
  void fill(Reply reply, Resume how) {
    std::optional<Waiter> waiter;
    {
      support::MutexLock lock(mutex_);
      if (filled_) return;
      filled_ = true;
      reply_.emplace(std::move(reply));
      waiter = release_waiter();
    }
    if (waiter) resume(std::move(*waiter), {}, how);
  }

  // The reply, or nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<Reply>> wait() {
    if (auto ready = take()) co_return ready;
    auto parked = park_until_filled();
    auto [ec] = co_await std::move(parked);
    if (ec) co_return std::nullopt;
    co_return take();
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;  // tracked: outstanding work while parked
  };

  // Cancellation of a parked wait; a late one (after the reply, or after the slot is gone)
  // finds nothing to do.
  class Cancellation {
   public:
    explicit Cancellation(std::weak_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    void operator()(boost::asio::cancellation_type_t) {
      auto slot = slot_.lock();
      if (!slot) return;
      std::optional<Waiter> waiter;
      {
        support::MutexLock lock(slot->mutex_);
        waiter = slot->release_waiter();
      }
      if (waiter) resume(std::move(*waiter), boost::asio::error::operation_aborted, Resume::posted);
    }

   private:
    std::weak_ptr<ReplySlot> slot_;
  };

  std::optional<Reply> take() {
    support::MutexLock lock(mutex_);
    if (!reply_) return std::nullopt;
    std::optional<Reply> out(std::move(reply_));
    reply_.reset();
    return out;
  }

  // Moved out by construction only: assigning an any_completion_handler recurses without end
  // in Asio 1.81.
  std::optional<Waiter> release_waiter() SUPPORT_REQUIRES(mutex_) {
    if (!waiter_) return std::nullopt;
    std::optional<Waiter> out(std::move(waiter_));
    waiter_.reset();
    return out;
  }

  // Not a coroutine: the initiation's closure lives outside any co_await expression (g++ 12
  // destroys such closures twice).
  boost::asio::awaitable<std::tuple<boost::system::error_code>> park_until_filled() {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          self->park(Handler(std::move(handler)), std::move(executor));
        },
        token);
  }

  void park(Handler handler, boost::asio::any_io_executor executor) {
    executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    auto cancellation = boost::asio::get_associated_cancellation_slot(handler);
    support::MutexLock lock(mutex_);
    if (filled_) {
      // The reply came between the first look and the park: never resumed from inside here.
      lock.unlock();
      resume(Waiter{std::move(handler), std::move(executor)}, {}, Resume::posted);
      return;
    }
    if (cancellation.is_connected()) cancellation.template emplace<Cancellation>(weak_from_this());
    waiter_.emplace(Waiter{std::move(handler), std::move(executor)});
  }

  static void resume(Waiter waiter, boost::system::error_code ec, Resume how) {
    auto executor = std::move(waiter.executor);
    auto run = [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); };
    if (how == Resume::posted) {
      boost::asio::post(executor, std::move(run));
    } else {
      boost::asio::dispatch(executor, std::move(run));
    }
  }

  support::Mutex mutex_;  // a leaf lock (support/lock_order.hpp)
  bool filled_ SUPPORT_GUARDED_BY(mutex_) = false;
  std::optional<Reply> reply_ SUPPORT_GUARDED_BY(mutex_);
  std::optional<Waiter> waiter_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::harness
