/*
 * Looks after the agent's adapter packages: it opens the package store, refreshes the catalog,
 * installs and removes packages and hands out what a launch needs. Slow work is first marked as
 * running, in operations_ or remote_, and then done on a worker thread that records its outcome,
 * which snapshot shows. manager_mutex_ is held for the whole of an install or a removal, while the
 * other mutexes are held briefly. Where locks nest, the order is manager, metadata, launches,
 * operations, unavailable. shut_down refuses new workers and joins those that run.
 */
#include "managed_adapters/managed_adapters.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "orbivel/build_info.hpp"
#include "orbivel_adapter_manager/remote/http_client.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::managed_adapters {

namespace fs = std::filesystem;
namespace json = support::json;
using support::unexpected;

namespace {

// Runs its function when the scope ends, however it ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  // The function must not throw: a destructor is noexcept by default, so an exception from it
  // would end the process.
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// An adapter id names its credentials directory, so it must be one path component.
bool path_component(std::string_view id) {
  // Without this an id such as "../x" would turn root/credentials/../x into root/x, outside the
  // credentials directory. An id with a dot inside it, such as "a.b", passes.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

std::set<std::string> ids_of(const std::vector<const am::catalog::Package*>& packages) {
  std::set<std::string> out;
  for (const auto* package : packages) out.insert(package->id);
  return out;
}

}  // namespace

json::Value Operation::to_value() const {
  json::Value out = json::Object{};
  // Missing values are written as null and not left out, so a reader finds the same four keys in
  // each operation.
  out["error"] = error ? json::Value(*error) : json::Value(nullptr);
  out["phase"] = phase;
  out["progress"] = progress ? progress->to_value() : json::Value(nullptr);
  out["request_id"] = request_id;
  return out;
}

// The refresh loop's stop signal; the loop thread holds only a weak reference to the owner.
struct ManagedAdapters::Loop {
  support::Mutex mutex;
  std::condition_variable changed;
  bool stopped SUPPORT_GUARDED_BY(mutex) = false;
};

am::catalog::Host ManagedAdapters::host() {
  return am::catalog::agent_host();
}

// Starts nothing by itself: open still has to activate the installed packages, and open_remote
// adds the remote catalog and the refresh loop.
ManagedAdapters::ManagedAdapters(fs::path root, am::manager::Manager manager, Metadata metadata,
                                 std::map<std::string, std::string> unavailable, Settings settings)
    : root_(std::move(root)),
      settings_(std::move(settings)),
      manager_(std::move(manager)),
      metadata_(std::move(metadata)),
      unavailable_(std::move(unavailable)) {}

// The workers use `this`, so they have to be joined before the members are destroyed. A second
// shut_down finds no workers left and does no harm.
ManagedAdapters::~ManagedAdapters() {
  shut_down();
}

ManagedAdapters::Opened ManagedAdapters::open(const fs::path& root, am::catalog::Catalog catalog,
                                              Settings settings) {
  const auto host_description = host();
  // Computed before the manager is opened, because that call moves the catalog away.
  Metadata metadata{.catalog = catalog, .available = ids_of(catalog.available(host_description))};
  auto manager = am::manager::Manager::open(root, host_description, std::move(catalog));
  SUPPORT_RETURN_IF_ERROR(manager);
  std::map<std::string, std::string> unavailable;
  // Kept apart from launches_: these packages count as installed and can be removed, but they
  // cannot be launched.
  for (auto& entry : manager->unavailable()) unavailable[entry.provider] = entry.version;

  auto self = std::make_shared<ManagedAdapters>(root, std::move(*manager), std::move(metadata),
                                                std::move(unavailable), std::move(settings));
  // Held through the loop below, as activate uses the manager. It takes launches_mutex_ inside,
  // which is the usual order.
  support::MutexLock held(self->manager_mutex_);
  auto installed = self->manager_.installed();
  SUPPORT_RETURN_IF_ERROR(installed);
  for (const auto& entry : *installed) {
    // A version that is installed but not current gets no launch entry.
    if (!entry.current) continue;
    // One package that cannot be activated makes the whole open fail.
    SUPPORT_RETURN_IF_ERROR(self->activate(self->manager_, entry.package.id));
  }
  auto cleaned = self->manager_.cleanup();
  SUPPORT_RETURN_IF_ERROR(cleaned);
  return self;
}

ManagedAdapters::Opened ManagedAdapters::open_remote(const fs::path& root,
                                                     am::catalog::Catalog builtin,
                                                     std::string_view endpoint, Settings settings) {
  auto remote = am::remote::RemoteCatalog::create(endpoint, root / "catalog-cache.json", host(),
                                                  orbivel::build_info::kVersion);
  SUPPORT_RETURN_IF_ERROR(remote);
  // A damaged or unreadable cache never stops the agent: the built-in catalog serves instead.
  std::optional<am::remote::CachedCatalog> cached;
  if (auto loaded = remote->load_cached(); loaded && *loaded) cached = std::move(**loaded);
  // The cached catalog is copied and not moved, since the cached record is stored whole in remote_
  // below.
  auto catalog = cached ? cached->catalog : std::move(builtin);

  auto opened = open(root, std::move(catalog), std::move(settings));
  if (!opened) return opened;
  auto self = *opened;
  {
    // Has to be filled before refresh_catalog is called, which returns an error while remote_ is
    // empty.
    support::MutexLock held(self->remote_mutex_);
    self->remote_ =
        RemoteState{.cached = std::move(cached),
                    .remote = std::make_shared<am::remote::RemoteCatalog>(std::move(*remote))};
  }
  // Forced, so a cached catalog that is still fresh does not prevent the refresh at start-up. It
  // runs on a worker, and open_remote does not wait for the network.
  SUPPORT_RETURN_IF_ERROR(self->refresh_catalog(true));
  self->start_loop();
  return self;
}

void ManagedAdapters::start_loop() {
  // Set before the worker starts, because shut_down needs loop_ to wake that thread. shut_down
  // reads the pointer without a lock, so the two must not run at the same time.
  loop_ = std::make_shared<Loop>();
  (void)start_worker([this, loop = loop_, interval = settings_.loop_interval] {
    while (true) {
      {
        support::MutexLock held(loop->mutex);
        // The wait comes before the refresh, so with an interval of one hour the loop asks for its
        // first refresh after an hour; the one at start-up is open_remote's. A stop wakes the wait
        // at once.
        if (loop->mutex.wait_for(loop->changed, interval, [&] {
              loop->mutex.assert_held();
              return loop->stopped;
            })) {
          return;
        }
      }
      (void)refresh_catalog(true);
    }
  });
}

// Starts a refresh in the background; success means that one was started, is already running or is
// not needed yet. A failure of the refresh itself shows up in last_error, as does a worker that
// could not be started.
support::Expected<void, Error> ManagedAdapters::refresh_catalog(bool force) {
  std::shared_ptr<am::remote::RemoteCatalog> remote;
  {
    support::MutexLock held(remote_mutex_);
    if (!remote_) return unexpected(std::string("remote catalog is not configured"));
    // Tested even when forced, so at most one refresh runs at a time.
    if (remote_->refreshing) return {};
    const auto now = std::chrono::steady_clock::now();
    if (!force) {
      if (remote_->cached && !remote_->cached->is_stale()) return {};
      // Counts from the last attempt, failed ones included, so frequent snapshots do not hammer an
      // unreachable service. With a retry interval of 60 seconds, an attempt 59 seconds ago blocks
      // a new one and an attempt 60 seconds ago does not.
      if (remote_->last_attempt && now - *remote_->last_attempt < settings_.retry_interval) {
        return {};
      }
    }
    // Flag and time are set under the same lock as the tests above, so two callers cannot both get
    // past them.
    remote_->refreshing = true;
    remote_->last_attempt = now;
    remote = remote_->remote;
  }
  auto body = [remote = std::move(remote)](ManagedAdapters& self) mutable {
    self.run_refresh(std::move(remote));
  };
  if (!spawn(std::move(body), settings_.on_refresh_done)) {
    support::MutexLock held(remote_mutex_);
    // No worker will run run_refresh and clear the flag, so it is cleared here; left set, it would
    // block all later refreshes.
    remote_->refreshing = false;
    remote_->last_error = "catalog refresh could not be started";
  }
  return {};
}

// Runs on a worker and without remote_mutex_ during the download, so snapshot can still read the
// state. It works on its own shared pointer to the remote catalog.
void ManagedAdapters::run_refresh(std::shared_ptr<am::remote::RemoteCatalog> remote) {
  std::optional<am::remote::CachedCatalog> record;
  // Set to a failure in advance, so a way out that assigns nothing is reported as one. It is
  // declared before the OnExit object, which reads it and is destroyed first.
  std::optional<std::string> failure = "catalog refresh stopped unexpectedly";
  // However the body ends, the outcome is recorded and the flag cleared, so that later
  // refreshes can run.
  OnExit record_outcome([&] {
    support::MutexLock held(remote_mutex_);
    if (!remote_) return;
    remote_->refreshing = false;
    if (record) {
      remote_->cached = std::move(record);
      remote_->last_error.reset();
    } else {
      // The earlier cached record stays in place after a failure; last_error alone changes.
      remote_->last_error = failure;
    }
  });
  try {
    auto client =
        settings_.catalog_client
            ? settings_.catalog_client()
            : std::make_shared<am::remote::HttpCatalogClient>(am::remote::catalog_http_settings());
    auto refreshed = remote->refresh(*client);
    failure.reset();
    if (!refreshed) {
      // The new record is kept only if the manager accepts its catalog too, so cached does not get
      // ahead of the catalog in use.
      failure = refreshed.error().message;
    } else if (auto replaced = replace_catalog(refreshed->catalog); !replaced) {
      failure = replaced.error().message;
    } else {
      record = std::move(*refreshed);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
}

support::Expected<void, Error> ManagedAdapters::replace_catalog(am::catalog::Catalog catalog) {
  // Waits for an install or a removal under way, so the catalog does not change beneath it.
  support::MutexLock held(manager_mutex_);
  auto replaced = manager_.replace_catalog(catalog);
  SUPPORT_RETURN_IF_ERROR(replaced);
  auto available = ids_of(manager_.available());
  support::MutexLock meta(metadata_mutex_);
  // Updated after the manager has accepted the catalog and while its lock is still held, so the
  // metadata follows the manager's catalog. After a refusal it stays as it was.
  metadata_ = Metadata{.catalog = std::move(catalog), .available = std::move(available)};
  return {};
}

am::catalog::AgentSupport ManagedAdapters::agent_support() {
  support::MutexLock held(metadata_mutex_);
  return metadata_.catalog.agent_support;
}

// Makes an installed package launchable: it takes a lease, prepares a private credentials
// directory and stores both as the launch entry. The caller holds manager_mutex_. Nothing is
// stored until each step has succeeded, so a failure leaves an earlier entry as it was.
support::Expected<void, Error> ManagedAdapters::activate(am::manager::Manager& manager,
                                                         const std::string& id) {
  auto lease = manager.resolve(id);
  SUPPORT_RETURN_IF_ERROR(lease);
  if (!path_component(id)) return unexpected(std::string("unknown first-party provider"));
  const auto credentials = root_ / "credentials" / id;
  std::error_code ec;
  // A directory that exists already is no error, so credentials from an earlier install are kept.
  fs::create_directories(credentials, ec);
  if (ec)
    return unexpected(fmt::format("cannot create {}: {}", credentials.string(), ec.message()));
  // Sets the mode on an existing directory too, and leaves access to the owner alone whatever the
  // umask was.
  if (::chmod(credentials.c_str(), 0700) != 0) {
    return unexpected(fmt::format("cannot restrict {}", credentials.string()));
  }
  auto canonical = fs::canonical(credentials, ec);
  if (ec)
    return unexpected(fmt::format("cannot resolve {}: {}", credentials.string(), ec.message()));

  // The path's bytes are passed on as they are: a replaced byte would name another directory.
  harness::Environment environment((*lease)->environment().begin(), (*lease)->environment().end());
  // Set after the package's own environment was copied, so a value of the same name from the
  // package is replaced.
  environment[std::string(kStorageVariable)] = canonical.native();
  support::MutexLock held(launches_mutex_);
  // Replaces the entry after an update. An adapter that is already running keeps the old package's
  // lease through its own copy.
  launches_[id] = Launch{.environment = std::move(environment), .lease = std::move(*lease)};
  return {};
}

support::Expected<void, Error> ManagedAdapters::coding_allowed() {
  const auto support = agent_support();
  if (support.status == am::catalog::AgentSupport::Status::supported) return {};
  // Reached for any status but supported; without a minimum version the text simply has a gap
  // there.
  return unexpected(fmt::format("Update the Agent to version {} or later to continue coding.",
                                support.minimum_version.value_or("")));
}

std::vector<std::string> ManagedAdapters::launchable_ids() {
  support::MutexLock held(launches_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, launch] : launches_) ids.push_back(id);
  return ids;  // the map keeps them in byte order
}

std::optional<coordinator::AdapterPresentation> ManagedAdapters::presentation(
    std::string_view adapter_id) {
  support::MutexLock held(launches_mutex_);
  auto found = launches_.find(std::string(adapter_id));
  if (found == launches_.end()) return std::nullopt;
  const auto& package = found->second.lease->package();
  return coordinator::AdapterPresentation{package.display_name, package.description};
}

// Three results are possible: an error while an operation on the adapter runs, an empty optional
// when it has no launch entry, and otherwise a copy of the environment with a share of the lease.
// That share is what remove_body counts to see whether the adapter is in use.
support::Expected<std::optional<coordinator::LaunchEntry>, Error> ManagedAdapters::launch(
    std::string_view adapter_id) {
  const std::string id(adapter_id);
  {
    support::MutexLock held(operations_mutex_);
    if (auto found = operations_.find(id); found != operations_.end() && found->second.running()) {
      return unexpected(std::string("adapter package operation in progress"));
    }
  }
  // A removal may begin between the two locks. Either this call copies the lease first and the
  // removal is refused, or the entry is already gone and the result is empty.
  support::MutexLock held(launches_mutex_);
  auto found = launches_.find(id);
  if (found == launches_.end()) return std::optional<coordinator::LaunchEntry>();
  return std::optional<coordinator::LaunchEntry>(coordinator::LaunchEntry{
      .environment = found->second.environment, .lease = found->second.lease});
}

harness::HarnessConfig ManagedAdapters::config(const coordinator::LaunchEntry& entry,
                                               std::string_view adapter_id) {
  std::error_code ec;
  auto directory = fs::current_path(ec);
  // If the current directory cannot be read, "." stands in, and the launch is not refused.
  std::string working = ec ? std::string(".") : directory.native();
  // The entry must come from launch, whose lease is a PackageLease; the cast does not check this.
  const auto* lease = static_cast<const am::manager::PackageLease*>(entry.lease.get());
  auto config = harness::HarnessConfig::opencode(lease->executable().native(), working, working);
  config.harness = std::string(adapter_id);
  config.args = lease->args();
  return config;
}

// Success means that the request was accepted, not that the package is installed. The name is
// reserved in operations_ before the worker starts, and the result is read from the snapshot, also
// when no worker could be started.
support::Expected<void, Error> ManagedAdapters::start_install(std::string_view adapter_id,
                                                              std::string_view operation_id) {
  const std::string id(adapter_id);
  {
    support::MutexLock held(metadata_mutex_);
    // Metadata is read here and not the manager, whose lock may be held for a whole download.
    if (!metadata_.available.contains(id)) {
      return unexpected(std::string("provider is not in the first-party catalog"));
    }
  }
  {
    support::MutexLock held(operations_mutex_);
    if (auto found = operations_.find(id); found != operations_.end() && found->second.running()) {
      // The same request again while it runs (a device retrying) starts nothing new.
      if (found->second.request_id == operation_id) return {};
      return unexpected(std::string("provider operation already running"));
    }
    // Replaces the record of a finished operation, so an old error disappears when a new attempt
    // begins. The test above and this line share one lock, so two requests cannot both reserve the
    // adapter.
    operations_[id] = Operation{.request_id = std::string(operation_id), .phase = "installing"};
  }
  if (!spawn([id](ManagedAdapters& self) { self.run_install(id); }, operation_done(id))) {
    finish_operation(id, false, "adapter operation could not be started");
  }
  return {};
}

// Accepts a removal in the way start_install accepts an install. It carries no request id, so a
// repeated request is refused while the first one runs.
support::Expected<void, Error> ManagedAdapters::remove(std::string_view adapter_id) {
  const std::string id(adapter_id);
  bool installed = false;
  {
    support::MutexLock held(launches_mutex_);
    installed = launches_.contains(id);
  }
  if (!installed) {
    // A package that cannot be used here has no launch entry, but it may still be removed.
    support::MutexLock held(unavailable_mutex_);
    installed = unavailable_.contains(id);
  }
  if (!installed) return unexpected(std::string("provider is not installed"));
  {
    support::MutexLock held(operations_mutex_);
    if (auto found = operations_.find(id); found != operations_.end() && found->second.running()) {
      return unexpected(std::string("provider operation already running"));
    }
    operations_[id] = Operation{.phase = "removing"};
  }
  if (!spawn([id](ManagedAdapters& self) { self.remove_reserved(id); }, operation_done(id))) {
    finish_operation(id, true, "adapter operation could not be started");
  }
  return {};
}

// Runs the body and then tells `done`. Outcomes are recorded inside the body, so a callback that
// takes a snapshot finds the operation already finished. False means that neither of the two will
// run.
bool ManagedAdapters::spawn(std::function<void(ManagedAdapters&)> body,
                            std::function<void()> done) {
  return start_worker([this, body = std::move(body), done = std::move(done)] {
    body(*this);
    // OpenSSL keeps state per thread (its random generators, its error queue) until the
    // thread ends. It is released here, before anyone is told: a process that ends meanwhile
    // (a test's, once told) would otherwise find it neither freed nor reachable.
    OPENSSL_thread_stop();
    if (done) done();
  });
}

// Gives false once shut_down has begun or when the system refuses a thread; the caller then has to
// undo what it marked as running.
bool ManagedAdapters::start_worker(std::function<void()> run) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    support::MutexLock held(workers_mutex_);
    // Threads that have ended are joined as new ones start, so they never pile up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The flag is the last thing a worker sets, so the join below is short. A worker that calls
      // this itself, as the refresh loop does, has not set its own flag and so does not try to
      // join itself.
      if (it->ended->load()) {
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Read under the lock that shut_down sets it with: a thread is either in workers_ in time to
    // be joined, or it is not started.
    if (!closed_) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([run = std::move(run), flag] {
          run();
          flag->store(true);
        });
        workers_.push_back(Worker{std::move(thread), std::move(flag)});
        started = true;
      } catch (const std::system_error&) {
      }
    }
  }
  // Joined after the lock is released, so other callers do not wait for threads to end.
  for (auto& thread : ended) thread.join();
  return started;
}

// Waits for running work and does not cancel it, so it can take as long as an install under way.
// It must not be called from a worker, which would then join itself.
void ManagedAdapters::shut_down() {
  std::vector<Worker> workers;
  {
    support::MutexLock held(workers_mutex_);
    closed_ = true;
    // The threads are taken out so that they can be joined without the lock. The loop may be
    // inside start_worker, waiting for this mutex; joining it with the lock held would never end.
    workers.swap(workers_);
  }
  if (loop_) {
    {
      support::MutexLock held(loop_->mutex);
      // Set under the loop's mutex, so the change cannot slip in between the loop's test and its
      // wait and be missed.
      loop_->stopped = true;
    }
    loop_->changed.notify_all();
  }
  for (auto& worker : workers) worker.thread.join();
}

// Copies the callback and the id, so the function does not depend on the caller's string. An empty
// function is returned when there is no callback, which spawn tests for.
std::function<void()> ManagedAdapters::operation_done(const std::string& id) const {
  if (!settings_.on_operation_done) return {};
  return [done = settings_.on_operation_done, id] { done(id); };
}

void ManagedAdapters::run_install(const std::string& id) {
  // The operation ends as "installed" or "failed" on every way out, an exception included, so
  // that no failure can leave the adapter refused as busy until the agent restarts.
  std::optional<std::string> failure = "adapter installation stopped unexpectedly";
  // Declared after `failure`, so it is destroyed first and reads the final value.
  OnExit finish([&] { finish_operation(id, false, failure); });
  try {
    failure = install_body(id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
}

// Returns the error text, or nothing on success. The steps are install, activate, clear the
// unavailable mark and clean up; the first that fails ends the sequence.
std::optional<std::string> ManagedAdapters::install_body(const std::string& id) {
  // Held through the download, so installs and removals run one at a time, whichever adapters they
  // are for.
  support::MutexLock held(manager_mutex_);
  auto client =
      settings_.download_client
          ? settings_.download_client()
          : std::make_shared<am::remote::HttpDownloadClient>(am::remote::download_http_settings());
  auto installed = manager_.install(id, *client, [&](const am::manager::Progress& progress) {
    // A short lock per report, taken inside manager_mutex_, so snapshot can show the progress
    // while the install is running.
    support::MutexLock ops(operations_mutex_);
    if (auto found = operations_.find(id); found != operations_.end()) {
      found->second.progress = progress;
    }
  });
  if (!installed) return installed.error().message;
  if (auto activated = activate(manager_, id); !activated) return activated.error().message;
  {
    support::MutexLock stuck(unavailable_mutex_);
    // Done after the activation, so a failed update leaves the package marked as unavailable.
    unavailable_.erase(id);
  }
  if (auto cleaned = manager_.cleanup(); !cleaned) return cleaned.error().message;
  return std::nullopt;
}

// Expects that remove has already put the "removing" record in operations_; finish_operation
// erases it on success and marks it as failed otherwise.
void ManagedAdapters::remove_reserved(const std::string& id) {
  std::optional<std::string> failure = "adapter removal stopped unexpectedly";
  OnExit finish([&] { finish_operation(id, true, failure); });
  try {
    failure = remove_body(id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
}

std::optional<std::string> ManagedAdapters::remove_body(const std::string& id) {
  support::MutexLock held(manager_mutex_);
  std::optional<std::string> unusable;
  std::optional<std::string> version;
  {
    support::MutexLock launches(launches_mutex_);
    {
      support::MutexLock stuck(unavailable_mutex_);
      if (auto found = unavailable_.find(id); found != unavailable_.end()) unusable = found->second;
    }
    if (!unusable) {
      auto found = launches_.find(id);
      if (found == launches_.end()) return std::string("provider not installed");
      // Every launch handed out shares the entry's lease: another holder is a running adapter.
      // Tested under this lock, so no new launch can be handed out before the entry goes.
      if (found->second.lease.use_count() > 1) {
        return std::string("provider is in use by an adapter process");
      }
      version = found->second.lease->package().version;
      // The version is copied first, because erasing the entry drops the last share of the lease.
      // From here on launch finds no entry.
      launches_.erase(found);
    }
  }
  if (unusable) {
    // A package marked as unavailable has no lease to count, so it is removed by its recorded
    // version without the test for use.
    if (auto removed = manager_.remove(id, *unusable); !removed) {
      return removed.error().message;
    }
    support::MutexLock stuck(unavailable_mutex_);
    unavailable_.erase(id);
    return std::nullopt;
  }
  if (auto removed = manager_.remove(id, *version); !removed) {
    // The version is still there: give the adapter its launch entry back.
    if (auto restored = activate(manager_, id); !restored) return restored.error().message;
    return removed.error().message;
  }
  if (auto cleaned = manager_.cleanup(); !cleaned) return cleaned.error().message;
  return std::nullopt;
}

void ManagedAdapters::finish_operation(const std::string& id, bool removal,
                                       const std::optional<std::string>& failure) {
  support::MutexLock held(operations_mutex_);
  auto found = operations_.find(id);
  if (found == operations_.end()) return;
  // A finished removal leaves no record, so the adapter's operation reads as null. An install
  // keeps its record as "installed", and a failure of either kind stays as "failed" until the next
  // attempt.
  if (!failure && removal) {
    operations_.erase(found);
    return;
  }
  found->second.phase = failure ? "failed" : "installed";
  found->second.error = failure;
}

void ManagedAdapters::report_readiness(std::string_view adapter_id, bool ready) {
  support::MutexLock held(launches_mutex_);
  auto found = launches_.find(std::string(adapter_id));
  // A report for an adapter that has been removed in the meantime is ignored.
  if (found == launches_.end()) return;
  found->second.ready = ready;
  found->second.reported = true;
}

}  // namespace orbivel_agent::managed_adapters

namespace orbivel_agent::managed_adapters {

namespace {

// The package that describes an adapter in the snapshot: the catalog's one for this host, else
// the installed one, else the catalog's one for any platform.
const am::catalog::Package* chosen_package(const am::catalog::Catalog& catalog,
                                           const std::string& id, const std::string& platform,
                                           const ManagedAdapters::Launch* launch) {
  // The returned pointer leads into the catalog or the lease, so the caller has to keep both
  // locked while using it.
  for (const auto& package : catalog.adapters) {
    if (package.id == id && package.platform == platform) return &package;
  }
  if (launch) return &launch->lease->package();
  for (const auto& package : catalog.adapters) {
    if (package.id == id) return &package;
  }
  return nullptr;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// Describes all known adapters as one JSON value. It does not take manager_mutex_, so it can
// answer while an install is running, and it asks for a catalog refresh without waiting for the
// result.
json::Value ManagedAdapters::snapshot() {
  (void)refresh_catalog(false);
  json::Value refresh(nullptr);
  {
    support::MutexLock held(remote_mutex_);
    if (remote_) {
      refresh = json::Object{};
      refresh["checked_at"] =
          remote_->cached ? json::Value(remote_->cached->checked_at) : json::Value(nullptr);
      refresh["error"] = optional_text(remote_->last_error);
      refresh["refreshing"] = remote_->refreshing;
    }
  }
  const std::string platform = host().platform;
  // The four locks are held together to the end, so the entries agree with one another and the
  // package pointers stay valid. They must be taken in this order, which the other methods follow
  // where they nest.
  support::MutexLock meta(metadata_mutex_);
  support::MutexLock launches(launches_mutex_);
  support::MutexLock operations(operations_mutex_);
  support::MutexLock unavailable(unavailable_mutex_);
  const auto& catalog = metadata_.catalog;
  const bool update_required =
      catalog.agent_support.status == am::catalog::AgentSupport::Status::update_required;

  // The union of three sources: a package that has left the catalog is still listed while it is
  // installed, and an id found in several places gives one entry, in sorted order.
  std::set<std::string> ids;
  for (const auto& package : catalog.adapters) ids.insert(package.id);
  for (const auto& [id, launch] : launches_) ids.insert(id);
  for (const auto& [id, version] : unavailable_) ids.insert(id);

  json::Array entries;
  for (const auto& id : ids) {
    const auto found = launches_.find(id);
    const Launch* launch = found == launches_.end() ? nullptr : &found->second;
    const auto stuck = unavailable_.find(id);
    const auto* package = chosen_package(catalog, id, platform, launch);
    std::optional<std::string> installed_version;
    if (launch) {
      // The version on disk, which may differ from the one offered: with 1.2 installed and 1.3 in
      // the catalog for this host, installed_version is "1.2" and version is "1.3".
      installed_version = launch->lease->package().version;
    } else if (stuck != unavailable_.end()) {
      installed_version = stuck->second;
    }
    json::Value entry = json::Object{};
    // An agent that is too old offers no package at all, even where the catalog has one for this
    // host.
    entry["available"] = !update_required && metadata_.available.contains(id);
    entry["description"] = package ? package->description : "Coding agent adapter";
    entry["display_name"] = package ? package->display_name : id;
    entry["id"] = id;
    // The unavailable mark wins over a launch entry; an adapter with neither has null here.
    entry["installation_state"] = stuck != unavailable_.end() ? json::Value("update_required")
                                  : launch                    ? json::Value("installed")
                                                              : json::Value(nullptr);
    entry["installed_version"] = optional_text(installed_version);
    const auto operation = operations_.find(id);
    entry["operation"] =
        operation == operations_.end() ? json::Value(nullptr) : operation->second.to_value();
    entry["platform"] = package ? package->platform : platform;
    entry["provider"] = package ? package->provider : id;
    // Null without a launch entry, and "unchecked" until report_readiness has been called for the
    // entry, so a missing report can be told from a bad one.
    entry["readiness"] = !launch             ? json::Value(nullptr)
                         : !launch->reported ? json::Value("unchecked")
                         : launch->ready     ? json::Value("ready")
                                             : json::Value("not_ready");
    entry["ready"] = launch != nullptr && launch->ready;
    entry["version"] = package ? package->version : installed_version.value_or("");
    entries.push_back(std::move(entry));
  }
  json::Value out = json::Object{};
  out["agent_support"] = am::catalog::agent_support_value(catalog.agent_support);
  out["entries"] = std::move(entries);
  out["host"] = platform;
  out["refresh"] = std::move(refresh);
  return out;
}

}  // namespace orbivel_agent::managed_adapters
