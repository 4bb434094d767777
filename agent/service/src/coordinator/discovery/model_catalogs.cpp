// The model catalog cache: "adapter.models" answered from memory or the store at once, the
// background refreshes that fill it, and the invalidation of an adapter's catalogs.
#include <algorithm>
#include <exception>
#include <random>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "coordinator/model_catalogs.hpp"
#include "replies.hpp"
#include "store/discovery_cache.hpp"
#include "support/async/timeout.hpp"
#include "support/json/record.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace discovery {

// Decides in order of weight. A running refresh rules out another; an explicit request overrides
// both freshness and the wait after a failure; otherwise the catalog must be stale or never
// fetched, and that wait must be over.
bool wants_refresh(const Entry& entry, bool asked, std::uint64_t now_ms) {
  if (entry.in_flight) return false;
  if (asked) return true;
  const bool blocked = now_ms < entry.retry_not_before;
  if (const auto& checked = entry.catalog.checked_at) {
    // A check time in the future, as after the clock was set back, counts as stale. Testing it
    // first also keeps the unsigned subtraction from wrapping: with now 900 and checked 1000 the
    // difference would be enormous.
    const bool stale = now_ms < *checked || now_ms - *checked >= kStaleAfterMs;
    return stale && !blocked;
  }
  return !blocked;
}

// Picks the entry whose loss costs least: one never fetched, else the one checked longest ago, so
// check times 500, 300 and 900 give the entry at 300. Entries being refreshed are passed over.
std::optional<CacheKey> eviction_candidate(const CatalogMap& catalogs) {
  const CatalogMap::value_type* best = nullptr;
  for (const auto& item : catalogs) {
    const Entry& entry = item.second;
    if (entry.in_flight) continue;
    if (!entry.catalog.checked_at) return item.first;  // never fetched: nothing is older
    if (best == nullptr || *entry.catalog.checked_at < *best->second.catalog.checked_at) {
      best = &item;
    }
  }
  // Reached with nothing chosen when the map is empty or all its entries are being refreshed; the
  // cache then reports itself busy.
  if (best == nullptr) return std::nullopt;
  return best->first;
}

// Joins both parts, so "abc" and 7 give "abc:7". A change in the launch setup or in the adapter's
// generation thus makes catalogs stored under the old text stop matching.
std::string fingerprint(std::string_view launch_hash, std::uint64_t generation) {
  return fmt::format("{}:{}", launch_hash, generation);
}

// The refresh tasks of one coordinator: counted from the moment they are queued until they end,
// so the coordinator's shutdown can wait for them; once closed, queued ones end unrun.
struct RefreshTasks {
  support::Mutex mutex;  // a leaf
  // Signalled when a task's count is given back; stop_model_refreshes waits on it.
  std::condition_variable changed;
  std::size_t pending SUPPORT_GUARDED_BY(mutex) = 0;
  // Goes from false to true once and is not reset, so no refresh starts after shutdown has begun.
  bool closed SUPPORT_GUARDED_BY(mutex) = false;
};

// Shared ownership lets a queued task still reach the counters after the coordinator itself is
// gone.
std::shared_ptr<RefreshTasks> make_refresh_tasks() {
  return std::make_shared<RefreshTasks>();
}

}  // namespace discovery

namespace {

namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_contracts::discovery::AdapterModels;
using agent_protocol_contracts::discovery::DiscoveryError;
using agent_protocol_contracts::discovery::write_adapter_models;
using agent_protocol_core::protocol::error::rejected;
using discovery::CacheKey;
using discovery::Entry;

constexpr std::string_view kChanged = "adapter.models.changed";
// Also steers the refresh: with this code the last catalog is kept, while the other failure codes
// replace it with an empty one.
constexpr std::string_view kDiscoveryFailed = "adapter.discovery_failed";
constexpr std::string_view kSignInRequired = "adapter.sign_in_required";
constexpr std::string_view kAdapterUnavailable = "adapter.unavailable";

struct ModelsParams {
  std::string id;
  std::string workspace_id;
  bool refresh = false;
};

// The pointer argument only selects the overload by type and is not read. The record description
// is built once, on first use.
const json::RecordSpec<ModelsParams>& json_record(const ModelsParams*) {
  static const json::RecordSpec<ModelsParams> spec{
      "Params",
      {json::required<&ModelsParams::id>("id"),
       json::required<&ModelsParams::workspace_id>("workspace_id"),
       json::defaulted<&ModelsParams::refresh>("refresh")}};
  return spec;
}

Envelope refused(const Query& query, std::string_view code, std::string_view message) {
  return query_reply(query, rpc::ReplyStatus::Rejected, {}, rejected(code, message));
}

// Makes a fresh name of 32 hex digits for each discovery, so that giving back the bridge concerns
// this run alone. The generator is per thread and needs no lock.
std::string discovery_owner() {
  thread_local std::mt19937_64 random(std::random_device{}());
  return fmt::format("discovery-{:016x}{:016x}", random(), random());
}

// Ends the task's count however the task ends.
struct TaskDone {
  // Holds the counters by shared pointer, so the destructor can reach them even when the
  // coordinator could no longer be locked.
  std::shared_ptr<discovery::RefreshTasks> tasks;
  ~TaskDone() {
    support::MutexLock lock(tasks->mutex);
    --tasks->pending;
    tasks->changed.notify_all();
  }
};

}  // namespace

std::uint64_t AgentCoordinator::now_ms() const {
  if (settings_.catalog_now_ms) return settings_.catalog_now_ms();
  return authentication::now_ms();
}

// Answers from the cache without waiting for the adapter. If a refresh is due, the reply shows the
// catalog as refreshing and the result follows later as a notification. The checks run from cheap
// to costly, with authentication first.
Envelope AgentCoordinator::adapter_models_query(std::string_view connection_key,
                                                const Query& query) {
  if (!hub_->is_authenticated(connection_key)) {
    return refused(query, "adapter.unauthorized", "Authenticate to the Agent first.");
  }
  auto params = json::read_text<ModelsParams>(query.payload);
  if (!params) return refused(query, "adapter.invalid", "Invalid discovery request.");
  if (params->id.empty() || params->id.size() > kMaxAdapterIdBytes) {
    return refused(query, "adapter.invalid", "Invalid provider ID.");
  }
  auto found = workspace(params->workspace_id);
  if (!found) return refused(query, "workspace.unknown", "Unknown workspace.");
  const WorkspaceDescriptor descriptor = *found;

  std::string fingerprint;
  {
    auto launch = launch_config(params->id);
    if (!launch) return refused(query, kDiscoveryFailed, launch.error().message);
    // The environment is part of the key, so a changed variable gives a new fingerprint just as a
    // changed launch configuration does.
    const auto key = harness::RuntimeKey::with_environment(launch->config, launch->environment);
    auto generation = store::discovery_generation(store_, params->id);
    if (!generation) return refused(query, kDiscoveryFailed, display(generation.error()));
    fingerprint = discovery::fingerprint(key.fingerprint, *generation);
  }  // the package lease goes with the launch: nothing is started here

  auto catalog = cached_model_catalog(CacheKey{params->id, params->workspace_id}, fingerprint,
                                      descriptor, params->refresh);
  if (!catalog) return refused(query, kDiscoveryFailed, catalog.error().message);
  return query_reply(query, rpc::ReplyStatus::Ok, write_adapter_models(*catalog));
}

// Finds or creates the entry, queues a refresh if one is due and returns a copy. The table lock is
// held throughout, so two queries for the same key cannot both start a refresh.
support::Expected<AdapterModels, Error> AgentCoordinator::cached_model_catalog(
    const CacheKey& key, const std::string& fingerprint, const WorkspaceDescriptor& workspace,
    bool refresh) {
  support::MutexLock lock(catalogs_mutex_);
  auto it = model_catalogs_.find(key);
  if (it == model_catalogs_.end() || it->second.fingerprint != fingerprint) {
    // Room is needed only for a new key. An entry with an outdated fingerprint is replaced in
    // place and does not make the map grow.
    if (it == model_catalogs_.end() && model_catalogs_.size() >= discovery::kCacheCapacity) {
      auto evicted = discovery::eviction_candidate(model_catalogs_);
      if (!evicted) return support::unexpected(std::string(discovery::kBusy));
      model_catalogs_.erase(*evicted);
    }
    auto stored = store::load_discovery(store_, key.adapter_id, key.workspace_id, fingerprint);
    if (!stored) return support::unexpected(display(stored.error()));
    std::optional<AdapterModels> accepted;
    // A stored catalog is used only if it has the expected schema version and names this adapter
    // and workspace. Otherwise the entry starts as pending, as if nothing had been stored.
    if (*stored && (*stored)->schema_version == 2 && (*stored)->id == key.adapter_id &&
        (*stored)->workspace_id == key.workspace_id) {
      accepted = std::move(**stored);
    }
    auto revision = store::next_discovery_revision(store_);
    if (!revision) return support::unexpected(display(revision.error()));
    Entry entry;
    entry.catalog = accepted ? std::move(*accepted)
                             : AdapterModels::pending(key.adapter_id, key.workspace_id, *revision);
    entry.fingerprint = fingerprint;
    // Replacing an entry also drops its in_flight mark, so a refresh begun under the old
    // fingerprint can no longer write to it.
    it = model_catalogs_.insert_or_assign(key, std::move(entry)).first;
  }

  Entry& entry = it->second;
  if (discovery::wants_refresh(entry, refresh, now_ms())) {
    auto revision = store::next_discovery_revision(store_);
    if (!revision) return support::unexpected(display(revision.error()));
    // The revision doubles as the refresh's ticket: the task may publish only while the entry
    // still carries this number.
    entry.in_flight = *revision;
    entry.catalog.revision = *revision;
    entry.catalog.refreshing = true;
    entry.catalog.error.reset();
    // Called with the table lock held. That works because the task is posted and never runs inside
    // this call; run inline, it would wait for the same lock.
    spawn_model_refresh(key, fingerprint, workspace, *revision);
  }
  return entry.catalog;
}

// Counts the task before posting it. Counting inside the task would let a shutdown see zero while
// work was still queued.
void AgentCoordinator::spawn_model_refresh(CacheKey key, std::string fingerprint,
                                           WorkspaceDescriptor workspace, std::uint64_t revision) {
  auto tasks = refresh_tasks_;
  {
    support::MutexLock lock(tasks->mutex);
    if (tasks->closed) return;  // shut down: the entry stays as it is, nothing runs on
    ++tasks->pending;
  }
  // The weak reference keeps a queued task from prolonging the coordinator's life; the counters
  // are held strongly because the task must always give its count back.
  boost::asio::post(executors_.refresh, [weak = weak_self_, tasks, key = std::move(key),
                                         fingerprint = std::move(fingerprint),
                                         workspace = std::move(workspace), revision] {
    // Declared first so that it is destroyed last: the task lets go of the coordinator before the
    // count drops and shutdown can go on.
    TaskDone done{tasks};
    {
      support::MutexLock lock(tasks->mutex);
      // Shutdown may have come between queueing and running, so the flag is looked at again.
      if (tasks->closed) return;
    }
    auto self = weak.lock();
    if (!self) return;
    BlockingWorkerScope scope;
    self->refresh_model_catalog(key, fingerprint, workspace, revision);
  });
}

// Closes first and waits second, so the count can only fall while waiting. It must not be called
// from a refresh task, which would wait for its own end.
void AgentCoordinator::stop_model_refreshes() {
  auto& tasks = *refresh_tasks_;
  support::MutexLock lock(tasks.mutex);
  tasks.closed = true;
  tasks.mutex.wait(tasks.changed,
                   [&]() SUPPORT_REQUIRES(tasks.mutex) { return tasks.pending == 0; });
}

// Works in three steps: check the ticket under the table lock, talk to the adapter without it,
// then take it again to check the ticket and publish. Queries are thus answered from the cache
// during slow adapter work.
void AgentCoordinator::refresh_model_catalog(const CacheKey& key, const std::string& fingerprint,
                                             const WorkspaceDescriptor& workspace,
                                             std::uint64_t revision) {
  // Taken before the shutdown flag is read and held to the end, so the answer to that check stays
  // tied to the work that follows.
  auto shutdown_guard = shutdown_gate_.read();
  if (shutting_down()) return;
  auto adapter_guard = adapter_gate_.read();
  {
    support::MutexLock lock(catalogs_mutex_);
    auto it = model_catalogs_.find(key);
    // Spares the adapter work when the entry was evicted, invalidated or given another refresh
    // while this task was queued.
    if (it == model_catalogs_.end() || it->second.in_flight != revision) return;
  }

  // The adapter work, with no table lock held. Whatever goes wrong in it, the entry must leave
  // its refreshing state, or it would stay refreshing and unevictable for good.
  support::Expected<AdapterModels, DiscoveryError> outcome = support::unexpected(
      DiscoveryError{std::string(kDiscoveryFailed), std::string(kManagementTaskFailed)});
  try {
    outcome = discover_catalog(key, workspace);
  } catch (const std::exception&) {
  }

  support::MutexLock lock(catalogs_mutex_);
  auto it = model_catalogs_.find(key);
  // The ticket guards against a successor under the same key: if revision 12 was running and the
  // entry now carries 15, the result of 12 is dropped.
  if (it == model_catalogs_.end() || it->second.in_flight != revision ||
      it->second.fingerprint != fingerprint) {
    return;  // evicted, invalidated or re-keyed meanwhile
  }
  Entry& entry = it->second;
  // Cleared before the outcome is looked at, so on success and failure alike the entry can be
  // refreshed or evicted again.
  entry.in_flight.reset();
  // A revision that cannot be drawn still has to be newer than the refreshing one.
  auto next = store::next_discovery_revision(store_);
  // If the store cannot give a number and the refresh ran as 12, 13 is used, so clients comparing
  // revisions still take the result as newer.
  const std::uint64_t published = next ? *next : revision + 1;
  bool keep = true;
  if (outcome) {
    // The discovered catalog arrives with the placeholder revision and no check time from this
    // refresh, so both are filled in after the move.
    entry.catalog = std::move(*outcome);
    entry.catalog.revision = published;
    entry.catalog.checked_at = now_ms();
    entry.catalog.refreshing = false;
    entry.catalog.error.reset();
    entry.retry_not_before = 0;
  } else {
    if (outcome.error().code == kDiscoveryFailed) {
      // checked_at is left as it was too, so the catalog is not taken for freshly checked.
      keep = false;  // the last good catalog stays, in memory and in the store
    } else {
      // Sign-in missing or adapter unavailable: the old models are not offered any more, and this
      // emptied catalog is saved as well.
      entry.catalog = AdapterModels::pending(key.adapter_id, key.workspace_id, revision);
    }
    entry.catalog.revision = published;
    entry.catalog.refreshing = false;
    entry.catalog.error = std::move(outcome).error();
    // Holds back automatic retries only; a query that asks for a refresh is not bound by it.
    entry.retry_not_before = now_ms() + discovery::kRetryAfterFailureMs;
  }
  if (keep) {
    // A failed save is logged and no more, since the entry in memory already holds the result and
    // can serve queries.
    if (auto saved = store::save_discovery(store_, fingerprint, entry.catalog); !saved) {
      support::log::line("Model catalog persistence failed: {}", display(saved.error()));
    }
  }
  // Sent with the table lock still held, as in invalidate_model_catalogs, so notifications from
  // the two leave in the order of the changes they report.
  hub_->publish_agent_notification(kChanged, write_adapter_models(entry.catalog));
}

// Runs one discovery from the sign-in check to the release of the bridge and sorts failures by
// code. That code decides whether refresh_model_catalog keeps the previous catalog, so a new
// failure path must choose it with care.
support::Expected<AdapterModels, DiscoveryError> AgentCoordinator::discover_catalog(
    const CacheKey& key, const WorkspaceDescriptor& workspace) {
  if (auto ready = authentication_ready(key.adapter_id); !ready) {
    const auto code =
        ready.error().code == kAuthenticationRequired ? kSignInRequired : kAdapterUnavailable;
    return support::unexpected(DiscoveryError{std::string(code), std::move(ready).error().message});
  }
  const auto owner = discovery_owner();
  auto provider = provider_bridge(key.adapter_id, harness::RuntimeOwner::operation(owner));
  if (!provider) {
    return support::unexpected(
        DiscoveryError{std::string(kAdapterUnavailable), std::move(provider).error().message});
  }
  const auto limit = settings_.discovery_limit;
  const auto prepare_limit = settings_.discovery_prepare_limit;
  auto discovered = auth_wait(adapter_work(), [&] {
    return discover_within(key.adapter_id, provider->bridge, workspace, limit, prepare_limit);
  });
  // Comes before the result is examined, so the bridge is given back after a failed or timed-out
  // discovery as well as after a good one.
  pool_.release_operation(provider->key, owner);
  if (!discovered) {
    return support::unexpected(
        DiscoveryError{std::string(kDiscoveryFailed), std::move(discovered).error().message});
  }
  return std::move(*discovered);
}

// There are two layers of result: the outer one is empty when the time limit ran out, the inner
// one is the discovery's own success or error and is passed on unchanged.
boost::asio::awaitable<support::Expected<AdapterModels, Error>> AgentCoordinator::discover_within(
    std::string adapter_id, std::shared_ptr<harness::SharedBridge> bridge,
    WorkspaceDescriptor workspace, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration prepare_limit) {
  auto discovered = co_await support::async::with_timeout(
      discovery::discover_models(std::move(adapter_id), std::move(bridge), std::move(workspace),
                                 prepare_limit),
      limit);
  if (!discovered) co_return support::unexpected(std::string(discovery::kDiscoveryTimedOut));
  co_return std::move(*discovered);
}

// Clears the store first, then memory, then tells clients, all under the table lock so no query
// can refill an entry halfway. If the store refuses, memory is left untouched and no notification
// is sent.
support::Expected<void, Error> AgentCoordinator::invalidate_model_catalogs(
    std::string_view adapter_id) {
  support::MutexLock lock(catalogs_mutex_);
  auto stored = store::invalidate_discovery(store_, adapter_id);
  if (!stored) return support::unexpected(display(stored.error()));
  std::vector<std::string> workspace_ids = std::move(*stored);
  for (auto it = model_catalogs_.begin(); it != model_catalogs_.end();) {
    if (it->first.adapter_id != adapter_id) {
      ++it;
      continue;
    }
    // A refresh still running for it finds its entry gone and discards what it learns.
    workspace_ids.push_back(it->first.workspace_id);
    it = model_catalogs_.erase(it);
  }
  // A workspace can be known to the store, to memory or to both. With w1, w2 from the store and
  // w2, w3 from memory, one notification each goes out for w1, w2 and w3.
  std::sort(workspace_ids.begin(), workspace_ids.end());
  workspace_ids.erase(std::unique(workspace_ids.begin(), workspace_ids.end()), workspace_ids.end());
  for (const auto& workspace_id : workspace_ids) {
    // Each pending catalog gets a revision of its own, drawn after the entries were dropped, which
    // marks it as newer than what clients last saw.
    auto revision = store::next_discovery_revision(store_);
    if (!revision) return support::unexpected(display(revision.error()));
    hub_->publish_agent_notification(
        kChanged, write_adapter_models(
                      AdapterModels::pending(std::string(adapter_id), workspace_id, *revision)));
  }
  return {};
}

}  // namespace orbivel_agent::coordinator
