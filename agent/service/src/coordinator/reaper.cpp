// The idle reaper: lets go of session runtimes nobody has used for a long while, then of pooled
// adapter processes that nobody owns any more.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"

namespace orbivel_agent::coordinator {

namespace asio = boost::asio;

// The reaper's timer lives on a strand of its own, so that a stop from any thread reaches it
// without racing its wait.
struct AgentCoordinator::ReaperTask {
  explicit ReaperTask(const asio::any_io_executor& io)
      : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;  // touched on the strand only
};

namespace {

asio::awaitable<void> reap_periodically(std::weak_ptr<AgentCoordinator> weak,
                                        std::shared_ptr<AgentCoordinator::ReaperTask> task,
                                        asio::any_io_executor blocking,
                                        std::chrono::steady_clock::duration period) {
  for (;;) {
    task->timer.expires_after(period);
    boost::system::error_code ignored;
    co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (task->stopped) co_return;
    {
      auto coordinator = weak.lock();
      if (!coordinator || coordinator->shutting_down()) co_return;
      co_await run_blocking(blocking, [&coordinator] {
        try {
          const auto& limits = coordinator->settings();
          return coordinator->reap_idle_runtimes(limits.session_idle_limit,
                                                 limits.harness.pool_idle_limit);
        } catch (...) {
          // One failed run must not end the reaper; the next one looks again.
          return std::size_t{0};
        }
      });
    }
  }
}

}  // namespace

void AgentCoordinator::start_runtime_cleanup() {
  support::MutexLock lock(reaper_mutex_);
  if (reaper_) return;
  reaper_ = std::make_shared<ReaperTask>(executors_.io);
  asio::co_spawn(
      reaper_->strand,
      reap_periodically(weak_self_, reaper_, executors_.blocking, settings_.reaper_period),
      asio::detached);
}

void AgentCoordinator::stop_runtime_cleanup() {
  std::shared_ptr<ReaperTask> task;
  {
    support::MutexLock lock(reaper_mutex_);
    task = reaper_;
  }
  if (!task) return;
  asio::post(task->strand, [task] {
    task->stopped = true;
    task->timer.cancel();
  });
}

std::size_t AgentCoordinator::reap_idle_runtimes(
    std::chrono::steady_clock::duration session_limit,
    std::chrono::steady_clock::duration process_limit) {
  auto shutdown = shutdown_gate_.read();
  // An adapter package or sign-in change in progress: this run leaves everything to the next.
  auto adapters = adapter_gate_.try_read();
  if (!adapters || shutting_down()) return 0;

  std::vector<std::string> idle;
  {
    support::MutexLock table(sessions_mutex_);
    for (const auto& [id, entry] : sessions_) {
      if (entry.runtime->idle_for(session_limit)) idle.push_back(id);
    }
  }
  std::size_t released = 0;
  for (const auto& id : idle) {
    // A session whose lock is taken has a command in progress: never wait for it.
    auto lock = session_lock(id);
    if (!lock->try_lock()) continue;
    support::MutexLock guard(*lock, std::adopt_lock);
    auto runtime = runtime_for(id);
    if (runtime && runtime->idle_for(session_limit) && release_session_unlocked(id)) ++released;
  }

  for (const auto& key : pool_.idle_keys(process_limit)) {
    auto lock = provider_lock(key.provider);
    if (!lock->try_lock()) continue;
    support::MutexLock guard(*lock, std::adopt_lock);
    const auto still_idle = pool_.idle_keys(process_limit);
    if (std::find(still_idle.begin(), still_idle.end(), key) == still_idle.end()) continue;
    {
      support::MutexLock table(endpoints_mutex_);
      auto it = endpoints_.find(key.provider);
      if (it != endpoints_.end()) {
        if (it->second->busy()) continue;
        endpoints_.erase(it);
      }
    }
    if (auto bridge = pool_.take(key)) {
      (void)auth_wait(adapter_work(), [&]() -> asio::awaitable<support::Expected<void, Error>> {
        co_await bridge->client()->shutdown();
        co_return support::Expected<void, Error>{};
      });
    }
  }
  return released;
}

}  // namespace orbivel_agent::coordinator
