// Session runtimes: finding, starting and releasing the live engine of a session.
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>

#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "harness/bridge_methods.hpp"
#include "harness_session_runtime.hpp"
#include "store/session_rows.hpp"
#include "support/async/join_blocking.hpp"
#include "support/async/timeout.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;

constexpr std::string_view kSessionCleanupFailed = "session.cleanup_failed";
constexpr std::string_view kUnknown = "session.unknown";
constexpr std::string_view kTrashed = "session.trashed";
constexpr std::string_view kExpired = "session.expired";
constexpr std::string_view kCloseTimedOut = "session close timed out";
constexpr std::string_view kUnloadBusy =
    "Finish running work and pending approvals or questions before unloading sessions.";
constexpr std::string_view kUnloadFailed =
    "Session cleanup failed. Retry unloading before changing the adapter.";

Error store_failure(const store::StoreError& error) {
  return Error("store.error", hub::display(error));
}

// The session refusals whose code is also the text a device is shown.
Error refusal(std::string_view code) {
  return Error(std::string(code), std::string(code));
}

// A runtime that cannot be had is refused under the failure's own text as its code, as devices
// have always been answered; a code beneath it (the store's, a launch's) is this side's to read.
Error refusal(Error failure) {
  failure.code = failure.message;
  return failure;
}

bool bridge_closed(const SessionEntry& entry) {
  return entry.bridge != nullptr && entry.bridge->client()->is_closed();
}

// Whether the calling thread runs `executor`'s I/O context (a plain executor of one, or one
// that keeps it busy).
bool running_on(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                      asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = executor.target<Plain>()) return plain->running_in_this_thread();
  if (const auto* tracked = executor.target<Tracked>()) return tracked->running_in_this_thread();
  return false;
}

}  // namespace

std::shared_ptr<SessionRuntime> AgentCoordinator::runtime_for(std::string_view session_id) {
  support::MutexLock lock(sessions_mutex_);
  auto it = sessions_.find(std::string(session_id));
  return it == sessions_.end() ? nullptr : it->second.runtime;
}

support::Expected<std::shared_ptr<SessionRuntime>, Error> AgentCoordinator::ensure_runtime(
    std::string_view session_id) {
  return ensure_runtime_impl(session_id, false);
}

support::Expected<std::shared_ptr<SessionRuntime>, Error> AgentCoordinator::ensure_runtime_gated(
    std::string_view session_id) {
  return ensure_runtime_impl(session_id, true);
}

support::Expected<std::shared_ptr<SessionRuntime>, Error> AgentCoordinator::ensure_runtime_impl(
    std::string_view session_id, bool gate_held) {
  std::shared_ptr<SessionRuntime> runtime;
  bool closed = false;
  {
    support::MutexLock lock(sessions_mutex_);
    auto it = sessions_.find(std::string(session_id));
    if (it != sessions_.end()) {
      runtime = it->second.runtime;
      closed = bridge_closed(it->second);
    }
  }
  if (runtime) {
    if (!closed && !runtime->is_retired()) return runtime;
    if (closed) runtime->handle_bridge_disconnect();
    if (!release_session_unlocked(session_id)) {
      return support::unexpected(refusal(kSessionCleanupFailed));
    }
  }

  auto row = store::get_session_meta_row(store_, session_id);
  if (!row) return support::unexpected(refusal(store_failure(row.error())));
  if (!*row) return support::unexpected(refusal(kUnknown));
  const auto& meta = **row;
  if (meta.trashed_at) {
    const bool due =
        meta.purge_after && *meta.purge_after <= static_cast<std::int64_t>(unix_now_secs());
    return support::unexpected(refusal(due ? kExpired : kTrashed));
  }
  auto started =
      gate_held
          ? start_session_runtime_gated(session_id, meta.workspace_id, meta.harness, meta.title)
          : start_session_runtime(session_id, meta.workspace_id, meta.harness, meta.title);
  if (!started) return support::unexpected(refusal(std::move(started).error()));
  if (auto live = runtime_for(session_id)) return live;
  return support::unexpected(refusal(kRuntimeUnavailable));
}

support::Expected<void, Error> AgentCoordinator::start_session_runtime(
    std::string_view session_id, std::string_view workspace_id, std::string_view harness,
    std::string_view title) {
  // Adapter package and sign-in changes wait for starts in progress, and a start for them.
  auto gate = adapter_gate_.read();
  return start_session_runtime_gated(session_id, workspace_id, harness, title);
}

support::Expected<void, Error> AgentCoordinator::start_session_runtime_gated(
    std::string_view session_id, std::string_view workspace_id, std::string_view harness,
    std::string_view title) {
  const std::string id(session_id);
  {
    support::MutexLock lock(sessions_mutex_);
    if (runtimes_closed_) return support::unexpected(refusal(kRuntimeUnavailable));
    if (sessions_.contains(id)) return {};
  }
  auto ready = authentication_ready(harness);
  SUPPORT_RETURN_IF_ERROR(ready);
  auto provider = provider_bridge(harness, harness::RuntimeOwner::session(id));
  SUPPORT_RETURN_IF_ERROR(provider);
  // Whatever fails from here gives the session's share of the process back.
  auto give_back = [&](Error failure) {
    pool_.release(provider->key, id);
    return support::unexpected(std::move(failure));
  };
  if (auto found = workspace(workspace_id)) provider->config.default_workspace = found->path;

  // Read before the runtime starts, so that everything it stores (the settlement of a turn a
  // restart cut off included) lies after it and reaches the devices through the relay.
  auto cursor = store_.latest_cursor(session_id);
  if (!cursor) return give_back(store_failure(cursor.error()));
  auto runtime =
      start_harness_runtime(session_id, provider->config, provider->bridge, std::nullopt);
  if (!runtime) return give_back(store_failure(runtime.error()));
  (void)store::save_session_meta(store_, session_id, workspace_id, harness, title);
  auto receiver = (*runtime)->subscribe();
  if (!insert_started_runtime(id, SessionEntry{*runtime, provider->key, provider->bridge})) {
    (*runtime)->retire();
    return give_back(refusal(kRuntimeUnavailable));
  }
  auto summary = restored_summary(store_, session_id, SummaryMeta(workspace_id, harness, title));
  if (!summary) {
    // A runtime without a relay would run with its output reaching nobody: take it back.
    {
      support::MutexLock lock(sessions_mutex_);
      auto it = sessions_.find(id);
      if (it != sessions_.end() && it->second.runtime == *runtime) sessions_.erase(it);
    }
    (*runtime)->retire();
    return give_back(store_failure(summary.error()));
  }
  hub_->register_session(session_id, std::move(*summary));
  spawn_relay(id, **runtime, std::move(receiver), *cursor);
  return {};
}

support::Expected<std::shared_ptr<SessionRuntime>, store::StoreError>
AgentCoordinator::start_harness_runtime(
    std::string_view session_id, const harness::HarnessConfig& config,
    std::shared_ptr<harness::SharedBridge> bridge,
    std::optional<adapter_protocol::capabilities::CreateSessionResult> prepared) {
  std::optional<diagnostics::Recorder> recorder;
  {
    support::MutexLock lock(diagnostics_mutex_);
    recorder = diagnostics_;
  }
  harness::runtime::RuntimeStart start{.session_id = std::string(session_id),
                                       .store = store_,
                                       .config = config,
                                       .bridge = std::move(bridge),
                                       .diagnostics = std::move(recorder),
                                       .prepared = std::move(prepared),
                                       .executor = executors_.io,
                                       .blocking = executors_.runtime,
                                       .settings = settings_.harness};
  auto runtime = harness::runtime::HarnessRuntime::start(std::move(start));
  SUPPORT_RETURN_IF_ERROR(runtime);
  return std::shared_ptr<SessionRuntime>(
      std::make_shared<HarnessSessionRuntime>(std::move(*runtime)));
}

void AgentCoordinator::spawn_relay(std::string session_id, SessionRuntime& runtime,
                                   support::async::BroadcastReceiver<Envelope> receiver,
                                   std::uint64_t cursor) {
  auto delivery = deliveries_.get(session_id, cursor);
  // What the runtime stored before `receiver` was subscribed (its start's settlement of a turn a
  // restart cut off, say) was announced to nobody: the relay starts at once to hand it over.
  // Anything stored later is announced to the receiver, and starts the relay then.
  auto latest = store_.latest_cursor(session_id);
  const bool stored_since = !latest || *latest != cursor;
  // Refused only once the shutdown has ended the relays; the runtime is retired by then.
  auto spawn = [weak = weak_self_](asio::awaitable<void> task) {
    auto coordinator = weak.lock();
    return coordinator && coordinator->relays_.spawn(std::move(task));
  };
  runtime.on_event_stored(start_relay_on_output(
      relay_store_, hub_, std::move(session_id), std::move(receiver), std::move(delivery),
      executors_.runtime, settings_.relay, executors_.io, stored_since, std::move(spawn)));
}

bool AgentCoordinator::insert_started_runtime(const std::string& session_id, SessionEntry entry) {
  support::MutexLock lock(sessions_mutex_);
  if (runtimes_closed_) return false;
  sessions_.insert_or_assign(session_id, std::move(entry));
  return true;
}

std::unordered_map<std::string, SessionEntry> AgentCoordinator::close_runtime_table() {
  std::unordered_map<std::string, SessionEntry> sessions;
  support::MutexLock lock(sessions_mutex_);
  runtimes_closed_ = true;
  sessions.swap(sessions_);
  return sessions;
}

void AgentCoordinator::end_relays() {
  relays_.abort_all();
  // An ended relay stops at its next wait; a store read it is doing finishes first and hands
  // its completion to the I/O executor. Waiting for that on one of the executor's own threads
  // could hold the thread it needs.
  if (running_on(executors_.io)) return;
  support::async::join_blocking(relays_);
}

bool AgentCoordinator::release_session_unlocked(std::string_view session_id) {
  const std::string id(session_id);
  SessionEntry entry;
  {
    support::MutexLock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    entry = std::move(it->second);
    sessions_.erase(it);
  }
  entry.runtime->retire();
  if (!bridge_closed(entry)) {
    if (auto provider_id = entry.runtime->provider_session_id()) {
      if (!close_runtime(entry, *provider_id)) {
        support::log::line("adapter session cleanup failed");
        support::MutexLock lock(sessions_mutex_);
        sessions_.insert_or_assign(id, std::move(entry));
        return false;
      }
    }
  }
  pool_.release(entry.key, id);
  return true;
}

support::Expected<void, Error> AgentCoordinator::close_runtime(
    const SessionEntry& entry, const std::string& provider_session_id) {
  if (entry.bridge == nullptr) return {};
  const auto limit = settings_.close_limit;
  return auth_wait(adapter_work(), [&]() -> asio::awaitable<support::Expected<void, Error>> {
    auto closed = co_await support::async::with_timeout(
        harness::close_session(entry.bridge->client(), provider_session_id), limit);
    if (!closed) co_return support::unexpected(std::string(kCloseTimedOut));
    co_return std::move(*closed);
  });
}

support::Expected<void, Error> AgentCoordinator::release_provider_sessions(
    std::string_view adapter_id, std::string_view busy, std::string_view failed) {
  std::vector<std::string> ids;
  {
    support::MutexLock lock(sessions_mutex_);
    for (const auto& [id, entry] : sessions_) {
      if (entry.key.provider != adapter_id) continue;
      if (!entry.runtime->idle_for(std::chrono::steady_clock::duration::zero())) {
        return support::unexpected(std::string(busy));
      }
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    if (!release_session_unlocked(id)) return support::unexpected(std::string(failed));
  }
  return {};
}

support::Expected<void, Error> AgentCoordinator::unload_provider_sessions(
    std::string_view adapter_id) {
  return release_provider_sessions(adapter_id, kUnloadBusy, kUnloadFailed);
}

}  // namespace orbivel_agent::coordinator
