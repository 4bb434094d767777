#include "coordinator/agent_coordinator.hpp"

#include <chrono>
#include <vector>

#include "coordinator/bridging.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "store/workspaces.hpp"
#include "support/async/task_set.hpp"

namespace orbivel_agent::coordinator {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;

std::shared_ptr<AgentCoordinator> AgentCoordinator::with_authorizer(
    store::SqliteStore store, std::shared_ptr<hub::ConnectionAuthorizer> authorizer,
    std::map<std::string, harness::HarnessConfig> adapters,
    std::vector<agent_protocol_contracts::rpc::Capability> capabilities, Recorder recorder,
    CoordinatorExecutors executors, CoordinatorSettings settings) {
  auto session_hub = std::make_shared<SessionHub>(std::make_shared<store::SqliteStore>(store),
                                                  std::move(capabilities), std::move(authorizer));
  return with_hub(std::move(store), std::move(session_hub), std::move(adapters),
                  std::move(recorder), std::move(executors), settings);
}

std::shared_ptr<AgentCoordinator> AgentCoordinator::with_hub(
    store::SqliteStore store, std::shared_ptr<SessionHub> hub,
    std::map<std::string, harness::HarnessConfig> adapters, Recorder recorder,
    CoordinatorExecutors executors, CoordinatorSettings settings) {
  std::shared_ptr<AgentCoordinator> coordinator(
      new AgentCoordinator(std::move(store), std::move(hub), std::move(adapters),
                           std::move(recorder), std::move(executors), settings));
  coordinator->weak_self_ = coordinator;
  return coordinator;
}

AgentCoordinator::AgentCoordinator(store::SqliteStore store, std::shared_ptr<SessionHub> hub,
                                   std::map<std::string, harness::HarnessConfig> adapters,
                                   Recorder recorder, CoordinatorExecutors executors,
                                   CoordinatorSettings settings)
    : hub_(std::move(hub)),
      store_(std::move(store)),
      relay_store_(std::make_shared<store::SqliteStore>(store_)),
      registry_(std::move(adapters)),
      pool_(settings.steady_now),
      recorder_(std::move(recorder)),
      executors_(std::move(executors)),
      settings_(settings),
      relays_(executors_.io) {
  // A store that cannot list its workspaces leaves the table empty; opening a folder again
  // registers it anew under the same id.
  if (auto rows = store::load_workspaces(store_)) {
    for (auto& row : *rows) {
      workspaces_.insert_or_assign(row.workspace_id,
                                   Workspace{row.workspace_id, std::move(row.canonical_path),
                                             std::move(row.name), row.hidden});
    }
  }
}

AgentCoordinator::~AgentCoordinator() {
  // After a shutdown there is nothing left to end here. Without one, the runtimes are retired
  // and the relays ended and awaited (only ended on an I/O thread: end_relays). Work of its
  // own still queued on its owner's pools holds it weakly and finds it gone; work that holds
  // it strongly has ended, or this would not run.
  for (auto& [id, entry] : close_runtime_table()) entry.runtime->retire();
  end_relays();
}

void AgentCoordinator::attach_managed_adapters(std::shared_ptr<ManagedAdapters> managed) {
  support::WriterLock lock(managed_mutex_);
  managed_adapters_ = std::move(managed);
}

void AgentCoordinator::attach_diagnostics(diagnostics::Recorder recorder) {
  support::MutexLock lock(diagnostics_mutex_);
  diagnostics_ = std::move(recorder);
}

void AgentCoordinator::begin_shutdown() {
  shutting_down_.store(true);
  stop_runtime_cleanup();
  // Every entry tests the flag under the gate's read side: once the write side has been had,
  // those that saw it clear have finished and all later ones see it set.
  shutdown_gate_.write().release();
}

namespace {

// Each takes what it ends as a parameter, so the coroutine frame owns it.
asio::awaitable<void> end_endpoint(std::shared_ptr<authentication::Endpoint> endpoint) {
  co_await endpoint->shutdown();
}

asio::awaitable<void> end_bridge(std::shared_ptr<harness::SharedBridge> bridge) {
  co_await bridge->client()->shutdown();
}

}  // namespace

void AgentCoordinator::shutdown() {
  // A refresh still talking to an adapter would take a new process from the pool drained below.
  stop_model_refreshes();
  {
    // Every runtime is stopped, settled with the stop's failure when that failed, and retired,
    // all of them at once.
    auto sessions = close_runtime_table();
    std::vector<std::shared_ptr<harness::runtime::HarnessRuntime>> runtimes;
    for (auto& [id, entry] : sessions) {
      if (auto runtime = entry.runtime->harness_runtime()) runtimes.push_back(std::move(runtime));
    }
    const auto limit = settings_.shutdown_stop_limit;
    (void)auth_wait(adapter_work(), [&]() -> asio::awaitable<support::Expected<void, Error>> {
      co_await harness::runtime::shut_down_async(std::move(runtimes), limit);
      co_return support::Expected<void, Error>{};
    });
    // Retired as the session table sees them (for a harness runtime, a second retire is
    // nothing more), and any other kind retired here.
    for (auto& [id, entry] : sessions) entry.runtime->retire();
  }
  // Their runtimes are retired; what a relay still reads finishes while the I/O executor runs.
  end_relays();

  std::unordered_map<std::string, std::shared_ptr<authentication::Endpoint>> endpoints;
  {
    support::MutexLock table(endpoints_mutex_);
    endpoints.swap(endpoints_);
  }
  // The sign-in endpoints and the pooled processes end all at once as well, each within its
  // own limit, so the whole takes about the longest of them.
  std::vector<std::shared_ptr<harness::SharedBridge>> bridges = pool_.drain();
  (void)auth_wait(adapter_work(), [&]() -> asio::awaitable<support::Expected<void, Error>> {
    support::async::TaskSet ends(co_await asio::this_coro::executor);
    for (auto& entry : endpoints) ends.spawn(end_endpoint(entry.second));
    for (auto& bridge : bridges) ends.spawn(end_bridge(bridge));
    co_await ends.join();
    co_return support::Expected<void, Error>{};
  });
}

bool AgentCoordinator::has_session(std::string_view session_id) {
  support::MutexLock lock(sessions_mutex_);
  return sessions_.contains(std::string(session_id));
}

void AgentCoordinator::register_runtime(std::string session_id, SessionEntry entry) {
  support::MutexLock lock(sessions_mutex_);
  sessions_.insert_or_assign(std::move(session_id), std::move(entry));
}

std::optional<std::string> AgentCoordinator::session_provider_id(std::string_view session_id) {
  support::MutexLock lock(sessions_mutex_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.runtime->provider_session_id();
}

std::optional<std::string> AgentCoordinator::check_agent_support() {
  support::ReaderLock lock(managed_mutex_);
  if (!managed_adapters_) return std::nullopt;
  auto allowed = managed_adapters_->coding_allowed();
  if (!allowed) return std::move(allowed).error().message;
  return std::nullopt;
}

std::uint64_t AgentCoordinator::unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace orbivel_agent::coordinator
