// Running asynchronous adapter work from the coordinator's synchronous code, and the
// coordinator's synchronous code from a connection's coroutine.
//
// The coordinator's methods hold ordinary mutexes and may wait on the store, on locks and on
// adapters, so they never run on an I/O thread: a connection coroutine hands them to a
// blocking pool with `run_blocking` and awaits the result. There they reach adapters through
// `auth_wait`, which starts the operation on the agent's I/O executor, where the adapters'
// pipes live, and blocks the pool thread until it has finished.
//
// A thread that is not one of those blocking workers (an I/O thread, or a thread of its own)
// must not wait on the agent's I/O executor: on an I/O thread it could be the very thread that
// executor needs. Such callers get the management executor instead, threads that nothing else
// waits on (CoordinatorExecutors::management, executors.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data_directory/error.hpp"
#include "support/async/offload.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::coordinator {

inline constexpr std::string_view kManagementTaskFailed = "Adapter management task failed.";
// What the coordinator answers while an adapter's sign-in holds its provider bridge.
inline constexpr std::string_view kSignInRunning = "authentication in progress";
// The refusal of a start while the adapter waits for its sign-in. Its code has always been its
// text on the wire, and the devices read it.
inline constexpr std::string_view kAuthenticationRequired = "adapter authentication required";
// A session whose runtime cannot be had (closing, or its start failed).
inline constexpr std::string_view kRuntimeUnavailable = "session.runtime_unavailable";
// The longest adapter id a device may name.
inline constexpr std::size_t kMaxAdapterIdBytes = 128;

// Where auth_wait runs an operation: on `adapter_io` from a blocking worker, on `management`
// from any other thread.
struct AdapterExecutors {
  boost::asio::any_io_executor adapter_io;
  boost::asio::any_io_executor management;
};

// Marks the current thread as a blocking worker for its lifetime: auth_wait may then wait on
// the agent's I/O executor from it.
class BlockingWorkerScope {
 public:
  BlockingWorkerScope();
  ~BlockingWorkerScope();
  BlockingWorkerScope(const BlockingWorkerScope&) = delete;
  BlockingWorkerScope& operator=(const BlockingWorkerScope&) = delete;

  static bool active();

 private:
  bool outer_;
};

namespace detail {

template <typename T>
struct AwaitableValue;
template <typename T, typename E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

template <typename R>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<R> task, std::optional<R>* out) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `op()` (an awaitable of a support::Expected<T, Error>) to its end and returns its
// result. The caller's thread is blocked throughout and keeps the locks it holds, so the
// operation must not need any of them. An operation that throws yields kManagementTaskFailed;
// nothing of the operation runs on after the return, so it may borrow the caller's data.
template <typename Op>
auto auth_wait(const AdapterExecutors& executors, Op&& op) ->
    typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type {
  using Result = typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type;
  // On a strand: both executors may run several threads, and an operation's own handlers (a
  // timer racing a request, say) must never run at the same time.
  const auto executor = boost::asio::make_strand(
      BlockingWorkerScope::active() ? executors.adapter_io : executors.management);
  std::optional<Result> result;
  std::promise<void> finished;
  boost::asio::co_spawn(executor, detail::store_result(op(), &result),
                        [&finished](std::exception_ptr) { finished.set_value(); });
  finished.get_future().wait();
  if (!result) return support::unexpected(std::string(kManagementTaskFailed));
  return std::move(*result);
}

// Runs the blocking `fn` on `pool` as a blocking worker (BlockingWorkerScope) and resumes the
// awaiting coroutine on its own executor with fn's result, as support::async::offload does.
// Exceptions of `fn` propagate to the awaiting coroutine.
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F fn) {
  return support::async::offload(boost::asio::any_io_executor(std::move(pool)),
                                 [fn = std::move(fn)]() mutable {
                                   BlockingWorkerScope scope;
                                   return fn();
                                 });
}

}  // namespace orbivel_agent::coordinator
