// The content-addressed cache of prepared runtimes under runtimes/<key>/ of the store.
//
// A runtime is prepared once into a staging directory, checked, and made visible by one rename;
// every installed version that needs it records the key in its own .runtime.json. An entry that
// no longer checks out is damaged: the next prepare replaces it whole, unless a running adapter
// may be executing from it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "orbivel_adapter_manager/catalog/package.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "support/json/record.hpp"

namespace orbivel_adapter_manager::payload {

// Both .prepared.json and .runtime.json: {"key":"<64 hex>"}; other members refused.
struct Reference {
  std::string key;
};
const support::json::RecordSpec<Reference>& json_record(const Reference*);
inline constexpr std::size_t kMaxReferenceBytes = 1024;

// SHA-256 over the recipe (schema, platform, format, strip prefix, executable files, runtime
// executable, required files) and the lower-cased artifact digest; not over names, addresses or
// the package's identity, so packages preparing the same artifact alike share one entry.
Expected<std::string> cache_key(const catalog::Package& package, std::string_view artifact_digest);

// Prepares (or reuses) the runtime from `artifact` and writes the package's .runtime.json.
// `in_use` holds the keys of runtimes leased adapters may be running from.
Expected<void> prepare(const catalog::Package& package, const std::filesystem::path& package_dir,
                       const std::filesystem::path& artifact,
                       const std::filesystem::path& runtimes_dir,
                       const std::filesystem::path& staging_dir,
                       const std::set<std::string>& in_use);

// Whether runtimes/<key> is a complete entry for this package's runtime.
Expected<void> completed(const catalog::Package& package, const std::filesystem::path& runtime_dir,
                         std::string_view expected_key);
// The runtime's files are present, regular, inside the payload, and executable where needed.
Expected<void> validate(const catalog::Package& package, const std::filesystem::path& payload);
// The directory the runtime's paths are relative to: the package directory, or the payload.
Expected<std::filesystem::path> root(const catalog::Package& package,
                                     const std::filesystem::path& package_dir,
                                     const std::filesystem::path& runtimes_dir);
// The key a version's .runtime.json names (64 hexadecimal digits).
Expected<std::string> reference(const std::filesystem::path& package_dir);
// Nothing when the version has no .runtime.json.
Expected<std::optional<std::string>> referenced_key(const std::filesystem::path& package_dir);
// Whether the runtime's download source is already prepared, so nothing need be downloaded.
bool cached_download(const catalog::Package& package, const std::filesystem::path& runtimes_dir);
// Points the package at the cached entry of its declared download.
Expected<void> reference_cached(const catalog::Package& package,
                                const std::filesystem::path& package_dir);

}  // namespace orbivel_adapter_manager::payload
