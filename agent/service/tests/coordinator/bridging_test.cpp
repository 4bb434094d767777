// Running adapter work from blocking code, and blocking code from coroutines.
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/bridging.hpp"

namespace orbivel_agent::coordinator {
namespace {

namespace asio = boost::asio;
using Result = support::Expected<std::string, Error>;

// Checks on which executor auth_wait() runs an operation, and what becomes of its errors. A caller
// marked as a blocking worker gets the adapter executor; an I/O thread or a plain thread gets the
// management one. The fixture runs adapter_io on its own thread beside a management pool of two,
// and where_it_ran() reports which side resumed it.
class BridgingTest : public ::testing::Test {
 protected:
  BridgingTest() : work_(adapter_io.get_executor()) {
    thread_ = std::thread([this] { adapter_io.run(); });
  }
  ~BridgingTest() override {
    // Without the reset the guard would keep run() from returning, and the join would wait for
    // ever.
    work_.reset();
    thread_.join();
  }

  // Waits a moment on a timer of the executor it runs on, then reports where it ran.
  auto where_it_ran() {
    return [this]() -> asio::awaitable<Result> {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return adapter_io.get_executor().running_in_this_thread() ? "adapter io" : "elsewhere";
    };
  }

  asio::io_context adapter_io;
  asio::thread_pool management{2};
  // Declared after both contexts, since members are initialised in order and this one takes its
  // executors from them.
  AdapterExecutors executors{adapter_io.get_executor(), management.get_executor()};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(BridgingTest, ABlockingWorkerWaitsOnTheAdapterExecutor) {
  asio::thread_pool pool(1);
  std::promise<Result> done;
  // The wait blocks the pool's thread, which leaves the adapter_io thread free to run the
  // operation being waited for.
  asio::co_spawn(
      adapter_io,
      run_blocking(pool.get_executor(), [&] { return auth_wait(executors, where_it_ran()); }),
      [&](std::exception_ptr, Result result) { done.set_value(std::move(result)); });
  EXPECT_EQ(*done.get_future().get(), "adapter io");
  pool.join();
}

TEST_F(BridgingTest, AnIoThreadUsesTheManagementExecutor) {
  asio::io_context other;
  std::promise<Result> done;
  // Posted before run() starts, so run() finds work and returns once this handler is done.
  asio::post(other, [&] { done.set_value(auth_wait(executors, where_it_ran())); });
  std::thread io_thread([&] { other.run(); });
  EXPECT_EQ(*done.get_future().get(), "elsewhere");
  io_thread.join();
  // A plain thread of its own is no blocking worker either.
  EXPECT_EQ(*auth_wait(executors, where_it_ran()), "elsewhere");
}

TEST_F(BridgingTest, ErrorsPassUnchangedAndFaultsBecomeOneText) {
  auto failing = []() -> asio::awaitable<Result> {
    co_return support::unexpected(std::string("adapter connection closed"));
  };
  auto throwing = []() -> asio::awaitable<Result> {
    throw std::runtime_error("internal fault");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised when awaited
    // and not when the lambda is called.
    co_return std::string();
  };
  for (bool blocking_worker : {false, true}) {
    // The scope lasts for one pass: the first runs as a plain thread, the second as a blocking
    // worker, and both must give the same texts.
    std::optional<BlockingWorkerScope> scope;
    if (blocking_worker) scope.emplace();
    EXPECT_EQ(auth_wait(executors, failing).error().message, "adapter connection closed");
    EXPECT_EQ(auth_wait(executors, throwing).error().message, "Adapter management task failed.");
  }
}

TEST_F(BridgingTest, TheOperationMayBorrowTheCallersData) {
  std::string borrowed = "caller's";
  // Capturing by reference works because auth_wait() returns only after the operation has
  // finished.
  auto result =
      auth_wait(executors, [&]() -> asio::awaitable<Result> { co_return borrowed + " data"; });
  EXPECT_EQ(*result, "caller's data");
}

}  // namespace
}  // namespace orbivel_agent::coordinator
