// Installed versions written straight into a store directory, as an installation leaves them.
#pragma once

#include <filesystem>
#include <string>

#include "archive_builder.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "package_fixture.hpp"

namespace orbivel_adapter_manager::testing {

// A valid package for the agent's host with this id and version; its runtime ships inside.
inline catalog::Package shipped_package(const std::string& id, const std::string& version) {
  auto v = valid_package_value();
  at(v, {"id"}) = id;
  at(v, {"provider"}) = id;
  at(v, {"version"}) = version;
  return package_of(v);
}

// A package whose runtime is prepared from a bundled tar.gz with bin/tool inside.
inline catalog::Package prepared_package(const std::string& id, const std::string& version) {
  auto v = valid_package_value();
  at(v, {"id"}) = id;
  at(v, {"provider"}) = id;
  at(v, {"version"}) = version;
  at(v, {"runtime", "executable"}) = "bin/tool";
  at(v, {"runtime", "required_files"}) = support::json::Array{"share/data"};
  at(v, {"runtime", "preparation"}) = *support::json::parse(
      R"({"schema_version":1,"source":{"type":"bundled","path":"rt.tar.gz"},"format":"tar_gz"})");
  at(v, {"compatibility", "required_host_capabilities"}).push_back("runtime.preparation.v1");
  return package_of(v);
}

inline std::string runtime_archive(const std::string& tool = "#!/bin/sh\n") {
  return tar_gz(
      {{.name = "bin/tool", .data = tool, .mode = 0644}, {.name = "share/data", .data = "d"}});
}

// Writes the package's files and receipt to packages/<id>/<version>; returns that directory.
inline std::filesystem::path install_files(const std::filesystem::path& root,
                                           const catalog::Package& package) {
  const auto dir = root / "packages" / package.id / package.version;
  for (std::string_view path : package.required_paths()) {
    write_file(dir / std::string(path), "file", std::filesystem::perms::owner_all);
  }
  if (package.runtime.preparation) write_file(dir / "rt.tar.gz", runtime_archive());
  write_file(dir / ".package.json", catalog::receipt_text(package));
  return dir;
}

}  // namespace orbivel_adapter_manager::testing
