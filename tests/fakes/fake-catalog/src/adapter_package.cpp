/*
 * Packs a program into an adapter archive, describes it in a catalog record, and can install it
 * through a real download from a local server. The steps build on one another: build_package makes
 * the archive and the record, serve_package routes the archive at the URL the record names, and
 * install_adapter puts that record in a catalog and lets the manager fetch it.
 */
#include "fake_catalog/adapter_package.hpp"

#include <fstream>
#include <iterator>

#include "archive_builder.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/remote/http_client.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace fake_catalog {

namespace json = support::json;
namespace am = orbivel_adapter_manager;

namespace {

// Reads in binary mode and throws if the file cannot be opened, so a wrong program path stops the
// packaging instead of yielding an empty entry program.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("adapter package: cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

BuiltPackage build_package(const AdapterPackage& package, const std::string& url) {
  BuiltPackage built;
  // Both programs get mode 0755, because an entry program and a runtime must be executable once
  // unpacked. The paths here must match "executable" and "notices" in the record below.
  built.archive = am::testing::tar_gz({
      {.name = "bin/adapter", .data = file_bytes(package.program), .mode = 0755},
      {.name = "NOTICE.md", .data = "Test package.\n"},
      {.name = "runtime/agent", .data = "#!/bin/sh\nexit 0\n", .mode = 0755},
  });
  json::Array args;
  for (const auto& arg : package.args) args.emplace_back(arg);
  auto record = *json::parse(R"({
    "schema_version": 2, "provider": "fake", "platform": "linux-x64",
    "compatibility": {"bridge": {"min": 1, "max": 2}, "grammar": {"min": 1, "max": 1},
                      "required_host_capabilities": ["stream.text"]},
    "verification": {"signature": null},
    "entrypoint": {"executable": "bin/adapter", "required_files": []},
    "runtime": {"name": "agent", "version": "1.0.0", "executable": "runtime/agent",
                "environment_variable": "FAKE_AGENT_BIN", "required_files": []},
    "authentication": ["api_key"],
    "notices": ["NOTICE.md"]
  })");
  record["id"] = package.id;
  record["version"] = package.version;
  record["display_name"] = package.display_name;
  record["description"] = package.description;
  record["url"] = url;
  // Size and digest are taken from the finished tar.gz bytes, the same bytes that serve_package
  // sends, so the archive has to be built before the record is filled in.
  record["archive_bytes"] = built.archive.size();
  record["verification"]["sha256"] =
      support::encoding::hex_encode(*support::crypto::sha256(built.archive));
  record["entrypoint"]["args"] = std::move(args);
  built.record = std::move(record);
  return built;
}

json::Value serve_package(FakeCatalog& service, const AdapterPackage& package) {
  // The default package gives "/packages/fake-1.0.0.tar.gz". The same path goes into the record's
  // URL and the route, so the two cannot drift apart.
  const std::string path = "/packages/" + package.id + "-" + package.version + ".tar.gz";
  auto built = build_package(package, service.url(path));
  service.route(path, {Reply{.body = std::move(built.archive)}});
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(built.record);
}

std::string catalog_text(const std::vector<json::Value>& records) {
  json::Value catalog = json::Object{};
  catalog["agent_support"] = json::Object{{"status", "supported"}};
  catalog["adapters"] = json::Array(records.begin(), records.end());
  return json::to_text(catalog);
}

std::optional<std::string> install_adapter(const std::filesystem::path& adapters_dir,
                                           const AdapterPackage& package) {
  // Declared first so that it is destroyed last: the server has to keep running until the install
  // below has finished downloading.
  FakeCatalog service;
  // serve_package runs while the argument is built, so the route is in place before anything can
  // ask for it.
  auto catalog = am::catalog::Catalog::parse(catalog_text({serve_package(service, package)}));
  if (!catalog) return catalog.error().chain();
  auto store = am::manager::Manager::open(adapters_dir, am::catalog::agent_host(), *catalog);
  if (!store) return store.error().chain();
  am::remote::HttpDownloadClient client(am::remote::download_http_settings());
  // The progress callback ignores its reports. Each failure on the way returns the error's chain
  // as text, and nullopt means the install succeeded.
  auto installed = store->install(package.id, client, [](const am::manager::Progress&) {});
  if (!installed) return installed.error().chain();
  return std::nullopt;
}

}  // namespace fake_catalog
