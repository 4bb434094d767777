/*
 * Builds the URLs with which an updater asks a release catalog, and turns the catalog's answers
 * into checked values. One path parses a release document, compares it with the running version
 * and picks an installer name for the target, which a later call turns into a download URL. The
 * other builds an endpoint from target and version, parses the document served for it, and checks
 * that an offered URL lies under the same base. The functions share no changing state, and
 * failures come back as results with a code and a message. Nothing here sends a request or
 * verifies a signature.
 */
#include "updates/catalog.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "support/json/parse.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::updates {
namespace {

namespace json = support::json;
using support::unexpected;

constexpr std::string_view kInvalidMetadata = "The catalog returned invalid release metadata.";
constexpr std::string_view kInvalidRelease = "The catalog returned an invalid Desktop release.";
constexpr std::string_view kNoInstaller = "This release has no installer for this installation.";
constexpr std::string_view kInvalidInstaller = "Invalid installer for this installation.";
constexpr std::string_view kInvalidCatalogUrl = "Invalid release catalog URL.";
constexpr std::string_view kInvalidFilename = "Invalid update filename.";
constexpr std::string_view kInvalidFormat = "Invalid update format.";
constexpr std::string_view kForeignUpdate = "The update must come from the configured catalog.";
constexpr std::string_view kUpdaterDocument = "Could not check for signed updates.";

// ASCII only and independent of the locale, unlike std::isalnum, whose behaviour is also undefined
// for negative char values.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Folds only A to Z, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extensions must already be lowercase, since only the name is folded. An empty list gives
// false, so a target without installers accepts no name.
bool ends_with_any(std::string_view name, const std::vector<std::string_view>& extensions) {
  const std::string lower = lowercase(name);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view e) { return std::string_view(lower).ends_with(e); });
}

// The result is a view into the caller's text and must not outlive it. A whole run of slashes
// goes: "/a//" becomes "/a", and "///" becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// application/x-www-form-urlencoded, as a query value.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Where char is signed, a byte above 0x7F would be negative and shift to a negative index,
      // so the value goes through unsigned char first. A comma, 0x2C, gives the digits 2 and C,
      // thus "%2C".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// A missing key and a value of another kind both give null, so callers need one test for either.
// The pointer leads into the object and is valid only while the parsed document lives.
const json::Value* member(const json::Object& object, std::string_view key, json::Kind kind) {
  auto found = object.find(key);
  if (found == object.end() || found->second.kind() != kind) return nullptr;
  return &found->second;
}

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Each round takes a dot, except before the first number, and then a run of digits. "1.20.3" gives
// 1, 20 and 3, while "1.2", "v1.2.3" and "1.2.3-beta" all fail.
support::Result<Version> stable_version(std::string_view text) {
  auto invalid = [] {
    return support::fail("updates.invalid_release", std::string(kInvalidVersion));
  };
  Version version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t position = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (position >= text.size() || text[position] != '.') return invalid();
      ++position;
    }
    const std::size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    const std::size_t digits = position - start;
    // A lone "0" passes but "01" does not. Each version therefore has a single spelling, and
    // text() gives back exactly what was parsed.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return invalid();
    auto [end, error] = std::from_chars(text.data() + start, text.data() + position, *parts[i]);
    // The run holds digits only, so the error to expect here is overflow: a number above
    // 18446744073709551615 does not fit in 64 bits and is refused rather than wrapped.
    if (error != std::errc() || end != text.data() + position) return invalid();
  }
  if (position != text.size()) return invalid();
  return version;
}

// The order is a preference, because select_update tries the extensions from first to last. The
// appimage flag matters only for the Linux target; an unknown target gives an empty list, which
// callers treat as having no installer.
std::vector<std::string_view> installer_extensions(std::string_view target, bool appimage) {
  if (target == "x86_64-unknown-linux-gnu") {
    if (appimage) return {".appimage"};
    return {".deb"};
  }
  if (target == "x86_64-pc-windows-msvc") return {".exe", ".msi"};
  if (target == "aarch64-apple-darwin") return {".dmg"};
  return {};
}

// The name becomes one URL path segment. Requiring a letter or digit first excludes "." and "..",
// and the allowed set has neither a slash nor a percent sign, so the name can't split or escape
// the segment. The empty test comes before front(), which needs at least one character.
bool valid_installer_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxInstallerName || !is_alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

// Parsing is strict: a single malformed artifact rejects the whole release, though an empty
// artifact list passes. Unknown members are ignored. The app, status and version texts are only
// copied here; select_update judges their content.
support::Result<Release> parse_release(std::string_view body) {
  auto invalid = [] {
    return support::fail("updates.invalid_release", std::string(kInvalidMetadata));
  };
  auto value = json::parse(body);
  if (!value || !value->is_object()) return invalid();
  const json::Object& object = *value->if_object();
  const auto* app = member(object, "app", json::Kind::string);
  const auto* version = member(object, "version", json::Kind::string);
  const auto* notes = member(object, "notes", json::Kind::string);
  const auto* status = member(object, "status", json::Kind::string);
  const auto* artifacts = member(object, "artifacts", json::Kind::array);
  if (!app || !version || !notes || !status || !artifacts) return invalid();
  // The strings are copied because the member pointers lead into value, which ends with this
  // function.
  Release release{
      *app->if_string(), *version->if_string(), *notes->if_string(), *status->if_string(), {}};
  for (const json::Value& entry : *artifacts->if_array()) {
    const json::Object* fields = entry.if_object();
    if (!fields) return invalid();
    const auto* target = member(*fields, "target", json::Kind::string);
    const auto* filename = member(*fields, "filename", json::Kind::string);
    if (!target || !filename) return invalid();
    release.artifacts.push_back({*target->if_string(), *filename->if_string()});
  }
  return release;
}

// There are three outcomes: an empty optional when the release is not newer than the running
// version, a filled one when an installer fits, and an error otherwise. The version is compared
// before the artifacts are searched, so an old release without a matching installer is no error.
support::Result<std::optional<libclient::updates::UpdateRelease>> select_update(
    const Release& release, const Version& running, std::string_view target, bool appimage) {
  if (release.app != "desktop" || release.status != "published") {
    return support::fail("updates.invalid_release", std::string(kInvalidRelease));
  }
  auto version = stable_version(release.version);
  if (!version) return unexpected(std::move(version).error());
  if (!(*version > running)) return std::optional<libclient::updates::UpdateRelease>();
  // Extensions form the outer loop so that preference beats the catalog's order: on Windows, a
  // list of "a.msi" then "b.exe" yields "b.exe". Artifacts with another target or an unacceptable
  // name are skipped, not reported.
  for (std::string_view extension : installer_extensions(target, appimage)) {
    for (const Artifact& artifact : release.artifacts) {
      if (artifact.target != target || !valid_installer_name(artifact.filename) ||
          !std::string_view(lowercase(artifact.filename)).ends_with(extension)) {
        continue;
      }
      return std::optional<libclient::updates::UpdateRelease>(libclient::updates::UpdateRelease{
          release.version, release.notes, artifact.filename, false, false});
    }
  }
  return support::fail("updates.no_installer", std::string(kNoInstaller));
}

// For the Windows target, the base path "/a/" gives
// "/a/latest?target=x86_64-pc-windows-msvc&formats=exe%2Cmsi". The URL is parsed before the target
// is looked up, so a bad base is reported first.
support::Result<std::string> latest_query_url(std::string_view base, std::string_view target,
                                              bool appimage) {
  const std::string latest = std::string(trim_trailing_slashes(base)) + "/latest";
  auto parsed = boost::urls::parse_absolute_uri(latest);
  if (!parsed) return support::fail("updates.unavailable", "Could not initialize update checks.");
  std::string formats;
  for (std::string_view extension : installer_extensions(target, appimage)) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    if (!formats.empty()) formats += ',';
    formats += extension;
  }
  if (formats.empty())
    return support::fail("updates.unavailable", "Updates are unavailable for this platform.");
  boost::urls::url address(*parsed);
  // set_encoded_query takes text that is already escaped, so each value is encoded on its own
  // first; the "=" and "&" between them stay as separators.
  address.set_encoded_query("target=" + form_encode(target) + "&formats=" + form_encode(formats));
  return std::string(address.buffer());
}

// Version and filename are checked again here, as the caller may pass values that did not come
// from select_update. The path becomes base, version, target, filename, the same layout that
// updater_filename expects.
support::Result<std::string> download_url(std::string_view base, std::string_view version,
                                          std::string_view filename, std::string_view target,
                                          bool appimage) {
  if (auto checked = stable_version(version); !checked) return unexpected(checked.error());
  if (!valid_installer_name(filename) ||
      !ends_with_any(filename, installer_extensions(target, appimage))) {
    return support::fail("updates.invalid_installer", std::string(kInvalidInstaller));
  }
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed || !parsed->has_authority())
    return support::fail("updates.invalid_installer", std::string(kInvalidCatalogUrl));
  boost::urls::url address(*parsed);
  auto segments = address.segments();
  // A base path ending in a slash has an empty last segment. Without this step "/a/" would become
  // "/a//1.2.3/..." instead of "/a/1.2.3/...".
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  // The segments object edits address in place, so each push changes the URL returned below and
  // the order of the three calls is the order in the path.
  segments.push_back(version);
  segments.push_back(target);
  segments.push_back(filename);
  return std::string(address.buffer());
}

std::string updater_endpoint(std::string_view base, std::string_view target,
                             const Version& running) {
  return std::string(trim_trailing_slashes(base)) + "/updater/" + std::string(target) + "/" +
         running.text();
}

// Rebuilds the one URL the catalog would use for this version, target and name, and demands that
// the offered URL equal it. Only the filename is taken from the offer.
support::Result<std::string> updater_filename(std::string_view base, std::string_view url,
                                              std::string_view version, std::string_view target) {
  if (auto checked = stable_version(version); !checked) return unexpected(checked.error());
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return support::fail("updates.invalid_installer", std::string(kInvalidFilename));
  // The segments stay percent-encoded. An escaped name fails valid_installer_name because of its
  // "%", so the accepted name reads the same encoded or decoded.
  const auto segments = parsed->encoded_segments();
  if (segments.empty())
    return support::fail("updates.invalid_installer", std::string(kInvalidFilename));
  const std::string last(segments.back());
  if (!valid_installer_name(last))
    return support::fail("updates.invalid_installer", std::string(kInvalidFilename));
  if (!std::string_view(lowercase(last)).ends_with(".appimage")) {
    return support::fail("updates.invalid_installer", std::string(kInvalidFormat));
  }
  const std::string expected = std::string(trim_trailing_slashes(base)) + "/" +
                               std::string(version) + "/" + std::string(target) + "/" + last;
  // This compares the whole text, so another scheme, host, port or folder is refused, and so is an
  // added query or fragment.
  if (parsed->buffer() != expected)
    return support::fail("updates.invalid_installer", std::string(kForeignUpdate));
  return last;
}

// The version text and the signature are passed on as found, without a check of their form;
// updater_filename later checks the version and where the URL points.
support::Result<UpdaterOffer> parse_updater_document(std::string_view body,
                                                     std::string_view target) {
  auto invalid = [] {
    return support::fail("updates.check_failed", std::string(kUpdaterDocument));
  };
  auto value = json::parse(body);
  if (!value || !value->is_object()) return invalid();
  const json::Object& object = *value->if_object();
  const auto* version = member(object, "version", json::Kind::string);
  const auto* platforms = member(object, "platforms", json::Kind::object);
  if (!version || !platforms) return invalid();
  UpdaterOffer offer;
  offer.version = *version->if_string();
  // Notes may be absent, but if present they must be a string; member() would not tell the two
  // cases apart.
  if (auto found = object.find("notes"); found != object.end()) {
    if (!found->second.is_string()) return invalid();
    offer.notes = *found->second.if_string();
  }
  // The target itself is the key under "platforms", so a document that offers only other targets
  // fails like a malformed one.
  const auto* platform = member(*platforms->if_object(), target, json::Kind::object);
  if (!platform) return invalid();
  const auto* url = member(*platform->if_object(), "url", json::Kind::string);
  const auto* signature = member(*platform->if_object(), "signature", json::Kind::string);
  if (!url || !signature) return invalid();
  if (!boost::urls::parse_absolute_uri(*url->if_string())) return invalid();
  offer.url = *url->if_string();
  offer.signature = *signature->if_string();
  return offer;
}

}  // namespace orbivel_desktop::updates
