// Where the coordinator's work runs, and the pools behind it.
//
// The coordinator makes no threads. Its owner (serve's runtime, or a test) hands it one
// CoordinatorExecutors and keeps the threads behind them until the coordinator is gone and its
// shutdown has returned. Work the coordinator leaves queued holds it only weakly, so running it
// after the coordinator has gone does nothing.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace orbivel_agent::coordinator {

struct CoordinatorExecutors {
  // Adapter processes and their pipes, delivery relays, timers.
  boost::asio::any_io_executor io;
  // Coordinator entries run for connection coroutines (run_blocking), the idle reaper's and the
  // Trash expiry's runs.
  boost::asio::any_io_executor blocking;
  // The store work of session runtimes and delivery relays.
  boost::asio::any_io_executor runtime;
  // Adapter work that a thread which is no blocking worker waits on (bridging.hpp).
  boost::asio::any_io_executor management;
  // Background model catalog refreshes; its threads bound how many talk to adapters at once.
  boost::asio::any_io_executor refresh;
};

// The threads behind every executor of CoordinatorExecutors but the I/O one, which is its
// owner's. They are four pools because each waits on another: an entry on `blocking` waits on
// adapter work (`io` or `management`) and on runtime store work (`runtime`), and a refresh
// holds its thread through a whole adapter conversation; in one pool, waiting work could take
// every thread from the work it waits for.
class CoordinatorPools {
 public:
  struct Sizes {
    std::size_t blocking = 8;
    std::size_t runtime = 4;
    std::size_t management = 2;
    std::size_t refresh = 2;  // at most two refreshes talk to adapters at once
  };

  explicit CoordinatorPools(Sizes sizes);
  CoordinatorPools() : CoordinatorPools(Sizes{}) {}
  // Joins every pool: queued entries and refreshes still run, management and runtime work
  // nobody waits for any more is dropped.
  ~CoordinatorPools();
  CoordinatorPools(const CoordinatorPools&) = delete;
  CoordinatorPools& operator=(const CoordinatorPools&) = delete;

  // The pools' executors, with `io` as the I/O executor.
  CoordinatorExecutors executors(boost::asio::any_io_executor io) const;

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace orbivel_agent::coordinator
