/*
 * Finds, downloads and installs newer releases of the desktop app. On an AppImage, check asks the
 * signed updater first and falls back to the release catalog when no signed update is offered;
 * elsewhere it uses the catalog alone. prepare downloads and verifies a signed offer and leaves it
 * in the shared hooks_.state, where install later picks it up, so install needs an earlier prepare
 * of the same version. Both ask the updater again instead of relying on what an earlier check
 * returned. download only opens the installer's address through a hook. Failures travel back as
 * sentences in the error value.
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

// Also the answer when the updater offers a version that is not newer than the running one, not
// just when the request fails.
constexpr std::string_view kCheckFailed = "Could not check for signed updates.";
constexpr std::string_view kUpdaterUnavailable = "Could not initialize the updater.";
constexpr std::string_view kChecksUnavailable = "Could not initialize update checks.";
constexpr std::string_view kChanged = "The available update changed. Check again.";
constexpr std::string_view kNotNewer = "The release is not newer than this app.";
constexpr std::string_view kClosing = "Orbivel is closing. Reopen it to install the update.";
constexpr std::string_view kUnknownActivity =
    "Couldn\u2019t verify the local Agent\u2019s activity. Check again before restarting.";

std::string text(std::string_view sentence) {
  return std::string(sentence);
}

// Version, address and signature together identify an offer. Notes are left out, so a reworded
// note does not make a prepared download stale, while a new signature for the same version does.
bool same_offer(const UpdaterOffer& a, const UpdaterOffer& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature;
}

// What is installed is what the signature was made for: the release its trusted comment names
// must be newer than this build and be the one offered (`filename` is the offer's). The offer's
// own version text and address are unsigned, so they alone never decide. Only meaningful for a
// signature that verified over the downloaded bytes.
support::Expected<void, std::string> check_signed_release(const UpdaterOffer& offer,
                                                          std::string_view filename,
                                                          const Version& running) {
  auto signature = minisign::parse_signature_base64(offer.signature);
  if (!signature) return unexpected(text(kDownloadFailed));
  auto release = signed_release(signature->trusted_comment);
  if (!release) return unexpected(text(kDownloadFailed));
  // An equal version is refused as well: with 1.4.0 running, a signature made for 1.4.0 stops
  // here.
  if (!(release->version > running)) return unexpected(text(kNotNewer));
  // Ties the unsigned offer to the signed release. With 1.4.0 running, an offer that says 1.5.0
  // but carries a signature naming 1.4.2 passes the check above and is refused here.
  if (release->version.text() != offer.version || release->filename != filename) {
    return unexpected(text(kChanged));
  }
  return {};
}

}  // namespace

// Both keys are written even when the size is unknown: 512 bytes received without a known total
// gives downloaded 512 and total null.
std::string progress_json(const DownloadProgress& progress) {
  std::string out;
  support::json::TextWriter w(out);
  w.begin_object();
  w.key("downloaded");
  w.number(progress.downloaded);
  w.key("total");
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

// An empty optional means that there is no update, while an error means that the question could
// not be answered. check, prepare and install all go through here, so they share the same
// refusals.
asio::awaitable<support::Expected<std::optional<UpdaterOffer>, std::string>>
Updates::native_update() const {
  auto running = stable_version(settings_.running_version);
  if (!running) co_return unexpected(text(kUpdaterUnavailable));
  const std::string endpoint = updater_endpoint(settings_.catalog_base, settings_.target, *running);
  HttpLimits limits{settings_.request_limit, settings_.request_limit, settings_.max_metadata_bytes,
                    settings_.trust_anchors_pem};
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  auto reply = co_await https_get(endpoint, std::move(headers), limits);
  if (!reply) {
    if (reply.error() == HttpFailure::no_client)
      co_return unexpected(text("Invalid updater endpoint."));
    co_return unexpected(text(kCheckFailed));
  }
  // 204 is the updater's way of saying there is nothing to offer; any other status except 200 is a
  // failure.
  if (reply->status == 204) co_return std::optional<UpdaterOffer>();
  if (reply->status != 200) co_return unexpected(text(kCheckFailed));
  auto offer = parse_updater_document(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()),
      settings_.target);
  if (!offer) co_return unexpected(std::move(offer).error());
  // The name itself is not used here. It is worked out so that an offer whose address or version
  // does not give a valid file name is refused before a caller sees it.
  auto filename =
      updater_filename(settings_.catalog_base, offer->url, offer->version, settings_.target);
  if (!filename) co_return unexpected(std::move(filename).error());
  // The self-updater never goes back: an offer that is not newer than this build is refused.
  if (!(*stable_version(offer->version) > *running)) co_return unexpected(text(kCheckFailed));
  co_return std::optional<UpdaterOffer>(std::move(*offer));
}

asio::awaitable<support::Expected<std::optional<UpdateRelease>, std::string>>
Updates::fetch_update() const {
  auto address = latest_query_url(settings_.catalog_base, settings_.target, appimage());
  if (!address) co_return unexpected(std::move(address).error());
  auto running = stable_version(settings_.running_version);
  if (!running) co_return unexpected(text(kChecksUnavailable));
  HttpLimits limits{settings_.catalog_connect_limit, settings_.request_limit,
                    settings_.max_metadata_bytes, settings_.trust_anchors_pem};
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"},
                                                           {"Cache-Control", "no-cache"}};
  auto reply = co_await https_get(*address, std::move(headers), limits);
  if (!reply) {
    // Each case returns, so the code below can rely on a reply being there. A new HttpFailure
    // value needs its own case, or control would fall through to an empty reply.
    switch (reply.error()) {
      case HttpFailure::no_client:
        co_return unexpected(text(kChecksUnavailable));
      case HttpFailure::no_reply:
        co_return unexpected(text("Could not reach the release catalog."));
      case HttpFailure::too_large:
        co_return unexpected(text("Release metadata is too large."));
      case HttpFailure::broken_body:
        co_return unexpected(text("Could not read release metadata."));
    }
  }
  // A catalog without a release for this query is a normal answer, reported as no update.
  if (reply->status == 404) co_return std::optional<UpdateRelease>();
  if (reply->status != 200) co_return unexpected(text("The release catalog is unavailable."));
  auto release = parse_release(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  if (!release) co_return unexpected(std::move(release).error());
  co_return select_update(*release, *running, settings_.target, appimage());
}

// An error from the signed updater ends the check; only its plain answer of no update leads on to
// the catalog. A release found in the catalog has no signed offer beside it, so it is not matched
// against the prepared download.
asio::awaitable<support::Expected<std::optional<UpdateRelease>, std::string>> Updates::check()
    const {
  std::optional<UpdateRelease> offer;
  std::optional<UpdaterOffer> signed_offer;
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
  if (offer->installable && signed_offer && hooks_.state) {
    // A busy lock means a preparation or installation runs: not prepared, and no wait.
    if (auto held = hooks_.state->prepared.try_lock()) {
      const auto prepared = hooks_.state->prepared_update;
      // A prepared download counts only if it is the very offer just received. If the same version
      // was signed again since, the page is told to prepare it anew.
      if (prepared && same_offer(prepared->update, *signed_offer)) {
        auto name = updater_filename(settings_.catalog_base, prepared->update.url, offer->version,
                                     settings_.target);
        offer->prepared = name && *name == offer->filename;
      }
    }
  }
  co_return offer;
}

// Asks the running agent whether it is idle or busy. No connection, no random id and no answer
// within probe_limit all give nullopt, which readiness leaves as "unknown".
asio::awaitable<std::optional<std::string>> Updates::probe(
    const supervisor::AgentStatus& status) const {
  auto connection = co_await hooks_.agent->current_connection();
  // The connection is fetched after the status was taken, so the agent may have been replaced in
  // between. Comparing fingerprints keeps one agent's activity from being reported for another.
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

// Starts from "unknown" and changes it only on positive evidence, because install refuses that
// state. Without a window_count hook the count is 0, which install refuses too.
asio::awaitable<UpdateReadiness> Updates::readiness() const {
  UpdateReadiness readiness;
  readiness.windows = hooks_.window_count ? co_await hooks_.window_count() : 0;
  readiness.agent_state = "unknown";
  if (readiness.windows != 1) co_return readiness;
  if (!hooks_.agent) {
    readiness.agent_state = "stopped";
    co_return readiness;
  }
  const supervisor::AgentStatus status = co_await hooks_.agent->status();
  if (status.owned) {
    auto activity = co_await probe(status);
    // Only these two words are accepted; another answer from the agent stays "unknown".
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

// Returns the bytes only after the signature verified over all of them. Key and signature are
// parsed before the request, so a malformed one costs no download.
asio::awaitable<support::Expected<std::vector<std::uint8_t>, std::string>> Updates::fetch_signed(
    const UpdaterOffer& offer, const std::function<void(const DownloadProgress&)>& progress) const {
  auto failed = [] { return unexpected(text(kDownloadFailed)); };
  auto key = minisign::parse_public_key_base64(settings_.public_key);
  if (!key) co_return failed();
  auto signature = minisign::parse_signature_base64(offer.signature);
  if (!signature) co_return failed();
  HttpLimits limits{settings_.request_limit, settings_.request_limit, settings_.max_download_bytes,
                    settings_.trust_anchors_pem};
  BodyProgress report;
  if (progress) {
    // The reference to progress stays valid because prepare holds the function in its own
    // coroutine frame until this download has finished.
    report = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress(DownloadProgress{received, total});
    };
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/octet-stream"}};
  auto reply = co_await https_get(offer.url, std::move(headers), limits, std::move(report));
  if (!reply || reply->status != 200) co_return failed();
  if (!minisign::verify(*key, *signature, reply->body)) co_return failed();
  co_return std::move(reply->body);
}

asio::awaitable<support::Expected<void, std::string>> Updates::prepare(
    std::string version, std::string filename,
    std::function<void(const DownloadProgress&)> progress) {
  if (!appimage()) co_return unexpected(text(kManualUpdates));
  // Held until prepare ends, download included. A second prepare or an install meanwhile fails at
  // once instead of queueing, and check skips its look at the prepared update.
  auto held = hooks_.state->prepared.try_lock();
  if (!held) co_return unexpected(text(kOperationRunning));
  auto native = co_await native_update();
  if (!native) co_return unexpected(std::move(native).error());
  if (!*native) co_return unexpected(text("This update is no longer available. Check again."));
  const UpdaterOffer& offer = **native;
  // The page's version and filename serve only for comparison with the fresh offer. If the page
  // asks for 1.5.0 while 1.6.0 is now offered, nothing is downloaded.
  if (offer.version != version) co_return unexpected(text(kChanged));
  auto name = updater_filename(settings_.catalog_base, offer.url, offer.version, settings_.target);
  if (!name) co_return unexpected(std::move(name).error());
  if (*name != filename) co_return unexpected(text(kChanged));
  auto bytes = co_await fetch_signed(offer, progress);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  // Must follow fetch_signed, since the trusted comment means something only once the signature
  // verified. The running version can be dereferenced because native_update already refused one
  // that does not parse.
  auto signed_for = check_signed_release(offer, *name, *stable_version(settings_.running_version));
  if (!signed_for) co_return unexpected(std::move(signed_for).error());
  // Stored last, so a failed prepare leaves an earlier prepared update in place. The object and
  // its bytes are const and shared, which lets install use them without a copy.
  hooks_.state->prepared_update = std::make_shared<const PreparedUpdate>(
      PreparedUpdate{offer, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))});
  co_return support::Expected<void, std::string>();
}

support::Expected<void, std::string> Updates::download(std::string_view version,
                                                       std::string_view filename) const {
  auto wanted = stable_version(version);
  if (!wanted) return unexpected(std::move(wanted).error());
  auto running = stable_version(settings_.running_version);
  // The wanted version must be strictly newer, so the running version cannot be downloaded again
  // this way.
  if (!running || !(*wanted > *running)) {
    return unexpected(text("The release is not newer than this app."));
  }
  auto address =
      download_url(settings_.catalog_base, version, filename, settings_.target, appimage());
  if (!address) return unexpected(std::move(address).error());
  if (!hooks_.open_url || !hooks_.open_url(*address)) {
    return unexpected(text("Could not open the installer download."));
  }
  return {};
}

// Everything that can refuse comes first; only then are pairing and the agent touched. The lock on
// the prepared update is held to the end, so no prepare can swap it midway.
asio::awaitable<support::Expected<void, std::string>> Updates::install(std::string version) {
  auto held = hooks_.state->prepared.try_lock();
  if (!held) co_return unexpected(text(kOperationRunning));
  const std::shared_ptr<const PreparedUpdate> prepared = hooks_.state->prepared_update;
  if (!prepared || prepared->update.version != version) {
    co_return unexpected(text("Download this update before installing it."));
  }
  auto native = co_await native_update();
  if (!native) co_return unexpected(std::move(native).error());
  if (!*native) co_return unexpected(text("This update was withdrawn. Check again."));
  const UpdaterOffer& offer = **native;
  auto name = updater_filename(settings_.catalog_base, offer.url, offer.version, settings_.target);
  if (!name) co_return unexpected(std::move(name).error());
  // The updater must still offer exactly what was prepared. The same version under another address
  // or signature has to be downloaded again.
  if (offer.version != version || !same_offer(offer, prepared->update)) {
    co_return unexpected(text(kChanged));
  }
  auto signed_for =
      check_signed_release(prepared->update, *name, *stable_version(settings_.running_version));
  if (!signed_for) co_return unexpected(std::move(signed_for).error());

  auto operation = co_await hooks_.state->operation.lock();
  // Closing is looked at after the wait for the lock, because it may have begun during that wait.
  if (!operation || hooks_.state->closing) co_return unexpected(text(kClosing));
  const UpdateReadiness ready = co_await readiness();
  if (ready.windows != 1) co_return unexpected(text(kOtherWindows));
  if (ready.agent_state == "busy") co_return unexpected(text(kAgentBusy));
  if (ready.agent_state != "idle" && ready.agent_state != "stopped" &&
      ready.agent_state != "external") {
    co_return unexpected(text(kUnknownActivity));
  }

  if (hooks_.cancel_pairing) co_await hooks_.cancel_pairing();
  bool was_ready = false;
  if (hooks_.agent) {
    // Read before stop, since afterwards nothing would tell whether the agent has to be started
    // again when the replacement fails.
    was_ready = (co_await hooks_.agent->status()).state == "ready";
    auto stopped = co_await hooks_.agent->stop();
    if (!stopped) co_return unexpected(std::move(stopped).error());
  }

  // Owns its path and a share of the bytes, so the work does not depend on references into this
  // coroutine while it runs elsewhere.
  auto replace = [target = settings_.appimage.value_or(""), bytes = prepared->bytes] {
    return replace_executable(target, *bytes);
  };
  support::Expected<void, std::string> installed = unexpected(text(kInstallFailed));
  try {
    installed = co_await support::async::offload(hooks_.blocking, std::move(replace));
  } catch (const std::exception&) {
    installed = unexpected(text(kInstallFailed));
  }
  if (installed) {
    if (hooks_.restart) hooks_.restart();
    co_return installed;
  }
  // The result is dropped because the caller is told of the failed installation either way.
  if (was_ready && hooks_.agent) (void)co_await hooks_.agent->start();
  co_return unexpected(text(kInstallFailed));
}

}  // namespace orbivel_desktop::updates
