// The updates against the release catalog stand-in over real TLS, with installers signed by keys
// made here, and a stand-in agent (a script the real supervisor starts, whose websocket is a
// loopback TLS server speaking the agent protocol) for the readiness and the installation; the
// readiness once more against the real agent program.
#include "updates/updates.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent_protocol_core/framing.hpp"
#include "agent_script.hpp"
#include "fake_release_catalog/release_catalog.hpp"
#include "main/dispatcher.hpp"
#include "main/update_commands.hpp"
#include "supervisor_fixture.hpp"
#include "support/async/oneshot.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"
#include "test_servers.hpp"
#include "updates/network.hpp"

namespace orbivel_desktop::updates {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using fake_catalog::Reply;
using fake_release_catalog::SigningKey;
using libclient::updates::UpdateReadiness;
using libclient::updates::UpdateRelease;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = kBuildTarget;
// The version each offer is measured against. The numbers must be compared part by part: as plain
// text "0.4.10" sorts before "0.4.9", so a text comparison would take the older 0.4.9 for an
// update.
constexpr std::string_view kRunning = "0.4.10";

// Wraps one message body in an envelope of this build's protocol version and encodes it for the
// websocket. A body that cannot be encoded gives an empty string, so the probe then gets an empty
// message instead of the test stopping here.
std::string frame(rpc::envelope::Body body) {
  auto bytes = agent_protocol_core::framing::encode(
      rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(body)});
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The local agent's websocket: hello, welcome, the sessions-list subscription and one list,
// busy or idle as the test says; or, after the hello, a close, pings only, a pong, or silence.
class AgentSocket {
 public:
  AgentSocket()
      : certificate_(transport::testing::make_certificate()),
        server_(certificate_, [this](transport::testing::ServerConnection& c) { serve(c); }) {}

  // How serve goes on after the hello. Only `list` reaches the welcome and the session list; the
  // other four end the exchange early, and the tests expect "unknown" from each of them.
  enum class Mode { list, close, pings, pong, silent };
  // The test changes these while the server is up, so they are atomic. serve loads the mode once
  // per connection, after the hello, and a change therefore counts from the next probe on.
  std::atomic<Mode> mode{Mode::list};
  std::atomic<bool> busy{false};
  // Counts hellos, not connections: it goes up after the websocket handshake and a first message.
  // Zero therefore shows that no probe got as far as speaking to the agent.
  std::atomic<int> probes{0};
  const transport::testing::Certificate& certificate() const { return certificate_; }
  std::string address() const { return server_.address(); }

 private:
  // Plays the agent's side of one probe in strict order: handshake, hello in, welcome out,
  // subscription in, session list out. A step that fails returns at once, which leaves the probe
  // without a list.
  void serve(transport::testing::ServerConnection& connection) {
    if (!connection.accept_websocket()) return;
    auto hello = connection.ws_read();
    if (!hello) return;
    ++probes;
    switch (mode.load()) {
      case Mode::list:
        break;
      case Mode::close:
        connection.ws_close(1000, "bye");
        return;
      case Mode::pings:
        // Unmasked ping frames without payload, straight onto the stream.
        for (std::size_t i = 0; i < kProbeMessages; ++i)
          connection.write(std::string("\x89\x00", 2));
        // Waits for the client before returning, so that what the probe sees is the pings and not
        // a connection closed right behind them.
        connection.ws_read();
        return;
      case Mode::pong:
        // 0x8a is a final frame with opcode 10, a pong, and the zero byte says unmasked and empty.
        // The explicit length 2 is needed because a string built from the literal alone would stop
        // at that zero byte.
        connection.write(std::string("\x8a\x00", 2));
        connection.ws_read();
        return;
      case Mode::silent:
        // Sends nothing and does not close, so the probe ends by its own time limit. The test that
        // uses this mode shortens the limit to 200ms for that reason.
        connection.hang();
        return;
    }
    connection.ws_write({true, frame(rpc::Welcome{rpc::kProtocolMajor, rpc::kProtocolMinor, {}})});
    auto subscribe = connection.ws_read();
    if (!subscribe) return;
    auto envelope = agent_protocol_core::framing::decode(subscribe->data);
    // Null when the message does not decode, carries no body or carries another kind of body; in
    // each case serve gives up without sending a list.
    const auto* body =
        envelope && envelope->body ? std::get_if<rpc::Subscribe>(&*envelope->body) : nullptr;
    if (!body) return;
    rpc::SessionSummary session;
    session.session_id = "s";
    session.workspace_id = "w";
    session.status = rpc::SessionStatus::Idle;
    session.role = "controller";
    // The status stays Idle in both cases and the active turn alone makes the difference. A
    // readiness check that went by the status would take this session for idle and let the
    // installation interrupt a turn.
    if (busy) session.active_turn_id = "turn-1";
    rpc::Subscribed subscribed;
    // The answer carries the identifier the probe chose in its own request, which ties the list to
    // that subscription.
    subscribed.subscription_id = body->subscription_id;
    subscribed.content = rpc::SessionList{{session}, 1};
    connection.ws_write({true, frame(std::move(subscribed))});
    connection.ws_read();  // until the probe hangs up
  }

  // The server takes the certificate and calls serve, which reads the members above. Being
  // declared last, it is built after all of them and destroyed before them; moving it up would let
  // a connection reach members that do not exist yet.
  transport::testing::Certificate certificate_;
  transport::testing::TestServer server_;
};

// Gives each test a release catalog, a trusted signing key, a runtime for the coroutines and,
// after start_agent, a supervised agent. The hooks count what an installation asks for instead of
// doing it. Every Updates made here shares state_, so an update prepared through one object can be
// checked or installed through another with different settings.
class UpdatesTest : public ::testing::Test {
 protected:
  // Writing to a socket or pipe whose other end has gone raises SIGPIPE, which ends the process by
  // default. Ignored, it becomes an ordinary write error that the code under test can handle.
  UpdatesTest() { ::signal(SIGPIPE, SIG_IGN); }

  ~UpdatesTest() override {
    // Stopping the agent is a coroutine that needs the runtime, so it happens here, before the
    // members are destroyed. The result is dropped because the test has already passed or failed.
    if (agent_) (void)runtime_.run(agent_->stop());
  }

  UpdateSettings settings(bool appimage) {
    UpdateSettings s;
    s.catalog_base = catalog_.base_url();
    s.running_version = std::string(kRunning);
    // This path decides the kind of installation. With it the updates use the self-updater's
    // signed offers; without it they look for a Debian package in the catalog and refuse to
    // prepare anything.
    if (appimage) s.appimage = installed_.string();
    s.public_key = trusted_.public_key_base64();
    // The catalog's certificate comes from an authority made for the test, which no system store
    // knows; the TLS connection is verified against this one.
    s.trust_anchors_pem = catalog_.authority_pem();
    s.request_limit = 10s;
    s.probe_limit = 5s;
    return s;
  }

  // Copies agent_ as it is now, so start_agent must come before hooks or make. Called earlier, the
  // hooks hold a null agent, and readiness then reports "stopped". The lambdas keep a pointer to
  // the fixture, which must outlive each Updates built from them.
  UpdateHooks hooks() {
    UpdateHooks h;
    h.state = state_;
    h.agent = agent_;
    h.window_count = [this]() -> boost::asio::awaitable<std::uint32_t> {
      co_return windows_.load();
    };
    h.cancel_pairing = [this]() -> boost::asio::awaitable<void> {
      ++pairing_cancels_;
      co_return;
    };
    h.open_url = [this](std::string_view url) -> support::Result<void> {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(url);
      return {};
    };
    h.restart = [this] { ++restarts_; };
    h.blocking = runtime_.pool().get_executor();
    return h;
  }

  Updates make(bool appimage) { return Updates(settings(appimage), hooks()); }

  // The self-updater offers `version` at its download address with `signature` over `served`.
  std::string offer(std::string_view version, const std::string& served,
                    const std::string& signature) {
    // The file name is built the same way as in signed_for, for example "Orbivel_0.5.0.AppImage".
    // The two must stay alike, since a signature that names another file is refused. The address
    // is returned for tests that build a held update by hand.
    const std::string url = catalog_.serve_installer(
        version, kTarget, "Orbivel_" + std::string(version) + ".AppImage", served);
    Reply reply;
    reply.body = fake_release_catalog::updater_document(version, "Fixes", kTarget, url, signature);
    catalog_.updater(kTarget, kRunning, {reply});
    return url;
  }

  // The release pipeline's signature of `bytes` as the installer of `version`.
  std::string signed_for(std::string_view version, std::string_view bytes) const {
    return trusted_.release_signature_base64(bytes, version,
                                             "Orbivel_" + std::string(version) + ".AppImage");
  }

  // A stand-in agent the supervisor starts, reached at the websocket above.
  void start_agent() {
    // Writes a shell script that the supervisor starts as the agent. For `paths` it prints the
    // prepared line and exits; otherwise it notes the launch, prints the ready line and waits for
    // its standard input to give a line or close. The ready line names socket_'s address and
    // certificate, so the websocket traffic ends up in this process and not in the script.
    json::Value ready;
    ready["version"] = 2;
    ready["event"] = "ready";
    ready["configuration"] = "production";
    ready["environment"] = "production";
    ready["data_dir"] = (scripts_.path() / "data").string();
    ready["database_path"] = (scripts_.path() / "data" / "orbivel.sqlite3").string();
    ready["addr"] = socket_.address();
    ready["cert_pem"] = socket_.certificate().cert_pem;
    ready["fingerprint"] = socket_.certificate().fingerprint;
    ready["token"] = "local-token";
    scripts_.file("paths.line", testing::paths_line());
    scripts_.file("ready.line", json::to_text(ready) + "\n");
    scripts_.script("orbivel",
                    "DIR='" + scripts_.path().string() +
                        "'\n"
                        "if [ \"$1\" = paths ]; then cat \"$DIR/paths.line\"; exit 0; fi\n"
                        "echo launched >> \"$DIR/launches\"\n"
                        "cat \"$DIR/ready.line\"\nread line\nexit 0\n");
    supervisor::SupervisorSettings s;
    s.directories.resources = scripts_.path();
    s.environment = scripts_.environment();
    s.diagnostics = [](std::string_view) {};
    agent_ = std::make_shared<supervisor::AgentSupervisor>(runtime_.hooks(), s);
    auto started = runtime_.run(agent_->start());
    ASSERT_TRUE(started) << started.error().chain();
  }

  // Each launch adds one line, so the newlines are the launches. The `paths` calls exit before the
  // echo and do not count.
  std::size_t launches() {
    const std::string text = testing::read_file(scripts_.path() / "launches");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Blocks the test's thread until the coroutine has finished on the runtime, so what its
  // callbacks stored can be read afterwards without a lock.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.run(std::move(task));
  }

  void install_old_build() {
    std::ofstream(installed_, std::ios::binary | std::ios::trunc) << "old build";
  }

  // The order of these members matters: installed_ is computed from scripts_, and the supervisor
  // in agent_ uses hooks of runtime_. Members are built from top to bottom and destroyed in
  // reverse, so both must stay below what they depend on.
  testing::AgentScripts scripts_;
  testing::SupervisorRuntime runtime_{4};
  fake_release_catalog::ReleaseCatalog catalog_;
  // settings hands out the public half of this key. A signature by a second SigningKey is well
  // formed but does not verify against it.
  SigningKey trusted_;
  AgentSocket socket_;
  std::shared_ptr<main::UpdateState> state_ = std::make_shared<main::UpdateState>();
  std::shared_ptr<supervisor::AgentSupervisor> agent_;
  fs::path installed_ = scripts_.path() / "Orbivel.AppImage";
  // Atomic because the hooks use these from the runtime's threads while the test sets and reads
  // them from its own.
  std::atomic<std::uint32_t> windows_{1};
  std::atomic<int> pairing_cancels_{0};
  std::atomic<int> restarts_{0};
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

std::string text(const UpdateReadiness& readiness) {
  return libclient::updates::readiness_json(readiness);
}

// Folds the three results of a check into one comparable string: "error " with the message, "null"
// when there is no newer release, or the release as JSON. The first dereference opens the result,
// the second the optional inside it.
std::string outcome(const support::Result<std::optional<UpdateRelease>>& checked) {
  if (!checked) return "error " + checked.error().message;
  if (!*checked) return "null";
  return libclient::updates::release_json(**checked);
}

// Each reply goes through the same check, so the table pins down which message the user sees for
// which failure. The tail covers an unreachable catalog and the download, which for this
// installation hands an address to the browser.
TEST_F(UpdatesTest, TheCatalogQueryOfADebianInstallation) {
  Updates updates = make(false);
  const std::string newer =
      R"({"app":"desktop","version":"0.5.0","notes":"N","status":"published",)"
      R"("artifacts":[{"target":"x86_64-unknown-linux-gnu","filename":"orbivel_0.5.0_amd64.deb"}]})";
  Reply found;
  found.body = newer;
  Reply redirect;
  redirect.status = 302;
  // Nothing answers at this address. If the redirect were followed, the outcome would be the
  // "Could not reach" message tested further down; "unavailable" shows that the check stopped at
  // the 302.
  redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  Reply declared_too_long;
  declared_too_long.length = Reply::Length::declared;
  // One byte above the bound of 262'144. Here the length is announced, so the header alone is
  // enough to refuse it; the next reply announces nothing, and its size shows only as the bytes
  // arrive.
  declared_too_long.declared_length = 262'145;
  declared_too_long.body = std::string(262'145, ' ');
  Reply undeclared_too_long;
  undeclared_too_long.length = Reply::Length::absent;
  // Trailing spaces leave the JSON valid, so the size is the sole reason to refuse it. The padding
  // brings the whole body to 262'145 bytes; the reply below, at 262'144, must still be accepted.
  undeclared_too_long.body = newer + std::string(262'145 - newer.size(), ' ');
  Reply exactly_the_bound;
  exactly_the_bound.body = newer + std::string(262'144 - newer.size(), ' ');
  Reply broken;
  broken.body = "{\"app\":";
  Reply missing;
  // A 404 means that the catalog has no release for this target, which is an answer and not a
  // failure: the table expects "null".
  missing.status = 404;

  const struct {
    Reply reply;
    std::string expected;
  } cases[] = {
      {missing, "null"},
      {redirect, "error The release catalog is unavailable."},
      {declared_too_long, "error Release metadata is too large."},
      {undeclared_too_long, "error Release metadata is too large."},
      {broken, "error The catalog returned invalid release metadata."},
      {exactly_the_bound,
       R"({"version":"0.5.0","notes":"N","filename":"orbivel_0.5.0_amd64.deb","installable":false,"prepared":false})"},
      {found,
       R"({"version":"0.5.0","notes":"N","filename":"orbivel_0.5.0_amd64.deb","installable":false,"prepared":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    catalog_.latest({c.reply});
    EXPECT_EQ(outcome(run(updates.check())), c.expected);
  }
  const auto requests = catalog_.server().requests();
  ASSERT_FALSE(requests.empty());
  // The last request belongs to the last row of the table. The assertion before it is needed
  // because back() on an empty list is undefined.
  EXPECT_EQ(requests.back().target,
            catalog_.path("/latest?target=x86_64-unknown-linux-gnu&formats=deb"));
  EXPECT_EQ(requests.back().header("accept"), "application/json");
  EXPECT_EQ(requests.back().header("cache-control"), "no-cache");

  // Nothing answers at all.
  UpdateSettings unreachable = settings(false);
  unreachable.catalog_base = "https://127.0.0.1:1/catalog/v2/apps/desktop/releases";
  Updates nowhere(unreachable, hooks());
  EXPECT_EQ(outcome(run(nowhere.check())), "error Could not reach the release catalog.");

  // Other installers open in the browser; only newer releases.
  EXPECT_EQ(updates.download("0.4.10", "a.deb").error().message,
            "The release is not newer than this app.");
  ASSERT_TRUE(updates.download("0.5.0", "orbivel_0.5.0_amd64.deb"));
  // The address is the catalog's base, the version, the target and the file name, joined by
  // slashes. A single entry also proves that the refused 0.4.10 download opened nothing.
  EXPECT_EQ(opened_,
            std::vector<std::string>{catalog_.base_url() + "/0.5.0/x86_64-unknown-linux-gnu/"
                                                           "orbivel_0.5.0_amd64.deb"});
  EXPECT_EQ(run(updates.prepare("0.5.0", "orbivel_0.5.0_amd64.deb", {})).error().message,
            "This installation uses manual updates.");
}

// Follows one update from offer to prepared and back through a check, then shows that a held lock,
// a changed file and a changed version are each refused without losing the update already held.
TEST_F(UpdatesTest, ASignedUpdateIsPreparedAndATamperedOneRefused) {
  Updates updates = make(true);
  std::string build(300'000, 'b');
  // Ten bytes replace ten bytes, so the build stays at 300'000, the number the progress is
  // compared with below.
  build.replace(0, 10, "#!/bin/sh\n");
  offer("0.5.0", build, signed_for("0.5.0", build));

  EXPECT_EQ(
      outcome(run(updates.check())),
      R"({"version":"0.5.0","notes":"Fixes","filename":"Orbivel_0.5.0.AppImage","installable":true,"prepared":false})");
  std::vector<DownloadProgress> progress;
  auto prepared =
      run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage",
                          [&](const DownloadProgress& step) { progress.push_back(step); }));
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().downloaded, build.size());
  EXPECT_EQ(progress.back().total, std::optional<std::uint64_t>(build.size()));
  EXPECT_EQ(progress_json(progress.back()), R"({"downloaded":300000,"total":300000})");
  ASSERT_TRUE(state_->prepared_update);
  EXPECT_EQ(*state_->prepared_update->bytes, std::vector<std::uint8_t>(build.begin(), build.end()));
  EXPECT_EQ(
      outcome(run(updates.check())),
      R"({"version":"0.5.0","notes":"Fixes","filename":"Orbivel_0.5.0.AppImage","installable":true,"prepared":true})");

  // While a preparation holds the lock: not prepared, and another preparation is refused.
  {
    // The inner block matters: the lock is released at its closing brace, and without it the
    // preparations further down would be refused as already running. The check does not fail on a
    // held lock but reports the update as not prepared.
    auto held = state_->prepared.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE((*run(updates.check()))->prepared);
    EXPECT_EQ(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})).error().message,
              "An update operation is already running.");
  }

  // The same signature over a file with one byte changed.
  const auto kept = state_->prepared_update;
  std::string tampered = build;
  // Turns one 'b' (0x62) into 'B' (0x42). The length, version and file name still match, so
  // nothing but the signature over the bytes can catch it.
  tampered[150'000] ^= 0x20;
  offer("0.5.1", tampered, signed_for("0.5.1", build));
  EXPECT_EQ(run(updates.prepare("0.5.1", "Orbivel_0.5.1.AppImage", {})).error().message,
            "Could not download or verify the update. Try again.");
  // Compares the shared pointers and not the bytes: the very same object must still be held, not
  // an equal one prepared again.
  EXPECT_EQ(state_->prepared_update, kept) << "a failed preparation keeps the earlier one";

  // The catalog still offers 0.5.1 at this point. Asking for 0.5.2 is a mismatch with the offer,
  // which is answered by asking the user to check again.
  EXPECT_EQ(run(updates.prepare("0.5.2", "Orbivel_0.5.1.AppImage", {})).error().message,
            "The available update changed. Check again.");
}

TEST_F(UpdatesTest, UnsafeOffersAreRefused) {
  Updates updates = make(true);
  const std::string build = "build";

  // Signed by another key.
  SigningKey other;
  offer("0.5.0", build, other.signature_base64(build));
  EXPECT_TRUE(run(updates.check())) << "the check does not download";
  EXPECT_EQ(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})).error().message,
            "Could not download or verify the update. Try again.");

  // Larger than the download bound, or an updater document larger than its own.
  UpdateSettings bounded = settings(true);
  // The build is the five bytes "build", so the bound is four and the download is one byte too
  // long, although its signature is good.
  bounded.max_download_bytes = build.size() - 1;
  offer("0.5.0", build, signed_for("0.5.0", build));
  EXPECT_EQ(
      run(Updates(bounded, hooks()).prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})).error().message,
      "Could not download or verify the update. Try again.");
  bounded = settings(true);
  bounded.max_metadata_bytes = 64;
  EXPECT_EQ(outcome(run(Updates(bounded, hooks()).check())),
            "error Could not check for signed updates.");

  // Properly signed, but older than this build, or this build itself.
  for (std::string_view version : {"0.4.9", "0.4.10"}) {
    SCOPED_TRACE(version);
    offer(version, build, signed_for(version, build));
    // The check already refuses these from the offered version, before a download. The equal
    // version 0.4.10 is refused like the older one, since an update must be strictly newer.
    EXPECT_EQ(outcome(run(updates.check())), "error Could not check for signed updates.");
    EXPECT_EQ(run(updates.prepare(std::string(version),
                                  "Orbivel_" + std::string(version) + ".AppImage", {}))
                  .error()
                  .message,
              "Could not check for signed updates.");
  }
  EXPECT_FALSE(state_->prepared_update);

  // A download address with a query, or elsewhere.
  const std::string url = catalog_.serve_installer("0.5.0", kTarget, "Orbivel.AppImage", build);
  for (const std::string& address :
       {url + "?mirror=1", catalog_.server().url("/Orbivel.AppImage")}) {
    Reply reply;
    reply.body = fake_release_catalog::updater_document("0.5.0", std::nullopt, kTarget, address,
                                                        trusted_.signature_base64(build));
    catalog_.updater(kTarget, kRunning, {reply});
    EXPECT_EQ(outcome(run(updates.check())),
              "error The update must come from the configured catalog.");
  }

  // Nothing newer from the self-updater: the catalog is asked for an AppImage.
  Reply none;
  // A 204 says that the self-updater has nothing newer. The check then falls back to the catalog's
  // latest release, asking for the appimage format, and its 404 makes the outcome "null".
  none.status = 204;
  catalog_.updater(kTarget, kRunning, {none});
  Reply missing;
  missing.status = 404;
  catalog_.latest({missing});
  EXPECT_EQ(outcome(run(updates.check())), "null");
  EXPECT_EQ(catalog_.server().requests().back().target,
            catalog_.path("/latest?target=x86_64-unknown-linux-gnu&formats=appimage"));
  Reply redirect;
  redirect.status = 302;
  // A redirect, unlike the 204, is a failure: the check reports it and does not fall back to the
  // catalog.
  catalog_.updater(kTarget, kRunning, {redirect});
  EXPECT_EQ(outcome(run(updates.check())), "error Could not check for signed updates.");
}

// The document's version text and address are not signed; the trusted comment is. An older
// build, validly signed as what it is, offered under a newer version number is refused, at the
// preparation and, should such an update be held, at the installation.
TEST_F(UpdatesTest, AnOlderSignedBuildOfferedUnderANewerVersionIsRefused) {
  install_old_build();
  Updates updates = make(true);
  const std::string older = "older build";
  for (std::string_view signed_version : {"0.4.9", "0.4.10"}) {
    SCOPED_TRACE(signed_version);
    // The offer says 0.5.0 while the signed comment says 0.4.9 and names that version's file. Both
    // differ from the offer, yet the message is about the age, so the signed version is compared
    // with the running one before it is matched with the offer.
    offer("0.5.0", older, signed_for(signed_version, older));
    EXPECT_EQ(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})).error().message,
              "The release is not newer than this app.");
  }
  EXPECT_FALSE(state_->prepared_update);

  struct Case {
    const char* label;
    std::string signature;
    std::string error;
  };
  const std::string build = "new build";
  // All three are made with the trusted key over the right bytes, so the signed comment alone
  // decides. One that names a different release or file counts as a changed offer; one that names
  // no release counts as a failed verification.
  const Case others[] = {
      {"signed for a newer release than offered",
       trusted_.release_signature_base64(build, "0.6.0", "Orbivel_0.6.0.AppImage"),
       "The available update changed. Check again."},
      {"signed for another file",
       trusted_.release_signature_base64(build, "0.5.0", "Orbivel_other.AppImage"),
       "The available update changed. Check again."},
      {"a comment naming no release", trusted_.signature_base64(build),
       "Could not download or verify the update. Try again."},
  };
  for (const Case& c : others) {
    offer("0.5.0", build, c.signature);
    EXPECT_EQ(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})).error().message, c.error)
        << c.label;
  }
  EXPECT_FALSE(state_->prepared_update);

  const std::string url = offer("0.5.0", older, signed_for("0.4.9", older));
  // Put in place by hand, because prepare refuses such an update. Address and signature equal
  // those the catalog offers, so the installation finds the offer unchanged and must refuse it for
  // the signed version.
  state_->prepared_update = std::make_shared<const PreparedUpdate>(PreparedUpdate{
      UpdaterOffer{"0.5.0", "Fixes", url, signed_for("0.4.9", older)},
      std::make_shared<const std::vector<std::uint8_t>>(older.begin(), older.end())});
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "The release is not newer than this app.");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::read_file(installed_), "old build");
}

// Takes one prepared update through each guard in turn, showing that a refusal leaves the file,
// the agent and the pairing alone, and ends with the one installation that goes through.
TEST_F(UpdatesTest, InstallationIsGuardedAndReplacesTheAppImage) {
  install_old_build();
  start_agent();
  Updates updates = make(true);
  std::string build(200'000, 'n');
  offer("0.5.0", build, signed_for("0.5.0", build));

  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Download this update before installing it.");
  ASSERT_TRUE(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})));
  // Having some update prepared is not enough: the version asked for must be the one held, and
  // 0.5.0 is not 1.1.0.
  EXPECT_EQ(run(updates.install("1.1.0")).error().message,
            "Download this update before installing it.");

  windows_ = 2;
  EXPECT_EQ(text(run(updates.readiness())), text({2, "unknown"}));
  EXPECT_EQ(socket_.probes, 0) << "the agent is not asked";
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Close the other Orbivel windows before installing this update.");

  windows_ = 1;
  socket_.busy = true;
  EXPECT_EQ(text(run(updates.readiness())), text({1, "busy"}));
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Finish running work and answer pending approvals or questions before restarting.");
  EXPECT_EQ(testing::read_file(installed_), "old build");
  // The pairing is cancelled once the guards have passed and not on an attempt. The count is still
  // zero after these refusals and exactly one at the end of the test.
  EXPECT_EQ(pairing_cancels_, 0);
  EXPECT_EQ(run(agent_->status()).state, "ready") << "the agent was left alone";

  // Whatever else the agent does leaves its activity unknown, and nothing is installed.
  for (auto mode : {AgentSocket::Mode::close, AgentSocket::Mode::pings, AgentSocket::Mode::pong}) {
    socket_.mode = mode;
    EXPECT_EQ(text(run(updates.readiness())), text({1, "unknown"}));
  }
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Couldn\u2019t verify the local Agent\u2019s activity. Check again before restarting.");
  socket_.mode = AgentSocket::Mode::silent;
  UpdateSettings impatient = settings(true);
  // With the usual limit of five seconds the silent agent would hold the test that long; 200ms
  // gives the same "unknown" sooner.
  impatient.probe_limit = 200ms;
  EXPECT_EQ(text(run(Updates(impatient, hooks()).readiness())), text({1, "unknown"}));

  socket_.mode = AgentSocket::Mode::list;
  socket_.busy = false;
  EXPECT_EQ(text(run(updates.readiness())), text({1, "idle"}));
  {
    // Quit has begun.
    auto held = state_->operation.try_lock();
    ASSERT_TRUE(held);
    // Set under the operation lock, which is released before the installation is tried. The
    // refusal below therefore comes from the flag and not from a lock that is still taken.
    state_->closing = true;
  }
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Orbivel is closing. Reopen it to install the update.");
  state_->closing = false;

  auto installed = run(updates.install("0.5.0"));
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(testing::read_file(installed_), build);
  struct stat info {};
  ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. The new file must be executable
  // for its owner, group and others, whatever mode the old build was written with.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(pairing_cancels_, 1);
  EXPECT_EQ(run(agent_->status()).state, "stopped");
}

TEST_F(UpdatesTest, AFailedInstallationRestartsTheAgentAndKeepsTheUpdate) {
  install_old_build();
  start_agent();
  UpdateSettings unwritable = settings(true);
  // The parent folder does not exist, so the preparation succeeds in memory and the installation
  // fails at the replace, after the agent has been stopped. That is the point from which the agent
  // has to be brought back.
  unwritable.appimage = (scripts_.path() / "missing" / "Orbivel.AppImage").string();
  Updates updates(unwritable, hooks());
  const std::string build = "new build";
  offer("0.5.0", build, signed_for("0.5.0", build));
  ASSERT_TRUE(run(updates.prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})));

  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "Could not install the update. Check that the app location is writable and try "
            "again.");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(run(agent_->status()).state, "ready");
  EXPECT_EQ(launches(), 2u) << "stopped for the installation, started again after it failed";
  // Keeping the update lets the user try again without another download. The installation still
  // asks the catalog each time, which is what the two attempts below rely on.
  EXPECT_TRUE(state_->prepared_update);

  // The catalog withdrew it, or changed it, before a second attempt.
  Reply none;
  none.status = 204;
  catalog_.updater(kTarget, kRunning, {none});
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "This update was withdrawn. Check again.");
  // Version and file are the same as before, but the signature is over other bytes and so differs
  // from the held one. That difference is enough to treat the offer as changed.
  offer("0.5.0", build, trusted_.signature_base64(build + "!"));
  EXPECT_EQ(run(updates.install("0.5.0")).error().message,
            "The available update changed. Check again.");
}

// The commands as the page calls them.
TEST_F(UpdatesTest, CommandsThroughTheDispatcher) {
  shell::App app(shell::AppSettings{"app.orbivel.UpdateCommandsTest"});
  main::Dispatcher dispatcher(app);
  main::register_update_commands(dispatcher, app, settings(false), hooks());
  Reply found;
  found.body = R"({"app":"desktop","version":"1.0.0","notes":"","status":"published",)"
               R"("artifacts":[{"target":"x86_64-unknown-linux-gnu","filename":"o.deb"}]})";
  catalog_.latest({found});
  const struct {
    std::string command;
    json::Object args;
    std::string answer;
  } cases[] = {
      {"desktop_check_for_updates",
       {},
       R"(ok:{"version":"1.0.0","notes":"","filename":"o.deb","installable":false,"prepared":false})"},
      {"desktop_update_readiness", {}, R"(ok:{"windows":1,"agent_state":"stopped"})"},
      {"desktop_download_update", {{"version", "1.0.0"}, {"filename", "o.deb"}}, "ok:null"},
      {"desktop_download_update",
       {{"version", "1.0.0"}, {"filename", "o.AppImage"}},
       R"(error:"Invalid installer for this installation.")"},
      {"desktop_prepare_update",
       {{"version", "1.0.0"}, {"filename", "o.deb"}, {"progress", 1}},
       R"(error:"This installation uses manual updates.")"},
      {"desktop_install_update",
       {{"version", "1.0.0"}},
       R"(error:"Download this update before installing it.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A promise can be set once, so each command gets its own. The test waits on the future
    // because the answer comes through a callback, possibly on another thread.
    std::promise<main::Result> answered;
    auto future = answered.get_future();
    shell::Invocation call;
    call.command = c.command;
    call.args = c.args;
    call.window = "main";
    ASSERT_TRUE(
        dispatcher.dispatch(call, [&](main::Result r) { answered.set_value(std::move(r)); }));
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const main::Result result = future.get();
    EXPECT_EQ(result
                  ? "ok:" + *result
                  : "error:" + support::json::to_text(support::json::Value(result.error().message)),
              c.answer);
  }
}

// Runs `end`, which joins a runtime, and ends this test program with `what` when it has not
// returned within `limit`: a join that never ends would otherwise hold the run without a word.
void ends_within(std::chrono::seconds limit, const char* what, const std::function<void()>& end) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers an `end` that returns before this thread starts waiting, when the
    // notification would be missed, and wake-ups without cause. False means that the limit passed
    // with `ended` still unset.
    if (!changed.wait_for(lock, limit, [&] { return ended; })) {
      std::fprintf(stderr, "%s\n", what);
      // Leaves without running destructors or exit handlers, which could block on the very threads
      // that are stuck.
      std::_Exit(1);
    }
  });
  end();
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_one();
  // The watchdog refers to the locals of this function, so it must have finished before they go.
  watchdog.join();
}

// The installation answers only as the application goes, also when it reaches that wait only
// after the shell has ended the waits parked then: here its restart request holds it until a
// wait parked from the start has been ended by that sweep.
TEST_F(UpdatesTest, TheInstallationStillAtWorkAsTheApplicationGoesLetsItGo) {
  install_old_build();
  std::string build(50'000, 'n');
  offer("0.5.0", build, signed_for("0.5.0", build));
  // The Updates object is a temporary; the prepared update outlives it in state_, where the
  // command below finds it.
  ASSERT_TRUE(run(make(true).prepare("0.5.0", "Orbivel_0.5.0.AppImage", {})));
  offer("0.5.0", build, signed_for("0.5.0", build));  // asked again by the installation

  // What the application's tasks reach outlives it.
  std::promise<void> swept;
  std::promise<void> restarting;
  std::atomic<int> restarts{0};
  std::promise<main::Result> answered;
  auto app = std::make_unique<shell::App>(shell::AppSettings{"app.orbivel.UpdateLateEnd"});
  {
    // On a strand so that the marker after it runs only once it has parked.
    auto strand = boost::asio::make_strand(app->executor());
    auto [unsent, never] = support::async::make_oneshot<bool>();
    // Nothing sends on this channel, and the application keeps the sender so that it does not
    // disappear early. The wait below can then end in one way, through the application's own
    // shutdown.
    app->keep(std::make_shared<support::async::OneshotSender<bool>>(std::move(unsent)));
    // The receiver and the promise are parameters and not captures: a coroutine keeps its
    // parameters in its frame, while captures would go with the temporary lambda as soon as this
    // statement ends.
    boost::asio::co_spawn(
        strand,
        [](support::async::OneshotReceiver<bool> never,
           std::promise<void>& swept) -> boost::asio::awaitable<void> {
          (void)co_await never.receive();
          swept.set_value();
        }(std::move(never), swept),
        boost::asio::detached);
    std::promise<void> parked;
    boost::asio::post(strand, [&parked] { parked.set_value(); });
    ASSERT_EQ(parked.get_future().wait_for(60s), std::future_status::ready);
  }

  UpdateHooks h = hooks();
  // The future is shared because a hook may be copied and a plain future cannot be. The wait keeps
  // the installation inside its restart request until the parked coroutine has been released.
  h.restart = [&, swept_now = swept.get_future().share()] {
    ++restarts;
    restarting.set_value();
    (void)swept_now.wait_for(120s);
  };
  main::Dispatcher dispatcher(*app);
  main::register_update_commands(dispatcher, *app, settings(true), std::move(h));
  shell::Invocation call;
  call.command = "desktop_install_update";
  call.args = json::Object{{"version", "0.5.0"}};
  call.window = "main";
  ASSERT_TRUE(dispatcher.dispatch(call, [&](main::Result r) { answered.set_value(std::move(r)); }));
  // Makes the order certain: the application is taken down once the installation is inside the
  // restart hook, with its file work done and its final wait still ahead.
  ASSERT_EQ(restarting.get_future().wait_for(60s), std::future_status::ready);

  ends_within(120s, "The application did not go: the installation still waits",
              [&] { app.reset(); });
  EXPECT_EQ(restarts, 1);
  auto answer = answered.get_future();
  // Zero seconds, because the answer must already be there: it has to come while the application
  // goes, not later.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  const main::Result result = answer.get();
  EXPECT_TRUE(result && *result == "null");
  EXPECT_EQ(testing::read_file(installed_), build);
}

// The real agent program, started by the supervisor: idle on a fresh data directory, so an
// installation may go ahead.
TEST(UpdateReadiness, TheRealAgentIsProbedAsIdle) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir home;
  testing::TempDir resources;
  fs::create_symlink(ORBIVEL_EXECUTABLE, resources.path() / "orbivel");
  const fs::path data = home.path() / "orbivel" / "production";
  fs::create_directories(data);
  fs::permissions(home.path() / "orbivel", fs::perms::owner_all);
  fs::permissions(data, fs::perms::owner_all);
  // Port 0 lets the system pick a free port, so the test does not collide with an agent already
  // running on the machine or with a parallel run.
  std::ofstream(data / "agent.network.json") << R"({"version":1,"listen_address":"127.0.0.1:0"})";
  fs::permissions(data / "agent.network.json", fs::perms::owner_read | fs::perms::owner_write);

  supervisor::SupervisorSettings settings;
  settings.directories.resources = resources.path();
  // The agent gets this environment instead of the test's own. Both home variables point into the
  // temporary folder, which keeps the developer's real data out of reach.
  host::Environment environment = {{"XDG_DATA_HOME", home.path().string()},
                                   {"HOME", home.path().string()},
                                   {"PATH", "/usr/bin:/bin"}};
  // Since the environment is built by hand, sanitizer options set for the run would not reach the
  // agent unless copied.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.emplace_back(name, value);
  }
  settings.environment = std::move(environment);
  settings.paths_limit = 60s;
  settings.ready_limit = 90s;
  settings.diagnostics = [](std::string_view) {};
  testing::SupervisorRuntime runtime;
  auto agent = std::make_shared<supervisor::AgentSupervisor>(runtime.hooks(), settings);
  auto started = runtime.run(agent->start());
  ASSERT_TRUE(started) << started.error().chain();

  UpdateHooks hooks;
  hooks.state = std::make_shared<main::UpdateState>();
  hooks.agent = agent;
  hooks.window_count = []() -> boost::asio::awaitable<std::uint32_t> { co_return 1; };
  // Catalog, key and AppImage stay unset because this test calls readiness alone, which needs just
  // the window count and the agent.
  UpdateSettings update_settings;
  update_settings.running_version = std::string(kRunning);
  Updates updates(update_settings, hooks);
  EXPECT_EQ(text(runtime.run(updates.readiness())), text({1, "idle"}));
  EXPECT_TRUE(runtime.run(agent->stop()));
}

}  // namespace
}  // namespace orbivel_desktop::updates
