/*
 * Finds, downloads and installs app updates, with a signed path for AppImage builds and a browser
 * download for the rest. check reports an offer, prepare downloads and verifies it into the shared
 * state, and install writes those prepared bytes over the running program, so prepare must succeed
 * before install. The prepared lock guards the stored update, and the operation lock is held while
 * install stops the agent and replaces the file. Both prepare and install ask the server again and
 * refuse if the offer has changed since.
 */
#include "updates/updates.hpp"

#include <exception>
#include <utility>

#include "support/async/offload.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/random.hpp"
#include "support/json/write.hpp"
#include "updates/minisign.hpp"
#include "updates/network.hpp"
#include "updates/replace.hpp"
#include "updates/signed_release.hpp"

namespace orbivel_desktop::updates {
namespace {

namespace asio = boost::asio;
using libclient::updates::UpdateReadiness;
using libclient::updates::UpdateRelease;
using support::unexpected;

constexpr std::string_view kCheckFailed = "Could not check for signed updates.";
constexpr std::string_view kUpdaterUnavailable = "Could not initialize the updater.";
constexpr std::string_view kChecksUnavailable = "Could not initialize update checks.";
constexpr std::string_view kChanged = "The available update changed. Check again.";
constexpr std::string_view kNotNewer = "The release is not newer than this app.";
constexpr std::string_view kClosing = "Orbivel is closing. Reopen it to install the update.";
constexpr std::string_view kUnknownActivity =
    "Couldn\u2019t verify the local Agent\u2019s activity. Check again before restarting.";

// Notes are left out of the comparison, so reworded notes alone do not make a downloaded update
// stale. A new signature for the same version and address does.
bool same_offer(const UpdaterOffer& a, const UpdaterOffer& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature;
}

// What is installed is what the signature was made for: the release its trusted comment names
// must be newer than this build and be the one offered (`filename` is the offer's). The offer's
// own version text and address are unsigned, so they alone never decide. Only meaningful for a
// signature that verified over the downloaded bytes.
support::Result<void> check_signed_release(const UpdaterOffer& offer, std::string_view filename,
                                           const Version& running) {
  auto signature = minisign::parse_signature_base64(offer.signature);
  if (!signature) return support::fail("updates.download_failed", std::string(kDownloadFailed));
  auto release = signed_release(signature->trusted_comment);
  if (!release) return support::fail("updates.download_failed", std::string(kDownloadFailed));
  // An equal version is refused too: with 1.4.0 running, a signature for 1.4.0 gives not_newer.
  if (!(release->version > running))
    return support::fail("updates.not_newer", std::string(kNotNewer));
  // The signed version is turned back into text and must equal the offer's text exactly. Without
  // this, a valid signature for another newer release could be passed off under the offered
  // version.
  if (release->version.text() != offer.version || release->filename != filename) {
    return support::fail("updates.changed", std::string(kChanged));
  }
  return {};
}

}  // namespace

std::string progress_json(const DownloadProgress& progress) {
  std::string out;
  support::json::TextWriter w(out);
  w.begin_object();
  w.key("downloaded");
  w.number(progress.downloaded);
  w.key("total");
  // The total is unknown until the server states a size, and is then written as null, as in
  // {"downloaded":512,"total":null}. The key is present either way.
  if (progress.total) {
    w.number(*progress.total);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

Updates::Updates(UpdateSettings settings, UpdateHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

// Asks the updater endpoint for a signed offer. An empty optional means there is no update, while
// an error means the question could not be answered. A successful result also proves that
// running_version parses, which prepare and install rely on when they dereference it unchecked.
asio::awaitable<support::Result<std::optional<UpdaterOffer>>> Updates::native_update() const {
  auto running = stable_version(settings_.running_version);
  if (!running) co_return support::fail("updates.unavailable", std::string(kUpdaterUnavailable));
  const std::string endpoint = updater_endpoint(settings_.catalog_base, settings_.target, *running);
  HttpLimits limits{settings_.request_limit, settings_.request_limit, settings_.max_metadata_bytes,
                    settings_.trust_anchors_pem};
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  auto reply = co_await https_get(endpoint, std::move(headers), limits);
  if (!reply) {
    if (reply.error() == HttpFailure::no_client)
      co_return support::fail("updates.check_failed", "Invalid updater endpoint.");
    co_return support::fail("updates.check_failed", std::string(kCheckFailed));
  }
  // 204 is the endpoint's way to say there is no update, so it must be handled before other
  // statuses are treated as failures.
  if (reply->status == 204) co_return std::optional<UpdaterOffer>();
  if (reply->status != 200)
    co_return support::fail("updates.check_failed", std::string(kCheckFailed));
  auto offer = parse_updater_document(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()),
      settings_.target);
  if (!offer) co_return unexpected(std::move(offer).error());
  // The name itself is not used here. The call rejects an offer whose address does not fit the
  // catalog, version and target before a caller sees it.
  auto filename =
      updater_filename(settings_.catalog_base, offer->url, offer->version, settings_.target);
  if (!filename) co_return unexpected(std::move(filename).error());
  // The self-updater never goes back: an offer that is not newer than this build is refused.
  if (!(*stable_version(offer->version) > *running))
    co_return support::fail("updates.check_failed", std::string(kCheckFailed));
  co_return std::optional<UpdaterOffer>(std::move(*offer));
}

// Asks the release catalog, which unlike native_update yields no signature, so what it returns
// cannot be matched to a prepared download.
asio::awaitable<support::Result<std::optional<UpdateRelease>>> Updates::fetch_update() const {
  auto address = latest_query_url(settings_.catalog_base, settings_.target, appimage());
  if (!address) co_return unexpected(std::move(address).error());
  auto running = stable_version(settings_.running_version);
  if (!running) co_return support::fail("updates.unavailable", std::string(kChecksUnavailable));
  // The first limit has its own setting here, whereas native_update passes request_limit for both.
  HttpLimits limits{settings_.catalog_connect_limit, settings_.request_limit,
                    settings_.max_metadata_bytes, settings_.trust_anchors_pem};
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"},
                                                           {"Cache-Control", "no-cache"}};
  auto reply = co_await https_get(*address, std::move(headers), limits);
  if (!reply) {
    // Each transport failure gets its own message, where native_update folds all but no_client
    // into one.
    switch (reply.error()) {
      case HttpFailure::no_client:
        co_return support::fail("updates.unavailable", std::string(kChecksUnavailable));
      case HttpFailure::no_reply:
        co_return support::fail("updates.check_failed", "Could not reach the release catalog.");
      case HttpFailure::too_large:
        co_return support::fail("updates.check_failed", "Release metadata is too large.");
      case HttpFailure::broken_body:
        co_return support::fail("updates.check_failed", "Could not read release metadata.");
    }
  }
  // The catalog answers 404 when it has no release, which is a normal result and not an error.
  if (reply->status == 404) co_return std::optional<UpdateRelease>();
  if (reply->status != 200)
    co_return support::fail("updates.check_failed", "The release catalog is unavailable.");
  auto release = parse_release(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  if (!release) co_return unexpected(std::move(release).error());
  co_return select_update(*release, *running, settings_.target, appimage());
}

asio::awaitable<support::Result<std::optional<UpdateRelease>>> Updates::check() const {
  std::optional<UpdateRelease> offer;
  std::optional<UpdaterOffer> signed_offer;
  // AppImage builds try the signed updater first. An error there ends the check, while an empty
  // answer falls through to the catalog below.
  if (appimage()) {
    auto native = co_await native_update();
    if (!native) co_return unexpected(std::move(native).error());
    if (*native) {
      signed_offer = std::move(**native);
      auto filename = updater_filename(settings_.catalog_base, signed_offer->url,
                                       signed_offer->version, settings_.target);
      if (!filename) co_return unexpected(std::move(filename).error());
      offer = UpdateRelease{signed_offer->version, signed_offer->notes.value_or(""),
                            std::move(*filename), true, false};
    }
  }
  if (!offer) {
    auto fetched = co_await fetch_update();
    if (!fetched) co_return unexpected(std::move(fetched).error());
    if (!*fetched) co_return std::optional<UpdateRelease>();
    offer = std::move(**fetched);
  }
  // A signed offer is required because prepared bytes belong to one exact signature. Catalog
  // offers therefore keep the prepared value they came with.
  if (offer->installable && signed_offer && hooks_.state) {
    // A busy lock means a preparation or installation runs: not prepared, and no wait.
    if (auto held = hooks_.state->prepared.try_lock()) {
      // The shared pointer is copied under the lock, so the update stays alive while it is
      // compared.
      const auto prepared = hooks_.state->prepared_update;
      if (prepared && same_offer(prepared->update, *signed_offer)) {
        auto name = updater_filename(settings_.catalog_base, prepared->update.url, offer->version,
                                     settings_.target);
        offer->prepared = name && *name == offer->filename;
      }
    }
  }
  co_return offer;
}

// Asks the agent what it is doing. Each way of not finding out, including a timeout, gives
// nullopt, which readiness leaves as "unknown".
asio::awaitable<std::optional<std::string>> Updates::probe(
    const supervisor::AgentStatus& status) const {
  auto connection = co_await hooks_.agent->current_connection();
  // The agent may have been replaced between the status call and this one. A different fingerprint
  // means the answer would describe another agent than the one in status.
  if (!connection || connection->fingerprint != status.fingerprint) co_return std::nullopt;
  auto id = support::crypto::random_uuid();
  if (!id) co_return std::nullopt;
  auto answer = co_await support::async::with_timeout(
      probe_activity(connection->address, connection->fingerprint,
                     "desktop-update-" + id->to_string(), connection->token),
      settings_.probe_limit);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// Gathers what install needs to decide whether it may go ahead. The state starts as "unknown" and
// changes only on a positive finding, so a doubtful case blocks the install.
asio::awaitable<UpdateReadiness> Updates::readiness() const {
  UpdateReadiness readiness;
  // Without a window_count hook the count is 0, which install refuses just like two windows.
  readiness.windows = hooks_.window_count ? co_await hooks_.window_count() : 0;
  readiness.agent_state = "unknown";
  // With any other count install stops anyway, so the agent is not asked and its state stays
  // "unknown".
  if (readiness.windows != 1) co_return readiness;
  if (!hooks_.agent) {
    readiness.agent_state = "stopped";
    co_return readiness;
  }
  const supervisor::AgentStatus status = co_await hooks_.agent->status();
  if (status.owned) {
    auto activity = co_await probe(status);
    // Another word from the agent is not passed on; the state then remains "unknown".
    if (activity && (*activity == "idle" || *activity == "busy")) {
      readiness.agent_state = *activity;
    }
  } else if (status.state == "ready") {
    readiness.agent_state = "external";
  } else if (status.state == "stopped" || (status.state == "failed" && !status.database_path)) {
    readiness.agent_state = "stopped";
  }
  co_return readiness;
}

// Downloads the offer and returns its bytes only if the signature verifies over the whole body.
// The reference parameters are used after suspension, so the caller must keep offer and progress
// alive until this completes; prepare does so by awaiting it directly.
asio::awaitable<support::Result<std::vector<std::uint8_t>>> Updates::fetch_signed(
    const UpdaterOffer& offer, const std::function<void(const DownloadProgress&)>& progress) const {
  auto failed = [] {
    return support::fail("updates.download_failed", std::string(kDownloadFailed));
  };
  // Key and signature are parsed first, so a malformed one fails before a large transfer starts.
  auto key = minisign::parse_public_key_base64(settings_.public_key);
  if (!key) co_return failed();
  auto signature = minisign::parse_signature_base64(offer.signature);
  if (!signature) co_return failed();
  HttpLimits limits{settings_.request_limit, settings_.request_limit, settings_.max_download_bytes,
                    settings_.trust_anchors_pem};
  BodyProgress report;
  if (progress) {
    report = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress(DownloadProgress{received, total});
    };
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/octet-stream"}};
  auto reply = co_await https_get(offer.url, std::move(headers), limits, std::move(report));
  if (!reply || reply->status != 200) co_return failed();
  // Must stay ahead of the return: prepare checks the trusted comment next, and that comment means
  // something only once the signature has verified.
  if (!minisign::verify(*key, *signature, reply->body)) co_return failed();
  co_return std::move(reply->body);
}

// Downloads the update the user saw and stores it for install. The strings and callback are taken
// by value because the coroutine outlives the call expression that starts it.
asio::awaitable<support::Result<void>> Updates::prepare(
    std::string version, std::string filename,
    std::function<void(const DownloadProgress&)> progress) {
  if (!appimage()) co_return support::fail("updates.manual_updates", std::string(kManualUpdates));
  // Held through the whole download, so a second prepare or an install gets "busy" instead of
  // waiting, and check reports the update as not prepared.
  auto held = hooks_.state->prepared.try_lock();
  if (!held) co_return support::fail("updates.busy", std::string(kOperationRunning));
  auto native = co_await native_update();
  if (!native) co_return unexpected(std::move(native).error());
  if (!*native)
    co_return support::fail("updates.changed", "This update is no longer available. Check again.");
  const UpdaterOffer& offer = **native;
  // The server is asked again, so the version and filename the user agreed to are compared with
  // what it offers now.
  if (offer.version != version) co_return support::fail("updates.changed", std::string(kChanged));
  auto name = updater_filename(settings_.catalog_base, offer.url, offer.version, settings_.target);
  if (!name) co_return unexpected(std::move(name).error());
  if (*name != filename) co_return support::fail("updates.changed", std::string(kChanged));
  auto bytes = co_await fetch_signed(offer, progress);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto signed_for = check_signed_release(offer, *name, *stable_version(settings_.running_version));
  if (!signed_for) co_return unexpected(std::move(signed_for).error());
  // Stored as the last step, so a failure above leaves an earlier prepared update in place. The
  // bytes are shared and const: install can hand them to another thread without copying them.
  hooks_.state->prepared_update = std::make_shared<const PreparedUpdate>(
      PreparedUpdate{offer, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))});
  co_return support::Result<void>();
}

// Opens the installer's address through the open_url hook and downloads nothing itself, so no
// signature is checked here. A missing hook and one that returns false give the same error.
support::Result<void> Updates::download(std::string_view version, std::string_view filename) const {
  auto wanted = stable_version(version);
  if (!wanted) return unexpected(std::move(wanted).error());
  auto running = stable_version(settings_.running_version);
  // An unreadable running version is reported as not newer, since no comparison is possible.
  if (!running || !(*wanted > *running)) {
    return support::fail("updates.not_newer", "The release is not newer than this app.");
  }
  auto address =
      download_url(settings_.catalog_base, version, filename, settings_.target, appimage());
  if (!address) return unexpected(std::move(address).error());
  if (!hooks_.open_url || !hooks_.open_url(*address)) {
    return support::fail("updates.download_failed", "Could not open the installer download.");
  }
  return {};
}

// Replaces the program with the prepared bytes and restarts. The checks go from stored update to
// server to running state, and nothing is stopped or written until they have all passed.
asio::awaitable<support::Result<void>> Updates::install(std::string version) {
  auto held = hooks_.state->prepared.try_lock();
  if (!held) co_return support::fail("updates.busy", std::string(kOperationRunning));
  // This copy keeps the bytes alive for the whole installation, whatever happens to the shared
  // slot.
  const std::shared_ptr<const PreparedUpdate> prepared = hooks_.state->prepared_update;
  if (!prepared || prepared->update.version != version) {
    co_return support::fail("updates.not_downloaded", "Download this update before installing it.");
  }
  auto native = co_await native_update();
  if (!native) co_return unexpected(std::move(native).error());
  // An update withdrawn after its download is not installed, even though its bytes are still at
  // hand.
  if (!*native)
    co_return support::fail("updates.changed", "This update was withdrawn. Check again.");
  const UpdaterOffer& offer = **native;
  auto name = updater_filename(settings_.catalog_base, offer.url, offer.version, settings_.target);
  if (!name) co_return unexpected(std::move(name).error());
  if (offer.version != version || !same_offer(offer, prepared->update)) {
    co_return support::fail("updates.changed", std::string(kChanged));
  }
  // Repeats prepare's check on the stored offer. The bytes are not verified again, as they were
  // verified before being stored and are const.
  auto signed_for =
      check_signed_release(prepared->update, *name, *stable_version(settings_.running_version));
  if (!signed_for) co_return unexpected(std::move(signed_for).error());

  // Unlike the prepared lock, this one is waited for. Closing may begin during that wait, so the
  // flag is read after the lock is obtained.
  auto operation = co_await hooks_.state->operation.lock();
  if (!operation || hooks_.state->closing)
    co_return support::fail("updates.closing", std::string(kClosing));
  // Read under the operation lock and as late as possible, since windows and agent activity can
  // change during the requests above.
  const UpdateReadiness ready = co_await readiness();
  if (ready.windows != 1)
    co_return support::fail("updates.other_windows", std::string(kOtherWindows));
  if (ready.agent_state == "busy")
    co_return support::fail("updates.agent_busy", std::string(kAgentBusy));
  // An agent that is ready but not owned by this app counts as "external" and does not block the
  // install.
  if (ready.agent_state != "idle" && ready.agent_state != "stopped" &&
      ready.agent_state != "external") {
    co_return support::fail("updates.agent_activity_unknown", std::string(kUnknownActivity));
  }

  if (hooks_.cancel_pairing) co_await hooks_.cancel_pairing();
  bool was_ready = false;
  if (hooks_.agent) {
    // Read before stop, which changes the state, so that a failed install knows whether to start
    // the agent again.
    was_ready = (co_await hooks_.agent->status()).state == "ready";
    auto stopped = co_await hooks_.agent->stop();
    // The program file has not been touched yet, so the installation can simply end here.
    if (!stopped) co_return unexpected(std::move(stopped).error());
  }

  // Runs on the blocking executor, so it captures the path and a share of the bytes by value. With
  // no AppImage path the target is empty, which replace_executable refuses.
  auto replace = [target = settings_.appimage.value_or(""), bytes = prepared->bytes] {
    return replace_executable(target, *bytes);
  };
  support::Result<void> installed =
      support::fail("updates.install_failed", std::string(kInstallFailed));
  try {
    installed = co_await support::async::offload(hooks_.blocking, std::move(replace));
  } catch (const std::exception&) {
    installed = support::fail("updates.install_failed", std::string(kInstallFailed));
  }
  if (installed) {
    if (hooks_.restart) hooks_.restart();
    co_return installed;
  }
  // Puts the agent back as it was. The result is dropped because the failed installation is the
  // error to report.
  if (was_ready && hooks_.agent) (void)co_await hooks_.agent->start();
  co_return support::fail("updates.install_failed", std::string(kInstallFailed));
}

}  // namespace orbivel_desktop::updates
