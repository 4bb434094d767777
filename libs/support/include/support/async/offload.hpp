// Blocking work from a coroutine: the work runs on a worker pool and the coroutine resumes on its
// own executor afterwards, so an I/O thread never waits for a database or a file.
//
// The work itself cannot be interrupted: once started it runs to its end. A coroutine that was
// cancelled before it gets here does not start it (it ends at this wait, as at any other).
// Exceptions of the work propagate to the caller.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::async {

namespace detail {

template <typename R>
struct OffloadSlot {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct OffloadSlot<void> {
  std::exception_ptr error;
};

// A named function object rather than a lambda: g++ 12 destroys a capturing closure made inside
// a co_await expression twice.
template <typename W, typename R>
struct OffloadInitiation {
  boost::asio::any_io_executor pool;
  std::shared_ptr<W> work;
  std::shared_ptr<OffloadSlot<R>> slot;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto resume = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [handler = std::move(handler), resume = std::move(resume), work = work,
                             slot = slot]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
        } else {
          slot->value.emplace((*work)());
        }
      } catch (...) {
        slot->error = std::current_exception();
      }
      auto executor = resume.get_executor();
      boost::asio::post(executor, std::move(handler));
    });
  }
};

template <typename W, typename R>
boost::asio::awaitable<R> run_offloaded(boost::asio::any_io_executor pool,
                                        std::shared_ptr<W> work) {
  auto slot = std::make_shared<OffloadSlot<R>>();
  OffloadInitiation<W, R> initiation{std::move(pool), std::move(work), slot};
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

}  // namespace detail

// `work` is boxed at once, before any coroutine sees it.
template <typename F, typename W = std::decay_t<F>>
boost::asio::awaitable<std::invoke_result_t<W&>> offload(boost::asio::any_io_executor pool,
                                                         F&& work) {
  return detail::run_offloaded<W, std::invoke_result_t<W&>>(
      std::move(pool), std::make_shared<W>(std::forward<F>(work)));
}

}  // namespace support::async
