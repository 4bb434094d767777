// What the coordinator needs of the owner of installed adapter packages. The adapter manager
// implements it; the coordinator holds one once the agent's start-up attaches it.
//
// Every operation is thread-safe and quick: long work (installing, removing, refreshing the
// remote catalog) starts on a thread of the manager's own and the call returns at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory/error.hpp"
#include "harness/config.hpp"
#include "harness/shared_bridge.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::coordinator {

// How an installed adapter is started: its process environment (its storage variable
// included) and the hold on the installed version, kept for the life of the process.
struct LaunchEntry {
  harness::Environment environment;
  harness::PackageLease lease;
};

struct AdapterPresentation {
  std::string display_name;
  std::string description;
};

class ManagedAdapters {
 public:
  virtual ~ManagedAdapters() = default;

  // Nothing when the catalog lets this agent version code; otherwise the refusal, whose text
  // is "Update the Agent to version {} or later to continue coding.".
  virtual support::Expected<void, Error> coding_allowed() = 0;

  // The catalog document: an object whose "entries" is an array of objects with an "id".
  virtual support::json::Value snapshot() = 0;

  // Installed adapters that can be started, in byte order.
  virtual std::vector<std::string> launchable_ids() = 0;

  virtual std::optional<AdapterPresentation> presentation(std::string_view adapter_id) = 0;

  // Nothing when the adapter is not installed; fails with "adapter package operation in
  // progress" while its package is being installed or removed.
  virtual support::Expected<std::optional<LaunchEntry>, Error> launch(
      std::string_view adapter_id) = 0;

  // The configuration of an installed adapter: its entry program and arguments, run from the
  // agent's working directory.
  virtual harness::HarnessConfig config(const LaunchEntry& entry, std::string_view adapter_id) = 0;

  // Start a package change on the manager's own thread; they fail at once when the adapter is
  // not in the first-party catalog (install) or not installed (remove), or when an operation
  // on it is already running.
  virtual support::Expected<void, Error> start_install(std::string_view adapter_id,
                                                       std::string_view operation_id) = 0;
  virtual support::Expected<void, Error> remove(std::string_view adapter_id) = 0;
  virtual support::Expected<void, Error> refresh_catalog(bool force) = 0;

  // Whether the adapter's user is signed in well enough to code; unknown ids are ignored.
  virtual void report_readiness(std::string_view adapter_id, bool ready) = 0;
};

}  // namespace orbivel_agent::coordinator
