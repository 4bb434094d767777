/*
 * Runs a small io_context on its own threads, lends out its executor and joins the threads on
 * destruction. Beside it, a thread-local flag marks the current thread as a blocking worker for as
 * long as a scope object lives.
 */
#include "coordinator/bridging.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orbivel_agent::coordinator {

namespace {

constexpr int kManagementWorkers = 2;

thread_local bool blocking_worker = false;

}  // namespace

struct ManagementRuntime::Threads {
  boost::asio::io_context context;
  // Keeps run() from returning while no handler is queued; without it the threads would end at
  // once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> threads;
};

ManagementRuntime::ManagementRuntime() : threads_(std::make_unique<Threads>()) {
  for (int i = 0; i < kManagementWorkers; ++i) {
    threads_->threads.emplace_back([context = &threads_->context] { context->run(); });
  }
}

ManagementRuntime::~ManagementRuntime() {
  threads_->work.reset();
  // Handlers that have not started are dropped, while a running one finishes before its thread is
  // joined. Destruction must therefore not happen on one of these threads.
  threads_->context.stop();
  for (auto& thread : threads_->threads) thread.join();
}

boost::asio::any_io_executor ManagementRuntime::executor() const {
  return threads_->context.get_executor();
}

// Scopes nest: an inner one saves true and puts true back, so the flag stays set until the
// outermost scope ends.
BlockingWorkerScope::BlockingWorkerScope() : outer_(blocking_worker) {
  blocking_worker = true;
}

BlockingWorkerScope::~BlockingWorkerScope() {
  blocking_worker = outer_;
}

bool BlockingWorkerScope::active() {
  return blocking_worker;
}

}  // namespace orbivel_agent::coordinator
