// The agent's owner of the adapters installed from the catalog: the installed-adapter store, the
// catalog in force (built-in, cached or refreshed) and the activated adapters the coordinator
// launches. One instance per agent process, shared; its background work runs on threads it owns
// and joins when it shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coordinator/managed_adapters.hpp"
#include "data_directory/error.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/remote/remote_catalog.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::managed_adapters {

namespace am = orbivel_adapter_manager;

inline constexpr std::string_view kStorageVariable = "ORBIVEL_ADAPTER_STORAGE";

struct Settings {
  // Unforced refreshes of a stale or missing cache start at most once per this interval.
  std::chrono::seconds retry_interval{60};
  // Period of the background refresh loop.
  std::chrono::milliseconds loop_interval{60'000};
  // The client of the catalog service; the blocking HTTPS client when not set.
  std::function<std::shared_ptr<am::remote::CatalogClient>()> catalog_client;
  // The client of package and runtime downloads; the blocking HTTPS client when not set.
  std::function<std::shared_ptr<am::manager::DownloadClient>()> download_client;
  // Called on the refresh thread once a refresh has recorded its outcome (tests await it).
  std::function<void()> on_refresh_done;
  // The same for an install or a removal, with the adapter id.
  std::function<void(const std::string&)> on_operation_done;
};

// The latest install or removal of one adapter, as devices follow it in the snapshot.
struct Operation {
  std::string request_id;  // empty for a removal
  std::string phase;       // "installing", "removing", "installed" or "failed"
  std::optional<std::string> error;
  std::optional<am::manager::Progress> progress;

  bool running() const { return phase == "installing" || phase == "removing"; }
  // {"error","phase","progress","request_id"}, every member present.
  support::json::Value to_value() const;
};

class ManagedAdapters final : public coordinator::ManagedAdapters,
                              public std::enable_shared_from_this<ManagedAdapters> {
 public:
  using Opened = support::Expected<std::shared_ptr<ManagedAdapters>, Error>;

  // Opens the store under `root` with the cached catalog when one is usable, else `builtin`;
  // starts the first refresh and the refresh loop.
  static Opened open_remote(const std::filesystem::path& root, am::catalog::Catalog builtin,
                            std::string_view endpoint, Settings settings = {});
  // Opens without a remote catalog; every current installed package is activated.
  static Opened open(const std::filesystem::path& root, am::catalog::Catalog catalog,
                     Settings settings = {});

  // Shuts down as shut_down does.
  ~ManagedAdapters() override;

  // Ends the refresh loop, refuses any later background task and waits for every one still
  // running (the loop, catalog refreshes, installs and removals) to end. The work of these tasks
  // runs on threads of the owner's that hold no reference to it; their callbacks (Settings)
  // must not drop the owner's last reference.
  void shut_down();

  static am::catalog::Host host();

  support::Expected<void, Error> replace_catalog(am::catalog::Catalog catalog);
  am::catalog::AgentSupport agent_support();

  support::Expected<void, Error> coding_allowed() override;
  support::json::Value snapshot() override;
  std::vector<std::string> launchable_ids() override;
  std::optional<coordinator::AdapterPresentation> presentation(
      std::string_view adapter_id) override;
  support::Expected<std::optional<coordinator::LaunchEntry>, Error> launch(
      std::string_view adapter_id) override;
  harness::HarnessConfig config(const coordinator::LaunchEntry& entry,
                                std::string_view adapter_id) override;
  support::Expected<void, Error> start_install(std::string_view adapter_id,
                                               std::string_view operation_id) override;
  support::Expected<void, Error> remove(std::string_view adapter_id) override;
  support::Expected<void, Error> refresh_catalog(bool force) override;
  void report_readiness(std::string_view adapter_id, bool ready) override;

  struct Launch {
    harness::Environment environment;
    std::shared_ptr<am::manager::PackageLease> lease;
    bool ready = false;
    bool reported = false;
  };

  struct Metadata {
    am::catalog::Catalog catalog;
    std::set<std::string> available;
  };

  struct RemoteState {
    std::optional<am::remote::CachedCatalog> cached;
    std::optional<std::string> last_error;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::shared_ptr<am::remote::RemoteCatalog> remote;
    bool refreshing = false;
  };

  struct Loop;

  ManagedAdapters(std::filesystem::path root, am::manager::Manager manager, Metadata metadata,
                  std::map<std::string, std::string> unavailable, Settings settings);

 private:
  support::Expected<void, Error> activate(am::manager::Manager& manager, const std::string& id)
      SUPPORT_REQUIRES(manager_mutex_);
  void run_refresh(std::shared_ptr<am::remote::RemoteCatalog> remote);
  void start_loop();
  // Runs `body` on a worker thread, then `done`; false when shut down or when no thread could
  // be started.
  bool spawn(std::function<void(ManagedAdapters&)> body, std::function<void()> done);
  bool start_worker(std::function<void()> run);
  std::function<void()> operation_done(const std::string& id) const;
  std::optional<std::string> install_body(const std::string& id);
  std::optional<std::string> remove_body(const std::string& id);
  void remove_reserved(const std::string& id);
  void run_install(const std::string& id);
  // Records the end of the adapter's running operation: a removal that succeeded leaves no
  // entry, anything else "installed" or "failed".
  void finish_operation(const std::string& id, bool removal,
                        const std::optional<std::string>& failure);

  // Lock order: manager, metadata, launches, operations, unavailable; `remote` is never held
  // with another (support/lock_order.hpp).
  const std::filesystem::path root_;
  const Settings settings_;
  support::Mutex manager_mutex_;
  am::manager::Manager manager_ SUPPORT_GUARDED_BY(manager_mutex_);
  support::Mutex metadata_mutex_ SUPPORT_ACQUIRED_AFTER(manager_mutex_);
  Metadata metadata_ SUPPORT_GUARDED_BY(metadata_mutex_);
  support::Mutex remote_mutex_;
  std::optional<RemoteState> remote_ SUPPORT_GUARDED_BY(remote_mutex_);
  support::Mutex launches_mutex_ SUPPORT_ACQUIRED_AFTER(metadata_mutex_);
  std::map<std::string, Launch> launches_ SUPPORT_GUARDED_BY(launches_mutex_);
  support::Mutex operations_mutex_ SUPPORT_ACQUIRED_AFTER(launches_mutex_);
  std::map<std::string, Operation> operations_ SUPPORT_GUARDED_BY(operations_mutex_);
  support::Mutex unavailable_mutex_ SUPPORT_ACQUIRED_AFTER(operations_mutex_);
  std::map<std::string, std::string> unavailable_ SUPPORT_GUARDED_BY(unavailable_mutex_);
  std::shared_ptr<Loop> loop_;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  support::Mutex workers_mutex_ SUPPORT_ACQUIRED_AFTER(unavailable_mutex_);  // a leaf lock
  bool closed_ SUPPORT_GUARDED_BY(workers_mutex_) = false;
  std::vector<Worker> workers_ SUPPORT_GUARDED_BY(workers_mutex_);
};

}  // namespace orbivel_agent::managed_adapters
