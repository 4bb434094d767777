// The client of the makers' catalog service: the query that describes this agent, the cache
// file catalog-cache.json with the last good answer, and conditional refreshes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "orbivel_adapter_manager/archive/byte_source.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "support/json/record.hpp"

namespace orbivel_adapter_manager::remote {

inline constexpr std::size_t kMaxCacheBytes = 8'388'608;
inline constexpr std::uint64_t kDefaultMaxAge = 3600;
inline constexpr std::uint64_t kMaxMaxAge = 86'400;

// The record of catalog-cache.json; written compactly in this member order.
struct CachedCatalog {
  std::uint32_t schema_version = 2;
  std::string source;  // the full request address the catalog came from
  catalog::Catalog catalog;
  std::optional<std::string> etag;  // verbatim; null when none
  std::uint64_t checked_at = 0;     // seconds since the epoch of the last 200 or 304
  std::uint64_t max_age = 0;        // seconds of freshness after checked_at

  // Whole seconds since checked_at reached max_age; a clock before checked_at counts as age 0.
  bool is_stale() const;
};

support::Expected<void, support::json::Error> json_read(const support::json::Value& v,
                                                        CachedCatalog& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const CachedCatalog& record);
void json_write(const CachedCatalog& record, support::json::TextWriter& w);
std::string cache_text(const CachedCatalog& record);

// Seconds since the epoch; 0 before it.
std::uint64_t now();

// The freshness lifetime a Cache-Control value gives: the first well-formed "max-age=N",
// capped at a day; 3600 when there is none.
std::uint64_t max_age_of(const std::optional<std::string>& cache_control);

struct CatalogResponse {
  unsigned status = 0;
  std::optional<std::string> etag;           // the first ETag header
  std::optional<std::string> cache_control;  // the first Cache-Control header
  std::unique_ptr<archive::ByteSource> body;
};

// A blocking client that follows no redirect and sends only Accept: */* and, when given,
// If-None-Match. Fails when no answer's headers arrived.
class CatalogClient {
 public:
  virtual ~CatalogClient() = default;
  virtual Expected<CatalogResponse> get(const boost::urls::url& url,
                                        const std::optional<std::string>& if_none_match) = 0;
};

class RemoteCatalog {
 public:
  // Checks the endpoint (download-address rule, no query), the agent version and the host's
  // platform, and appends os, arch, agent_version, bridge_version, grammar_version and
  // capabilities to the endpoint. No network access; the cache file is not touched.
  static Expected<RemoteCatalog> create(std::string_view endpoint, std::filesystem::path cache_path,
                                        const catalog::Host& host, std::string_view agent_version);

  const boost::urls::url& endpoint() const { return endpoint_; }
  const std::string& target() const { return target_; }

  // Nothing when there is no cache, or one of another record version or endpoint.
  Expected<std::optional<CachedCatalog>> load_cached() const;
  // One conditional fetch; on success the new record has been written to the cache file.
  Expected<CachedCatalog> refresh(CatalogClient& client) const;
  // Catalog::validate, then every package must be for `target`.
  static Expected<void> validate(std::string_view target, const catalog::Catalog& catalog);

 private:
  Expected<void> write(const CachedCatalog& record) const;

  boost::urls::url endpoint_;
  std::string target_;
  std::filesystem::path cache_path_;
};

}  // namespace orbivel_adapter_manager::remote
