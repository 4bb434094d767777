/*
 * Fetches the adapter catalog for one host and keeps the last good copy in a file. create() builds
 * the request URL once, with the host's properties in its query, and that full URL also identifies
 * the cache record. refresh() loads the record, asks the service with its ETag, and takes either a
 * new catalog (200) or the cached one with renewed times (304). A catalog has to pass validate()
 * before it is used or stored. write() replaces the cache file in one step, so a failed refresh
 * leaves the earlier file in place.
 */
#include "orbivel_adapter_manager/remote/remote_catalog.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "../archive/fs_util.hpp"
#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/catalog/semver.hpp"
#include "support/files/bounded_read.hpp"

namespace orbivel_adapter_manager::remote {
namespace {

// application/x-www-form-urlencoded.
void form_encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Through unsigned char, since a plain char may be negative for bytes from 0x80 up and would
    // then give a wrong index into kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first: ',' is 0x2C and becomes "%2C".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

// Tells whether a value can go into a request header. Line breaks would end the field early, so
// control characters are refused, except tab. Bytes from 0x80 up pass.
bool header_safe(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// Stricter than header_safe: bytes from 0x80 up are refused as well. Used on the ETag the service
// sends.
bool visible(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Expected<RemoteCatalog> RemoteCatalog::create(std::string_view endpoint,
                                              std::filesystem::path cache_path,
                                              const catalog::Host& host,
                                              std::string_view agent_version) {
  auto url = catalog::validate_download_url(endpoint);
  SUPPORT_RETURN_IF_ERROR(url);
  // The query is set as a whole below, which would silently drop one that came with the endpoint.
  if (url->has_query()) return fail("catalog endpoint must not contain a query");
  auto version = catalog::SemanticVersion::parse(agent_version);
  if (!version) return fail("invalid Agent version", std::move(version).error());
  auto platform = catalog::validate_platform(host.platform);
  SUPPORT_RETURN_IF_ERROR(platform);
  // Splits at the first hyphen: "macos-arm64" gives os=macos and arch=arm64.
  const auto hyphen = host.platform.find('-');

  std::string capabilities;
  for (const auto& name : host.capabilities) {
    if (!capabilities.empty()) capabilities += ',';
    capabilities += name;
  }
  // The order of the pairs is part of the URL, and load_cached() compares that URL as text.
  // Changing the order or a key makes existing cache files count as absent.
  const std::pair<std::string_view, std::string> pairs[] = {
      {"os", host.platform.substr(0, hyphen)},
      {"arch", host.platform.substr(hyphen + 1)},
      {"agent_version", version->text()},
      {"bridge_version", std::to_string(host.bridge_version)},
      {"grammar_version", std::to_string(host.grammar_version)},
      {"capabilities", capabilities}};
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    form_encode(key, query);
    query += '=';
    form_encode(value, query);
  }
  // Takes text that is already encoded, so the '%' signs from form_encode are not escaped a second
  // time.
  url->set_encoded_query(query);

  RemoteCatalog remote;
  remote.endpoint_ = std::move(*url);
  remote.target_ = host.platform;
  remote.cache_path_ = std::move(cache_path);
  return remote;
}

// One package for another platform rejects the whole catalog. A catalog without packages passes
// this loop.
Expected<void> RemoteCatalog::validate(std::string_view target, const catalog::Catalog& catalog) {
  auto valid = catalog.validate();
  SUPPORT_RETURN_IF_ERROR(valid);
  for (const auto& package : catalog.adapters) {
    if (package.platform != target)
      return fail("catalog service returned a package for another target");
  }
  return {};
}

// Has three outcomes: a record, an empty optional when there is no file or it belongs to another
// schema or URL, and an error when the file is too large, unreadable or invalid.
Expected<std::optional<CachedCatalog>> RemoteCatalog::load_cached() const {
  auto text =
      support::files::read_bounded(cache_path_, kMaxCacheBytes, support::files::ModeRepair::leave);
  if (!text) {
    const auto& e = text.error();
    if (e.kind == support::files::Error::Kind::system && e.code == ENOENT) {
      return std::optional<CachedCatalog>();
    }
    if (e.kind == support::files::Error::Kind::too_large) return fail("catalog cache too large");
    return fail(e.message);
  }
  auto record = support::json::read_text<CachedCatalog>(*text);
  if (!record) return fail("invalid catalog cache", Error(record.error().message()));
  // Checked before validate(): a record for another URL may list another platform's packages,
  // which is a reason to ignore it, not an error.
  if (record->schema_version != 2 || record->source != endpoint_.buffer()) {
    return std::optional<CachedCatalog>();
  }
  auto valid = validate(target_, record->catalog);
  SUPPORT_RETURN_IF_ERROR(valid);
  return std::optional<CachedCatalog>(std::move(*record));
}

Expected<CachedCatalog> RemoteCatalog::refresh(CatalogClient& client) const {
  auto loaded = load_cached();
  // A cache that fails to load is treated like a missing one, so a damaged file is replaced by the
  // next good response.
  std::optional<CachedCatalog> cached = loaded ? std::move(*loaded) : std::nullopt;
  std::optional<std::string> if_none_match;
  if (cached && cached->etag) {
    // The cached ETag comes from a file, where a JSON escape can hold a line break, so it is
    // checked before it goes into a header.
    if (!header_safe(*cached->etag)) return fail("catalog service unavailable");
    if_none_match = cached->etag;
  }
  auto response = client.get(endpoint_, if_none_match);
  if (!response) return fail("catalog service unavailable");
  const std::uint64_t max_age = max_age_of(response->cache_control);
  std::optional<std::string> etag = response->etag;
  // An unusable ETag is dropped and the catalog kept; if none is stored, the next refresh is
  // unconditional.
  if (etag && !visible(*etag)) etag.reset();

  CachedCatalog record;
  if (response->status == 200) {
    std::string body;
    std::array<std::uint8_t, 65536> buffer;
    // With <=, a body of exactly the limit gets one more read, which tells its end from further
    // data. The body can overshoot by at most one buffer before the check below refuses it.
    while (body.size() <= catalog::kMaxCatalogBytes) {
      auto n = response->body->read(buffer);
      if (!n) return fail("catalog response interrupted", std::move(n).error());
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    if (body.size() > catalog::kMaxCatalogBytes) return fail("catalog response too large");
    auto parsed = catalog::Catalog::parse(body);
    SUPPORT_RETURN_IF_ERROR(parsed);
    auto valid = validate(target_, *parsed);
    SUPPORT_RETURN_IF_ERROR(valid);
    record = CachedCatalog{
        2, std::string(endpoint_.buffer()), std::move(*parsed), std::move(etag), now(), max_age};
  } else if (response->status == 304) {
    // Without a cached record no If-None-Match was sent, and there is no catalog that a 304 could
    // confirm.
    if (!cached) return fail("catalog returned 304 without a usable cache");
    record = std::move(*cached);
    record.checked_at = now();
    record.max_age = max_age;
    // A 304 may omit the ETag; the stored one then stays.
    if (etag) record.etag = std::move(etag);
  } else {
    return fail("catalog fetch failed with HTTP " + std::to_string(response->status));
  }
  auto written = write(record);
  SUPPORT_RETURN_IF_ERROR(written);
  return record;
}

// Writes a temporary file and renames it over the cache, so a reader sees either the old record or
// the new one, never a partial one.
Expected<void> RemoteCatalog::write(const CachedCatalog& record) const {
  const std::filesystem::path dir = cache_path_.parent_path();
  // A bare file name has an empty parent path, which leaves no directory for the temporary file.
  if (dir.empty()) return fail("catalog cache directory required");
  auto made = fs_util::create_directories(dir);
  SUPPORT_RETURN_IF_ERROR(made);
  // In the cache's own directory, because rename() cannot move a file between file systems.
  auto temporary = fs_util::temporary_file(dir);
  SUPPORT_RETURN_IF_ERROR(temporary);
  support::files::UniqueFd& fd = temporary->first;
  const std::filesystem::path& path = temporary->second;
  const std::string text = cache_text(record);
  auto result = [&]() -> Expected<void> {
    auto ok = fs_util::write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                 text.size(), path);
    SUPPORT_RETURN_IF_ERROR(ok);
    // Before the rename, so that after a crash the final name does not refer to data that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) {
      return support::unexpected(fs_util::system_error("sync", path, errno));
    }
    if (::rename(path.c_str(), cache_path_.c_str()) != 0) {
      return fail("persist catalog cache", fs_util::system_error("rename", path, errno));
    }
    return {};
  }();
  // After a successful rename the temporary name is gone, so only a failure leaves something to
  // remove.
  if (!result) ::unlink(path.c_str());
  return result;
}

}  // namespace orbivel_adapter_manager::remote
