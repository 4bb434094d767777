// Whether there is an update, and which file it is: versions, the catalog's release record, the
// self-updater's release document, the selection of an installer and the rules every installer
// name and download address must pass. Nothing here does input or output.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/update_probe.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::updates {

// The target this program is built for: the catalog query's, the self-updater's and a path
// segment of download addresses.
inline constexpr std::string_view kBuildTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::size_t kMaxInstallerName = 160;

inline constexpr std::string_view kInvalidVersion =
    "The catalog returned an invalid release version.";

// A release version without pre-release or build parts.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
  // "major.minor.patch".
  std::string text() const;
};

// Three dot-separated decimal numbers without leading zeros and nothing else; kInvalidVersion
// otherwise (a pre-release or build part included).
support::Result<Version> stable_version(std::string_view text);

// The installer extensions of a target and installation kind, in order of preference.
std::vector<std::string_view> installer_extensions(std::string_view target, bool appimage);

// 1 to 160 bytes; an ASCII letter or digit first, then letters, digits, "+", "-", "." or "_".
bool valid_installer_name(std::string_view name);

struct Artifact {
  std::string target;
  std::string filename;
};

// The catalog's answer for the latest release.
struct Release {
  std::string app;
  std::string version;
  std::string notes;
  std::string status;
  std::vector<Artifact> artifacts;
};

// One JSON object with exactly the required members of the right types (unknown ones skipped,
// a repeated one refused); "The catalog returned invalid release metadata." otherwise.
support::Result<Release> parse_release(std::string_view body);

// The offer of `release` for this installation, nothing when it is not newer than `running`, or
// the sentence that refuses the release.
support::Result<std::optional<libclient::updates::UpdateRelease>> select_update(
    const Release& release, const Version& running, std::string_view target, bool appimage);

// The catalog base address with "/latest" and the query for this installation's formats.
support::Result<std::string> latest_query_url(std::string_view base, std::string_view target,
                                              bool appimage);

// base/<version>/<target>/<filename>, each segment percent-encoded.
support::Result<std::string> download_url(std::string_view base, std::string_view version,
                                          std::string_view filename, std::string_view target,
                                          bool appimage);

// base/updater/<target>/<running version>.
std::string updater_endpoint(std::string_view base, std::string_view target,
                             const Version& running);

// The installer name of a self-updater download address: its last segment, accepted only for
// an AppImage at exactly base/<version>/<target>/<name>.
support::Result<std::string> updater_filename(std::string_view base, std::string_view url,
                                              std::string_view version, std::string_view target);

// The self-updater's offer for this target.
struct UpdaterOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
  friend bool operator==(const UpdaterOffer&, const UpdaterOffer&) = default;
};

// The self-updater's release document:
//   {"version": "1.2.3", "notes": "...", "platforms": {"<target>": {"url": "...",
//    "signature": "..."}}}
// `notes` may be left out; unknown members are skipped; repeated ones refused. A document
// without an entry for `target`, or whose url is not an absolute address, is refused.
support::Result<UpdaterOffer> parse_updater_document(std::string_view body,
                                                     std::string_view target);

}  // namespace orbivel_desktop::updates
