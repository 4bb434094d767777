#include "coordinator/bridging.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orbivel_agent::coordinator {

namespace {

constexpr int kManagementWorkers = 2;

thread_local bool blocking_worker = false;

struct ManagementRuntime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};

  ManagementRuntime() {
    for (int i = 0; i < kManagementWorkers; ++i) {
      std::thread([this] { context.run(); }).detach();
    }
  }
};

}  // namespace

boost::asio::any_io_executor management_runtime() {
  // Never destroyed: tasks may still run on it while the process exits.
  static ManagementRuntime* runtime = new ManagementRuntime;
  return runtime->context.get_executor();
}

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
