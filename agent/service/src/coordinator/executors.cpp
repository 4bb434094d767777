#include "coordinator/executors.hpp"

#include <boost/asio/thread_pool.hpp>

namespace orbivel_agent::coordinator {

struct CoordinatorPools::Pools {
  explicit Pools(const Sizes& sizes)
      : blocking(sizes.blocking),
        runtime(sizes.runtime),
        management(sizes.management),
        refresh(sizes.refresh) {}
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool runtime;
  boost::asio::thread_pool management;
  boost::asio::thread_pool refresh;
};

CoordinatorPools::CoordinatorPools(Sizes sizes) : pools_(std::make_unique<Pools>(sizes)) {}

CoordinatorPools::~CoordinatorPools() {
  // Queued entries and refreshes still run (holding the coordinator weakly, they find it gone);
  // adapter and runtime store work that nobody waits for any more is dropped.
  pools_->refresh.join();
  pools_->blocking.join();
  pools_->management.stop();
  pools_->management.join();
  pools_->runtime.stop();
  pools_->runtime.join();
}

CoordinatorExecutors CoordinatorPools::executors(boost::asio::any_io_executor io) const {
  return {.io = std::move(io),
          .blocking = pools_->blocking.get_executor(),
          .runtime = pools_->runtime.get_executor(),
          .management = pools_->management.get_executor(),
          .refresh = pools_->refresh.get_executor()};
}

}  // namespace orbivel_agent::coordinator
