/*
 * Turns catalog and package JSON into typed records and back, and picks the packages a host can
 * use. Catalog::parse is the checked way in: it limits the size, decodes, then validates. The
 * read_* functions only decode, so their callers must run validate() or compatible() before
 * relying on the result. AgentSupport has hand-written JSON functions because the fields it needs
 * depend on its status.
 */
#include "orbivel_adapter_manager/catalog/catalog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "orbivel_adapter_manager/catalog/semver.hpp"

namespace orbivel_adapter_manager::catalog {
namespace json = support::json;
namespace {

// Indexed by AgentSupport::Status in both directions, so the order must match the enum's values.
constexpr std::string_view kStatuses[] = {"supported", "update_required"};

// The two structs hold the fields of one status each. They differ in whether minimum_version may
// be absent, and json_read moves the value into AgentSupport.
struct SupportedFields {
  std::optional<std::string> minimum_version;
};
struct UpdateRequiredFields {
  std::string minimum_version;
};

// The pointer argument only selects the overload by type and is never read. The spec is built
// once, on first use.
const json::RecordSpec<SupportedFields>& json_record(const SupportedFields*) {
  static const json::RecordSpec<SupportedFields> spec{
      "variant AgentSupport::Supported",
      {json::optional<&SupportedFields::minimum_version>("minimum_version")}};
  return spec;
}

const json::RecordSpec<UpdateRequiredFields>& json_record(const UpdateRequiredFields*) {
  static const json::RecordSpec<UpdateRequiredFields> spec{
      "variant AgentSupport::UpdateRequired",
      {json::required<&UpdateRequiredFields::minimum_version>("minimum_version")}};
  return spec;
}

template <typename T>
Expected<T> read_record_text(std::string_view text) {
  // Converts the JSON library's error type into this module's, keeping only the message.
  auto record = json::read_text<T>(text);
  if (!record) return fail(record.error().message());
  return std::move(record).value();
}

}  // namespace

Expected<void> AgentSupport::validate() const {
  // Absence is accepted here; that update_required needs a version is enforced while decoding, by
  // UpdateRequiredFields.
  if (!minimum_version) return {};
  auto parsed = SemanticVersion::parse(*minimum_version);
  if (!parsed) return fail("invalid minimum Agent version", std::move(parsed).error());
  return {};
}

Expected<Catalog> Catalog::parse(std::string_view text) {
  // Tested before decoding, so an oversized text costs no parsing work.
  if (text.size() > kMaxCatalogBytes) return fail("catalog exceeds size limit");
  auto catalog = read_catalog_text(text);
  if (!catalog) return fail("invalid catalog JSON", std::move(catalog).error());
  auto valid = catalog->validate();
  SUPPORT_RETURN_IF_ERROR(valid);
  return std::move(catalog).value();
}

Expected<void> Catalog::validate() const {
  auto support = agent_support.validate();
  SUPPORT_RETURN_IF_ERROR(support);
  // An Agent that has to update first gets an empty list, so a catalog that offers it packages
  // contradicts itself.
  if (agent_support.status == AgentSupport::Status::update_required && !adapters.empty()) {
    return fail("unsupported Agent must not receive adapters");
  }
  // The views point into adapters, which stays unchanged during this call. The same id may appear
  // once per platform, but not twice for one platform.
  std::set<std::pair<std::string_view, std::string_view>> targets;
  for (const Package& package : adapters) {
    auto valid = package.validate();
    SUPPORT_RETURN_IF_ERROR(valid);
    if (!targets.emplace(package.id, package.platform).second) {
      return fail("duplicate provider/target in catalog");
    }
  }
  return {};
}

// In a validated catalog at most one package matches the id and platform, so the first match
// decides. If it is incompatible, its own reason is returned instead of the general one at the
// end. The pointer refers into adapters and is good only while the catalog stays alive and
// unchanged.
Expected<const Package*> Catalog::find(std::string_view id, const Host& host) const {
  for (const Package& package : adapters) {
    if (package.id != id || package.platform != host.platform) continue;
    auto ok = package.compatible(host);
    SUPPORT_RETURN_IF_ERROR(ok);
    return &package;
  }
  return fail("provider unavailable for this target");
}

std::vector<const Package*> Catalog::available(const Host& host) const {
  std::vector<const Package*> out;
  for (const Package& package : adapters) {
    // Incompatible packages are left out without an error, so one of them does not hide the rest.
    // The pointers have the same lifetime as those from find.
    if (package.compatible(host)) out.push_back(&package);
  }
  return out;
}

std::string receipt_text(const Package& package) {
  return json::write_text(package);
}

json::Value package_value(const Package& package) {
  return json::to_value(package);
}

json::Value agent_support_value(const AgentSupport& support) {
  return json_value(support);
}

std::string cache_text(const Catalog& catalog) {
  json::Value adapters = json::to_value(catalog.adapters);
  // The Package record declares schema_version as defaulted, not required, so the cached text can
  // be decoded without it. A list of packages becomes an array of objects, which is why both
  // lookups are dereferenced directly.
  for (json::Value& package : *adapters.if_array()) package.if_object()->erase("schema_version");
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("agent_support");
  json_write(catalog.agent_support, w);
  w.key("adapters");
  w.value(adapters);
  w.end_object();
  return out;
}

Expected<Package> read_package_text(std::string_view text) {
  return read_record_text<Package>(text);
}

Expected<Catalog> read_catalog_text(std::string_view text) {
  return read_record_text<Catalog>(text);
}

// Reads from the descriptor's current offset, never more than bound bytes, and allocates that much
// up front. Short and interrupted reads are continued, and the text is trimmed to what arrived
// before it is decoded.
Expected<Package> read_package_file(int fd, std::size_t bound) {
  std::string text(bound, '\0');
  std::size_t filled = 0;
  while (filled < bound) {
    ssize_t n = ::read(fd, text.data() + filled, bound - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read package receipt: ") + std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return read_package_text(text);
}

const json::RecordSpec<Catalog>& json_record(const Catalog*) {
  static const json::RecordSpec<Catalog> spec{
      "Catalog",
      {json::required<&Catalog::agent_support>("agent_support"),
       json::required<&Catalog::adapters>("adapters")}};
  return spec;
}

support::Expected<void, json::Error> json_read(const json::Value& v, AgentSupport& out,
                                               json::Reader& r) {
  auto status = json::read_tag(v, "status", kStatuses, "internally tagged enum AgentSupport", r);
  SUPPORT_RETURN_IF_ERROR(status);
  // read_tag gives the position of the matched name in kStatuses, which is why the cast to the
  // enum holds.
  out.status = static_cast<AgentSupport::Status>(*status);
  if (out.status == AgentSupport::Status::supported) {
    SupportedFields fields;
    auto ok = json::read_fields(v, fields, r, "status");
    SUPPORT_RETURN_IF_ERROR(ok);
    out.minimum_version = std::move(fields.minimum_version);
  } else {
    UpdateRequiredFields fields;
    auto ok = json::read_fields(v, fields, r, "status");
    SUPPORT_RETURN_IF_ERROR(ok);
    out.minimum_version = std::move(fields.minimum_version);
  }
  return {};
}

json::Value json_value(const AgentSupport& support) {
  json::Object o;
  o.emplace("status", kStatuses[static_cast<std::size_t>(support.status)]);
  // An absent version is written as an explicit null. json_write must produce the same keys and
  // values as this function, as both describe one format.
  o.emplace("minimum_version",
            support.minimum_version ? json::Value(*support.minimum_version) : json::Value());
  return json::Value(std::move(o));
}

void json_write(const AgentSupport& support, json::TextWriter& w) {
  w.begin_object();
  w.key("status");
  w.string(kStatuses[static_cast<std::size_t>(support.status)]);
  w.key("minimum_version");
  if (support.minimum_version) {
    w.string(*support.minimum_version);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace orbivel_adapter_manager::catalog
