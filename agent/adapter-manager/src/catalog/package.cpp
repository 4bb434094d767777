/*
 * Holds the rules a package description must meet and decides whether a host can use it.
 * validate() looks at the package alone, while compatible() runs validate() again and then
 * compares platform, versions, capabilities and signing keys with the host. required_paths()
 * defines which files the archive must contain; validate() checks those names, and validate_files
 * later checks the files themselves. Nothing here reads files or verifies a signature: digests and
 * signatures are tested for form only.
 */
#include "orbivel_adapter_manager/catalog/package.hpp"

#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/catalog/semver.hpp"
#include "orbivel_adapter_manager/payload/path.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::catalog {
namespace json = support::json;
namespace {

// 1 GiB, applied to the package archive and to a separately downloaded runtime alike.
constexpr std::uint64_t kMaxDownloadBytes = 1'073'741'824;

// Text shown to users: something besides white space, at most `max_chars` characters, no
// control characters (tab and line feed included).
bool presentable(std::string_view text, std::size_t max_chars) {
  // Counts decoded characters, not bytes: 120 two-byte letters take 240 bytes and still fit a
  // limit of 120.
  std::size_t chars = 0;
  bool visible = false;
  for (std::size_t i = 0; i < text.size();) {
    // next_scalar moves i forward, which is why the loop has no increment. Text that does not
    // decode is refused.
    auto c = support::encoding::next_scalar(text, i);
    if (!c) return false;
    // Covers the C0 controls, DEL and the C1 controls.
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
    if (!support::encoding::is_unicode_white_space(*c)) visible = true;
    ++chars;
  }
  return visible && chars <= max_chars;
}

// Asks only for something other than white space, with no limit on length or control characters as
// in presentable. Empty text fails.
bool has_visible(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = support::encoding::next_scalar(text, i);
    if (!c || !support::encoding::is_unicode_white_space(*c)) return true;
  }
  return false;
}

// Accepts a letter or underscore followed by letters, digits or underscores: "TOOL_2" passes,
// "2TOOL" and an empty name do not.
bool is_environment_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The caller must have checked that runtime.preparation is set, since it is dereferenced at once.
Expected<void> validate_preparation(const Package& p) {
  const RuntimePreparation& prep = *p.runtime.preparation;
  if (prep.schema_version != 1) return fail("unsupported runtime preparation schema");
  if (p.runtime.download) return fail("runtime sources are mutually exclusive");
  // Makes the package state the need itself, so that compatible() turns it away on a host without
  // this capability.
  if (!p.compatibility.required_host_capabilities.contains("runtime.preparation.v1")) {
    return fail("prepared runtime requires runtime.preparation.v1 host capability");
  }
  if (const BundledSource* bundled = prep.source.bundled()) {
    auto ok = safe_relative(bundled->path);
    SUPPORT_RETURN_IF_ERROR(ok);
  } else if (prep.format == RuntimeFormat::files) {
    return fail("files format requires a bundled directory");
  }
  if (prep.strip_prefix) {
    auto ok = safe_relative(*prep.strip_prefix);
    SUPPORT_RETURN_IF_ERROR(ok);
    // Only formats that unpack into a tree have a leading path to strip.
    if (prep.format != RuntimeFormat::zip && prep.format != RuntimeFormat::tar_gz) {
      return fail("strip_prefix requires an archive");
    }
  }
  // required_paths() leaves out the files of a prepared runtime, so the loop over it in validate()
  // does not reach them and they are checked here.
  auto executable = payload::safe_runtime_path(p.runtime.executable);
  SUPPORT_RETURN_IF_ERROR(executable);
  for (const auto& file : p.runtime.required_files) {
    auto ok = payload::safe_runtime_path(file);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  for (const auto& file : prep.executable_files) {
    auto ok = payload::safe_runtime_path(file);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  return {};
}

Expected<void> validate_external_download(const RuntimeDownload& download) {
  auto url = validate_download_url(download.url);
  SUPPORT_RETURN_IF_ERROR(url);
  if (download.bytes < 1 || download.bytes > kMaxDownloadBytes) {
    return fail("invalid runtime download size");
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest; the 128 further down are the 64 bytes of
  // an Ed25519 signature.
  if (!is_hex_of_length(download.verification.sha256, 64)) {
    return fail("invalid runtime SHA-256 digest");
  }
  if (const auto& signature = download.verification.signature) {
    auto key = safe_component(signature->key_id);
    SUPPORT_RETURN_IF_ERROR(key);
    if (!is_hex_of_length(signature->ed25519, 128)) return fail("invalid runtime signature");
  }
  return {};
}

bool in_range(const VersionRange& range, std::uint32_t version) {
  // Both ends count: the range 1 to 2 accepts version 2 and refuses 3.
  return range.min <= version && version <= range.max;
}

}  // namespace

Expected<void> Package::validate() const {
  if (schema_version != 2) return fail("unsupported package schema");
  if (auto ok = safe_component(id); !ok) {
    return fail("invalid adapter identity", std::move(ok).error());
  }
  if (auto ok = safe_component(provider); !ok) {
    return fail("invalid provider identity", std::move(ok).error());
  }
  if (!presentable(display_name, 120) || !presentable(description, 500)) {
    return fail("invalid adapter presentation metadata");
  }
  auto version_component = safe_component(version);
  // The version has to pass two separate rules, as a safe component and as a semantic version.
  SUPPORT_RETURN_IF_ERROR(version_component);
  if (auto parsed = SemanticVersion::parse(version); !parsed) {
    return fail("invalid package version", std::move(parsed).error());
  }
  auto target = validate_platform(platform);
  SUPPORT_RETURN_IF_ERROR(target);
  for (const VersionRange* range : {&compatibility.bridge, &compatibility.grammar}) {
    // Versions start at 1, and a range such as 3 to 2 is refused because no host could ever match
    // it.
    if (range->min < 1 || range->min > range->max) return fail("invalid compatibility range");
  }
  auto address = validate_download_url(url);
  SUPPORT_RETURN_IF_ERROR(address);
  if (archive_bytes < 1 || archive_bytes > kMaxDownloadBytes) return fail("invalid archive size");
  if (!is_hex_of_length(verification.sha256, 64)) return fail("invalid SHA-256 digest");
  if (verification.signature) {
    auto key = safe_component(verification.signature->key_id);
    SUPPORT_RETURN_IF_ERROR(key);
    if (!is_hex_of_length(verification.signature->ed25519, 128)) {
      return fail("invalid Ed25519 signature");
    }
  }
  // Runs before the download check below, so a runtime that names both a preparation and a
  // download has already been refused.
  if (runtime.preparation) {
    auto ok = validate_preparation(*this);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  if (auto download = runtime.external_download()) {
    auto ok = validate_external_download(*download);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  // These names are later joined to the installation directory, so each must be a safe relative
  // path. The entrypoint, the notices and the bundled archive of a prepared runtime are among
  // them.
  for (std::string_view path : required_paths()) {
    auto ok = safe_relative(path);
    SUPPORT_RETURN_IF_ERROR(ok);
  }
  if (!has_visible(runtime.name) || !has_visible(runtime.version)) {
    return fail("runtime identity required");
  }
  if (!is_environment_name(runtime.environment_variable)) {
    return fail("invalid provider runtime override");
  }
  if (notices.empty()) return fail("package notices required");
  for (const auto& arg : entrypoint.args) {
    // A program argument is a C string and would end at the first NUL, so the rest would be lost.
    if (arg.find('\0') != std::string::npos) return fail("invalid entrypoint argument");
  }
  return {};
}

Expected<void> Package::compatible(const Host& host) const {
  // Repeated here so that a package that was only decoded, such as one from read_package_file,
  // cannot be accepted without its checks.
  auto valid = validate();
  SUPPORT_RETURN_IF_ERROR(valid);
  if (platform != host.platform) return fail("package target incompatible with host");
  if (!in_range(compatibility.bridge, host.bridge_version)) {
    return fail("bridge version incompatible");
  }
  if (!in_range(compatibility.grammar, host.grammar_version)) {
    return fail("grammar version incompatible");
  }
  for (const auto& capability : compatibility.required_host_capabilities) {
    if (!host.capabilities.contains(capability)) {
      return fail("required host capabilities unavailable");
    }
  }
  // An unsigned package passes only if the host does not insist on signatures. A signed one must
  // name a known key even on a host that does not insist. This tests the key id alone, not the
  // signature.
  if (!verification.signature) {
    if (host.require_signatures) return fail("package signature required");
  } else if (!host.trusted_keys.contains(verification.signature->key_id)) {
    return fail("unknown signing key");
  }
  // The runtime download carries its own signature, so it goes through the same rule separately; a
  // signed package does not vouch for it.
  if (auto download = runtime.external_download()) {
    if (!download->verification.signature) {
      if (host.require_signatures) return fail("runtime signature required");
    } else if (!host.trusted_keys.contains(download->verification.signature->key_id)) {
      return fail("unknown runtime signing key");
    }
  }
  return {};
}

// The views point into this Package and must not outlive or survive changes to it. Entries are not
// made unique, so a file named in two places appears twice.
std::vector<std::string_view> Package::required_paths() const {
  std::vector<std::string_view> paths;
  paths.push_back(entrypoint.executable);
  for (const auto& file : entrypoint.required_files) paths.push_back(file);
  for (const auto& notice : notices) paths.push_back(notice);
  // Without preparation the runtime's own files must be in the archive. With a bundled source only
  // the packed runtime is required, and a source outside the package adds nothing.
  if (!runtime.preparation) {
    paths.push_back(runtime.executable);
    for (const auto& file : runtime.required_files) paths.push_back(file);
  } else if (const BundledSource* bundled = runtime.preparation->source.bundled();
             bundled && runtime.preparation->format != RuntimeFormat::files) {
    paths.push_back(bundled->path);
  }
  return paths;
}

const json::RecordSpec<Package>& json_record(const Package*) {
  static const json::RecordSpec<Package> spec{
      "Package",
      {json::defaulted<&Package::schema_version>("schema_version"),
       json::required<&Package::id>("id"), json::required<&Package::provider>("provider"),
       json::required<&Package::display_name>("display_name"),
       json::required<&Package::description>("description"),
       json::required<&Package::version>("version"), json::required<&Package::platform>("platform"),
       json::required<&Package::compatibility>("compatibility"),
       json::required<&Package::url>("url"),
       json::required<&Package::archive_bytes>("archive_bytes"),
       json::required<&Package::verification>("verification"),
       json::required<&Package::entrypoint>("entrypoint"),
       json::required<&Package::runtime>("runtime"),
       json::required<&Package::authentication>("authentication"),
       json::required<&Package::notices>("notices")}};
  return spec;
}

}  // namespace orbivel_adapter_manager::catalog
