// Adapter packages for tests: a program (the fake adapter, say) packed as an adapter package that
// a catalog can offer, and a way to install one into an agent's adapter store before the agent
// starts, through the same download and checks as an install from the catalog service.
//
// For an end-to-end test of `orbivel serve`:
//
//   fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script}};
//   // data_dir is $XDG_DATA_HOME/orbivel/production of the agent about to start
//   ASSERT_EQ(fake_catalog::install_adapter(data_dir / "adapters", fake), std::nullopt);
//   // start `orbivel serve`: it activates adapter "fake" at start-up, lists it in
//   // "adapter.catalog" as installed, and runs its sessions on the program with `args`
//   // (link fake_adapter_package).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json/value.hpp"

namespace fake_catalog {

class FakeCatalog;

struct AdapterPackage {
  std::string id = "fake";
  std::string version = "1.0.0";
  std::string display_name = "Fake Agent";
  std::string description = "A scripted coding agent for tests";
  std::filesystem::path program;  // packed as the entry program bin/adapter
  std::vector<std::string> args;  // the entry program's arguments
};

struct BuiltPackage {
  std::string archive;          // the package's tar.gz bytes
  support::json::Value record;  // its catalog record: url, size and digest filled in
};

// The package of `package`, downloadable from `url`. Its runtime (runtime/agent, named by
// FAKE_AGENT_BIN) is a stub shell script shipped inside.
BuiltPackage build_package(const AdapterPackage& package, const std::string& url);

// Serves the package under /packages/<id>-<version>.tar.gz of `service`; returns its record.
support::json::Value serve_package(FakeCatalog& service, const AdapterPackage& package);

// A catalog document offering `records`, with agent support "supported".
std::string catalog_text(const std::vector<support::json::Value>& records);

// Installs `package` into the adapter store at `adapters_dir` (<data dir>/adapters) and makes it
// the adapter's current version, downloading it from a fake catalog on loopback. Fails (with the
// store's message) while another process holds the store.
std::optional<std::string> install_adapter(const std::filesystem::path& adapters_dir,
                                           const AdapterPackage& package);

}  // namespace fake_catalog
