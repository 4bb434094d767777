// One adapter package: a catalog entry, and the receipt `.package.json` of an installed version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/catalog/records.hpp"
#include "orbivel_adapter_manager/catalog/runtime_records.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "support/json/record.hpp"

namespace orbivel_adapter_manager::catalog {

// Members in declaration order, which is also the receipt's order. Unknown keys are skipped.
struct Package {
  std::uint32_t schema_version = 2;  // missing: 2
  std::string id;                    // the adapter id; a directory name of the store
  std::string provider;
  std::string display_name;
  std::string description;
  std::string version;   // a semantic version; a directory name of the store
  std::string platform;  // "linux-x64", "macos-arm64", ...
  Compatibility compatibility;
  std::string url;
  std::uint64_t archive_bytes = 0;
  Verification verification;
  Entrypoint entrypoint;
  Runtime runtime;
  std::vector<Authentication> authentication;
  std::vector<std::string> notices;

  // The package on its own, in a fixed order of checks; the first failure is returned.
  Expected<void> validate() const;
  // validate, then this host: platform, bridge, grammar, capabilities, signing keys.
  Expected<void> compatible(const Host& host) const;
  // The files an installed copy must hold, repeats kept: the entrypoint's, the notices, and
  // the runtime's when it ships inside the package.
  std::vector<std::string_view> required_paths() const;

  bool operator==(const Package&) const = default;
};

const support::json::RecordSpec<Package>& json_record(const Package*);

}  // namespace orbivel_adapter_manager::catalog
