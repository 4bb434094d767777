// The desktop's updates: the check against the release catalog and the self-updater, the
// readiness of this computer for a restart, the download and verification of a signed AppImage,
// the manual download of other installers, and the guarded installation.
//
// Locks (UpdateState): the check only tries `prepared`; preparation and installation try it and
// hold it to their end; the installation then waits for `operation`, the outermost lock of the
// desktop, and holds it until the restart or its failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libclient/update_probe.hpp"
#include "main/update_state.hpp"
#include "supervisor/supervisor.hpp"
#include "support/error.hpp"
#include "updates/catalog.hpp"

#ifndef ORBIVEL_DESKTOP_RELEASE_CATALOG_URL
#define ORBIVEL_DESKTOP_RELEASE_CATALOG_URL \
  "https://catalog.orbivel.invalid/catalog/v2/apps/desktop/releases"
#endif

namespace orbivel_desktop::updates {

inline constexpr std::string_view kManualUpdates = "This installation uses manual updates.";
inline constexpr std::string_view kOperationRunning = "An update operation is already running.";
inline constexpr std::string_view kDownloadFailed =
    "Could not download or verify the update. Try again.";
inline constexpr std::string_view kOtherWindows =
    "Close the other Orbivel windows before installing this update.";
inline constexpr std::string_view kAgentBusy =
    "Finish running work and answer pending approvals or questions before restarting.";
inline constexpr std::string_view kInstallFailed =
    "Could not install the update. Check that the app location is writable and try again.";

// A signed update, downloaded and verified, waiting for its installation.
struct PreparedUpdate {
  UpdaterOffer update;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

struct UpdateSettings {
  // The release catalog's base address, ".../catalog/v2/apps/desktop/releases".
  std::string catalog_base = ORBIVEL_DESKTOP_RELEASE_CATALOG_URL;
  std::string target = std::string(kBuildTarget);
  // The running version, "major.minor.patch".
  std::string running_version;
  // The installed AppImage ($APPIMAGE): present, even empty, for an AppImage installation.
  std::optional<std::string> appimage;
  // The minisign public-key file every download is checked against, base64; nothing verifies
  // without it.
  std::string public_key;
  // PEM certificates trusted for the catalog in place of the system's; empty: the system's.
  std::string trust_anchors_pem;
  std::chrono::milliseconds catalog_connect_limit{5000};
  // Every request of the catalog and the self-updater, its whole body included.
  std::chrono::milliseconds request_limit{15000};
  std::uint64_t max_metadata_bytes = 262'144;
  std::uint64_t max_download_bytes = 536'870'912;
  std::chrono::milliseconds probe_limit{8000};
};

// What the updates need from the rest of the desktop.
struct UpdateHooks {
  std::shared_ptr<main::UpdateState> state;
  // The local agent's supervisor; none: no agent runs.
  std::shared_ptr<supervisor::AgentSupervisor> agent;
  // How many web-view windows are open.
  std::function<boost::asio::awaitable<std::uint32_t>()> window_count;
  // Deletes every open pairing invitation and waits for it.
  std::function<boost::asio::awaitable<void>()> cancel_pairing;
  // Opens an address in the system browser.
  std::function<support::Result<void>(std::string_view url)> open_url;
  // Asks the shell to restart the program (without the orderly quit).
  std::function<void()> restart;
  // Where the installation runs.
  boost::asio::any_io_executor blocking;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
// {"downloaded", "total"} in this order; total null when the server declared none.
std::string progress_json(const DownloadProgress& progress);

class Updates {
 public:
  Updates(UpdateSettings settings, UpdateHooks hooks);

  bool appimage() const { return settings_.appimage.has_value(); }
  const UpdateSettings& settings() const { return settings_; }

  // The self-updater's offer for this installation, nothing when it has none newer.
  boost::asio::awaitable<support::Result<std::optional<UpdaterOffer>>> native_update() const;
  // The release catalog's latest release, as this installation's offer.
  boost::asio::awaitable<support::Result<std::optional<libclient::updates::UpdateRelease>>>
  fetch_update() const;

  // desktop_check_for_updates.
  boost::asio::awaitable<support::Result<std::optional<libclient::updates::UpdateRelease>>> check()
      const;
  // desktop_update_readiness; never fails.
  boost::asio::awaitable<libclient::updates::UpdateReadiness> readiness() const;
  // desktop_prepare_update; `progress` gets every received piece.
  boost::asio::awaitable<support::Result<void>> prepare(
      std::string version, std::string filename,
      std::function<void(const DownloadProgress&)> progress);
  // desktop_download_update.
  support::Result<void> download(std::string_view version, std::string_view filename) const;
  // desktop_install_update: on success the restart has been requested.
  boost::asio::awaitable<support::Result<void>> install(std::string version);

 private:
  boost::asio::awaitable<std::optional<std::string>> probe(
      const supervisor::AgentStatus& status) const;
  // The prepared update's bytes after a signed download of `offer`.
  boost::asio::awaitable<support::Result<std::vector<std::uint8_t>>> fetch_signed(
      const UpdaterOffer& offer,
      const std::function<void(const DownloadProgress&)>& progress) const;

  UpdateSettings settings_;
  UpdateHooks hooks_;
};

}  // namespace orbivel_desktop::updates
