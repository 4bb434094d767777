// QR pairing and the owner view against the real agent program. The agent is linked to the
// account (as an approved enrollment leaves it) with the control-plane stand-in; the desktop is
// signed in to the same account. A claim made as the phone would make it (from the decoded
// invitation link alone) is shown with its code, approved, and admitted; revoking the device from
// the desktop closes the phone's socket with 4003.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "account/linking.hpp"
#include "account/sign_out.hpp"
#include "agent_process.hpp"
#include "device_kit/credentials.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "fixtures.hpp"
#include "lan/testing/https_client.hpp"
#include "pairing/owner_view.hpp"
#include "pairing/pairing.hpp"
#include "relay_link.hpp"
#include "run.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_desktop::pairing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::https_exchange;
using transport::testing::run_on;

// Reads a string member without failing. An absent key or a value that is not a string yields
// "<missing>", so a comparison prints a readable mismatch instead of the helper dereferencing
// null.
std::string text(const json::Value& record, std::string_view key) {
  const json::Value* member = record.find(key);
  return member && member->if_string() ? *member->if_string() : std::string("<missing>");
}

std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

// Holds a linked agent process and a signed-in desktop for each test. The agent and the desktop
// talk to separate control planes, which agree only because SetUp gives the desktop's the account
// id of the agent's. Tests run coroutines through run(), which blocks until they finish, so locals
// may be captured by reference in callbacks that are used during the run.
class PairingWithTheAgent : public ::testing::Test {
 protected:
  // The order matters: the first run must have exited before its files are read, the link must be
  // saved before the agent starts again, and the account must be in store_ before the tests ask
  // accounts_ about it.
  void SetUp() override {
    // A first run makes the agent's identity; the link is then saved beside it.
    std::string line;
    {
      auto first = start_agent(line);
      ASSERT_FALSE(line.empty());
      // Closing its input is what ends the managed agent. It must be gone before a second process
      // starts on the same data directory.
      first->close_input();
      ASSERT_EQ(first->wait_exit(20s), std::optional<int>(0)) << first->errors();
    }
    // The computer id is read from the file the first run left on disk; the fingerprint comes from
    // the ready line the same run printed.
    std::ifstream access_file(data_dir() / "agent.access.json");
    std::string access_text((std::istreambuf_iterator<char>(access_file)), {});
    auto access = json::parse(access_text);
    ASSERT_TRUE(access);
    computer_id_ = text(*access, "computer_id");
    // Here line still holds the first run's record. The second start overwrites it, so the
    // fingerprint for the link has to be taken before that.
    auto first_ready = json::parse(line);
    ASSERT_TRUE(first_ready);
    // A fatal assertion inside a helper returns only from the helper. The wrapper makes it end
    // SetUp as well, rather than going on with an agent that is not linked.
    ASSERT_NO_FATAL_FAILURE(orbivel_e2e::link_computer(
        data_dir(),
        {computer_id_, text(*first_ready, "fingerprint"), epoch_, agent_plane_.base_url()},
        agent_plane_));

    agent_ = start_agent(line);
    // The ready line is read twice: as a typed record, which is moved into the connection, and
    // further down as plain JSON in ready_, from which the listener's address is taken.
    auto record = supervisor::parse_ready_record(line);
    ASSERT_TRUE(record) << line;
    auto connection = supervisor::connection_from_ready(std::move(*record));
    ASSERT_TRUE(connection) << connection.error().chain();
    connection_ = std::move(*connection);
    ready_ = *json::parse(line);
    // This machine has no LAN address: the listener on loopback stands in for it, and the
    // phone below reaches the agent at whatever the invitation names.
    connection_.lan_addresses = {text(ready_, "listen_addr")};

    // The saved account must carry the id the agent is linked to. With another id the owner view
    // answers kNotLinkedHere, as one of the tests below shows.
    const std::string account = agent_plane_.account_id();
    desktop_plane_.plane.set_desktop_account(account, "owner@example.test");
    account::SavedAccount saved = desktop_plane_.signed_in();
    saved.account.account_id = account;
    ASSERT_TRUE(account::save(*store_, saved));
    // The state shares store_ with the tests, so an account saved there later changes what it
    // answers without a new AccountState.
    accounts_ = std::make_shared<account::AccountState>(
        account::AccountEnvironment{store_, blocking_.get_executor(), desktop_plane_.settings()});

    PairingHost host;
    // Every window counts as visible, whatever its label, so no test depends on a real window.
    host.window_visible = [](std::string) -> asio::awaitable<std::optional<bool>> {
      co_return true;
    };
    // Nothing is launched here: the pairing code gets the connection to the agent that SetUp has
    // already started.
    host.start_agent = [this]() -> asio::awaitable<Result<supervisor::AgentConnection>> {
      co_return connection_;
    };
    pairings_ = std::make_unique<PairingState>(accounts_, std::move(host));
    // The owner view finds the agent through this callback. It reads connection_ at the time of
    // the call, so it follows later changes to the member.
    local_.current_connection =
        [this]() -> asio::awaitable<std::optional<supervisor::AgentConnection>> {
      co_return connection_;
    };
  }

  // GoogleTest calls this even when SetUp stopped at a fatal assertion, when agent_ may still be
  // null. A nonzero exit code fails the test, so trouble that shows only at the agent's shutdown
  // is noticed too.
  void TearDown() override {
    if (agent_) {
      agent_->close_input();
      EXPECT_EQ(agent_->wait_exit(20s), std::optional<int>(0)) << agent_->errors();
    }
  }

  // This must stay in step with the XDG_DATA_HOME given in start_agent: the agent writes below
  // base_, and the link has to be saved in the directory it reads.
  std::filesystem::path data_dir() const { return base_.path() / "orbivel" / "production"; }

  std::unique_ptr<orbivel_e2e::AgentProcess> start_agent(std::string& ready_line) {
    return start_agent(ready_line, agent_plane_.base_url());
  }
  // Starts the agent and waits up to 60 seconds for its first line. The checks do not stop the
  // function, since a fatal assertion needs a void return type; on failure ready_line becomes
  // empty and the callers' own assertions on it end the setup.
  std::unique_ptr<orbivel_e2e::AgentProcess> start_agent(std::string& ready_line,
                                                         const std::string& control_plane) {
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                            "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    // Sanitizer options set for the test are handed on, so the agent runs under the same settings.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        environment.push_back(name + ("=" + std::string(value)));
    }
    // Port 0 lets the system pick a free port, so tests can run side by side. The ready line is
    // where the chosen port is learned.
    auto agent = std::make_unique<orbivel_e2e::AgentProcess>(
        std::vector<std::string>{"--control-plane", control_plane, "serve", "--managed", "--addr",
                                 "127.0.0.1:0"},
        environment);
    EXPECT_TRUE(agent->started());
    auto line = agent->read_line(60s);
    EXPECT_TRUE(line) << agent->errors();
    ready_line = line.value_or("");
    return agent;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(pool_, std::move(task));
  }
  // Wraps a task without a result in one that returns true, so both overloads go through the same
  // run_on. The inner task is a parameter and not a capture, which keeps it in the coroutine's own
  // frame.
  void run(asio::awaitable<void> task) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run_on(pool_, wrapped(std::move(task)));
  }

  // The invitation as the phone reads it from the link.
  json::Value scan(const json::Value& started) {
    // The link is a fixed prefix followed by JSON in base64url. Everything the phone needs has to
    // be in it, so the test takes address, fingerprint and secret from here and not from
    // connection_.
    const std::string link = text(started, "invitation");
    EXPECT_TRUE(link.starts_with(kLinkPrefix)) << link;
    auto bytes = support::encoding::base64url_decode(link.substr(kLinkPrefix.size()));
    EXPECT_TRUE(bytes);
    auto payload = json::parse(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(payload);
    return payload ? *payload : json::Value();
  }

  // The agent's own view of an invitation, straight from its owner API.
  Result<json::Value> agent_view(const std::string& id) {
    // This goes around PairingState on purpose: it tells an invitation the agent has really
    // deleted from one the desktop has merely forgotten.
    return run(request(connection_, "GET", "/v2/pairing/invitations/" + id, json::Object{}));
  }

  // Members are destroyed in reverse order, so the data directory and the control planes, declared
  // ahead of agent_, outlast the agent process.
  orbivel_agent::testing::TempDir base_;
  orbivel_fakes::FakeControlPlane agent_plane_;
  account::testing::TlsControlPlane desktop_plane_;
  std::shared_ptr<account::MemoryCredentialStore> store_ =
      std::make_shared<account::MemoryCredentialStore>();
  // Account work handed to blocking_ has a thread of its own, apart from the two in pool_ on which
  // run() drives the coroutines.
  asio::thread_pool blocking_{1};
  asio::thread_pool pool_{2};
  std::shared_ptr<account::AccountState> accounts_;
  std::unique_ptr<PairingState> pairings_;
  computers::access::LocalAgent local_;
  // The registration epoch the link is saved with. Owner calls pass it along with the computer id
  // to name the registration they mean.
  std::string epoch_ = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
  std::string computer_id_;
  std::unique_ptr<orbivel_e2e::AgentProcess> agent_;
  json::Value ready_;
  supervisor::AgentConnection connection_;
};

// Each step needs the identifier the one before it produced: start gives the invitation id, the
// claim on it gives a request id to approve, and the phone's grant id then names the device to
// revoke.
TEST_F(PairingWithTheAgent, APhoneClaimsIsApprovedWithItsCodeAndIsClosedOnceRevoked) {
  auto started = run(pairings_->start("main"));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = text(*started, "id");
  EXPECT_TRUE(valid_id(id));
  json::Value invitation = scan(*started);
  EXPECT_EQ(text(invitation, "invitation_id"), id);
  EXPECT_EQ(text(invitation, "fingerprint"), connection_.fingerprint);
  // The link says "expires_at" and the desktop's answer says "expiresAt"; both must carry the same
  // value, so the phone and the desktop agree on when the invitation ends.
  EXPECT_EQ(invitation.find("expires_at") ? *invitation.find("expires_at") : json::Value(),
            *started->find("expiresAt"));
  auto waiting = run(pairings_->status("main", id));
  ASSERT_TRUE(waiting) << waiting.error().chain();
  EXPECT_EQ(text(*waiting, "status"), "waiting");

  // The phone: only the link in hand.
  const json::Value* addresses = invitation.find("addresses");
  ASSERT_TRUE(addresses && addresses->if_array() && !addresses->if_array()->empty());
  const std::string address = *addresses->if_array()->front().if_string();
  const std::uint16_t port = port_of(address);
  const std::string fingerprint = text(invitation, "fingerprint");
  // The phone makes its credential itself. The claim carries only the grant id and the hash; the
  // credential is first sent in the hello, after the approval.
  const device_kit::GrantCredential phone = device_kit::make_v2_credential();
  // The invitation's secret authorises the claim as a bearer token. The phone has no account or
  // owner token at this point.
  auto claimed = https_exchange(
      {.port = port, .fingerprint = fingerprint},
      http_request("POST", "/v2/pairing/claim",
                   {{"Authorization", "Bearer " + text(invitation, "secret")},
                    {"Content-Type", "application/json"}},
                   "{\"invitation_id\":\"" + id + "\",\"claim_token\":\"" + std::string(64, 'c') +
                       "\",\"device_name\":\"Phone\",\"grant_id\":\"" + phone.grant_id +
                       "\",\"credential_hash\":\"" + phone.credential_hash + "\"}"));
  ASSERT_EQ(claimed.status, 200) << claimed.raw;
  auto claim = json::parse(claimed.body);
  ASSERT_TRUE(claim);

  // The desktop shows the claim and its code, the same the phone shows.
  auto shown = run(pairings_->status("main", id));
  ASSERT_TRUE(shown) << shown.error().chain();
  EXPECT_EQ(text(*shown, "code"), text(*claim, "code"));
  EXPECT_EQ(text(*shown, "device_name"), "Phone");
  const std::string request_id = text(*shown, "request_id");
  // A well-formed request id that is not the pending one is refused. The refusal must leave the
  // real claim open, since the next call approves it.
  auto refused = run(pairings_->decide("main", id, "ABCDEF0123456789ABCDEF0123456789", true));
  EXPECT_EQ(refused.error().message, "Invalid pairing request.");
  auto approved = run(pairings_->decide("main", id, request_id, true));
  ASSERT_TRUE(approved) << approved.error().chain();
  EXPECT_EQ(text(*approved, "status"), "approved");

  // The phone is admitted with its credential.
  auto connected = device_kit::DeviceSocket::connect({.port = port, .fingerprint = fingerprint});
  // The variant holds either the socket or an error text, so the message reads the string only
  // when the check has failed.
  ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(connected))
      << std::get<std::string>(connected);
  auto& socket = std::get<device_kit::DeviceSocket>(connected);
  ASSERT_TRUE(socket.send(device_kit::hello(phone.device_id, phone.credential)));
  // The first envelope after the hello must be the welcome; it shows that the agent matched the
  // credential to the hash from the claim.
  auto welcome = socket.receive_envelope();
  ASSERT_TRUE(welcome && welcome->body);
  EXPECT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));

  // The owner view lists it; revoking it there closes the phone's socket.
  auto devices = run(computers::access::local_devices(*accounts_, local_, computer_id_, epoch_));
  ASSERT_TRUE(devices) << devices.error().chain();
  EXPECT_NE(json::to_text(*devices).find(phone.grant_id), std::string::npos)
      << json::to_text(*devices);
  // An id of the same length but another value is told apart as a changed computer. This keeps a
  // view opened for one computer from acting on another.
  auto other = run(computers::access::local_devices(*accounts_, local_,
                                                    std::string(computer_id_.size(), 'f'), epoch_));
  EXPECT_EQ(other.error().message, computers::access::kComputerChanged);
  auto revoked = run(
      computers::access::local_revoke(*accounts_, local_, computer_id_, epoch_, phone.grant_id));
  ASSERT_TRUE(revoked) << revoked.error().chain();
  // The socket has been open since before the revocation and the phone sends nothing more, so the
  // close must come from the agent's side.
  device_kit::Ended ended = socket.receive_end();
  EXPECT_EQ(ended.close_code, std::optional<std::uint16_t>(4003)) << ended.reason << ended.error;
}

// Asks for the same local context with the agent linked, with no agent running, and with another
// account signed in. Each refusal has its own message, so callers can tell the cases apart.
TEST_F(PairingWithTheAgent, TheOwnerViewDescribesThisComputerOnlyWhenLinkedToThisAccount) {
  auto context = run(computers::access::local_context(*accounts_, local_));
  ASSERT_TRUE(context) << context.error().chain();
  EXPECT_EQ(text(*context, "computer_id"), computer_id_);
  EXPECT_EQ(text(*context, "registration_epoch"), epoch_);
  EXPECT_EQ(text(*context, "profile_id"), "local");
  EXPECT_EQ(text(*context, "state"), "active");
  EXPECT_EQ(*context->find("account_access_version"), json::Value(std::uint64_t{1}));
  auto requests = run(computers::access::owner_requests(*accounts_, local_));
  ASSERT_TRUE(requests) << requests.error().chain();

  // The linking run finds the agent linked to this account on its first look.
  auto linking = std::make_shared<account::LinkingHost>();
  std::vector<std::string> events;
  linking->emit = [&](const json::Value& payload) { events.push_back(json::to_text(payload)); };
  run(account::registration_run(accounts_, linking, connection_, accounts_->generation.load()));
  // Comparing with a whole one-element list also rules out progress events ahead of "linked": an
  // agent that is already linked must not appear to go through enrollment.
  EXPECT_EQ(events, std::vector<std::string>{"{\"accountId\":\"" + agent_plane_.account_id() +
                                             "\",\"state\":\"linked\"}"});

  // No connection is a normal answer here and not a failure of the callback; the owner view turns
  // it into kNoLocalAgent.
  computers::access::LocalAgent stopped;
  stopped.current_connection = []() -> asio::awaitable<std::optional<supervisor::AgentConnection>> {
    co_return std::nullopt;
  };
  EXPECT_EQ(run(computers::access::local_context(*accounts_, stopped)).error().message,
            computers::access::kNoLocalAgent);

  // Saving over the stored account switches who is signed in, while the agent stays linked to the
  // first account.
  account::SavedAccount other = desktop_plane_.signed_in();
  other.account.account_id = "5d1c9e7a-0000-4e8d-8c6a-1f0e9d8c7b6a";
  ASSERT_TRUE(account::save(*store_, other));
  EXPECT_EQ(run(computers::access::local_context(*accounts_, local_)).error().message,
            computers::access::kNotLinkedHere);
  // The grant id belongs to no paired device, yet the error is about the link: the account is
  // checked before the grant matters.
  EXPECT_EQ(run(computers::access::local_revoke(*accounts_, local_, computer_id_, epoch_,
                                                "5d1c9e7a-1111-4e8d-8c6a-1f0e9d8c7b6a"))
                .error().message,
            computers::access::kNotLinkedHere);
}

// Each window holds at most one invitation. Every way of ending one is checked both at the agent,
// through agent_view, and in PairingState, through status or flow_id, because the two must not
// drift apart.
TEST_F(PairingWithTheAgent, ANewStartAReloadAndCancelAllEachDeleteTheInvitation) {
  auto first = run(pairings_->start("main"));
  ASSERT_TRUE(first) << first.error().chain();
  auto second = run(pairings_->start("main"));
  ASSERT_TRUE(second) << second.error().chain();
  const std::string first_id = text(*first, "id");
  const std::string second_id = text(*second, "id");
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(agent_view(first_id).error().message,
            "This invitation expired or was cancelled. Create a new one.");
  // The window has a newer flow, so the old id is answered as closed, even though "main" still has
  // an invitation.
  EXPECT_EQ(run(pairings_->status("main", first_id)).error().message, kFlowClosed);
  EXPECT_EQ(pairings_->flow_id("main"), std::optional<std::string>(second_id));

  // Another window's invitation is its own.
  auto other = run(pairings_->start("other"));
  ASSERT_TRUE(other) << other.error().chain();
  // The id belongs to "main", so cancelling it in the name of "other" must do nothing. Both
  // invitations are found alive below.
  run(pairings_->cancel("other", second_id));
  EXPECT_TRUE(agent_view(second_id));
  // This takes no id: it ends whatever invitation the window has at that moment, as a reload
  // needs, and leaves the other window's alone.
  run(pairings_->cancel_window("main"));
  EXPECT_EQ(agent_view(second_id).error().message,
            "This invitation expired or was cancelled. Create a new one.");
  EXPECT_EQ(pairings_->flow_id("main"), std::nullopt);
  EXPECT_TRUE(agent_view(text(*other, "id")));

  run(pairings_->cancel_all());
  EXPECT_EQ(agent_view(text(*other, "id")).error().message,
            "This invitation expired or was cancelled. Create a new one.");
  EXPECT_EQ(pairings_->flow_id("other"), std::nullopt);
}

}  // namespace
}  // namespace orbivel_desktop::pairing

namespace orbivel_desktop::pairing {
namespace {

// Covers the order of checks after sign-out: without an account, status asks for a sign-in; with
// the account back, it reports the flow as closed.
TEST_F(PairingWithTheAgent, SignOutDeletesTheInvitationAndLaterRequestsFindItClosed) {
  auto started = run(pairings_->start("main"));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = text(*started, "id");
  // Copied before the sign-out, because the same account is put back into the store further down.
  const account::SavedAccount saved = *account::load(*store_).value();

  account::SignOutHost host;
  // Sign-out reaches the pairings only through this hook. It returns the cancel_all task itself
  // for sign_out to await.
  host.cancel_pairing = [this]() { return pairings_->cancel_all(); };
  auto signed_out = run(account::sign_out(*accounts_, host, "main"));
  ASSERT_TRUE(signed_out) << signed_out.error().chain();
  EXPECT_EQ(agent_view(id).error().message, "This invitation expired or was cancelled. Create a new one.");
  EXPECT_EQ(run(pairings_->status("main", id)).error().message, "Sign in to Orbivel first.");

  // Signing in again as the same account must not bring the old invitation back.
  ASSERT_TRUE(account::save(*store_, saved));
  EXPECT_EQ(run(pairings_->status("main", id)).error().message, kFlowClosed);
}

}  // namespace
}  // namespace orbivel_desktop::pairing

namespace orbivel_desktop::pairing {
namespace {

// The agent starts unlinked, below the same hosted account as the desktop: the linking run has
// it enroll, approves the enrollment as the signed-in account at the control plane (which links
// the agent's enrollment to that account), asks it to synchronise, and sees it linked. Nothing
// on our side is scripted: the agent, its account worker and the run pace themselves.
class LinkingWithTheAgent : public PairingWithTheAgent {
 protected:
  // No link exists beforehand to take an account id from, so the test picks one and gives it to
  // both the control plane and the saved account.
  static constexpr const char* kAccount = "3e5f7a9b-1c2d-4e6f-8a0b-2c4d6e8f0a1b";

  // Replaces the base SetUp without calling it: the agent starts once, with no link saved. The
  // pairings_ pointer and local_'s callback stay unset, so tests on this fixture must not use
  // them. The inherited TearDown still stops the agent.
  void SetUp() override {
    std::string line;
    // Unlike in the base fixture, the agent uses the desktop's control plane, since an approval
    // given by the desktop must reach the agent's enrollment.
    agent_ = start_agent(line, desktop_plane_.plane.agent_base_url());
    auto record = supervisor::parse_ready_record(line);
    ASSERT_TRUE(record) << line;
    auto connection = supervisor::connection_from_ready(std::move(*record));
    ASSERT_TRUE(connection) << connection.error().chain();
    connection_ = std::move(*connection);
    desktop_plane_.plane.set_desktop_account(kAccount, "owner@example.test");
    account::SavedAccount saved = desktop_plane_.signed_in();
    saved.account.account_id = kAccount;
    ASSERT_TRUE(account::save(*store_, saved));
    accounts_ = std::make_shared<account::AccountState>(
        account::AccountEnvironment{store_, blocking_.get_executor(), desktop_plane_.settings()});
  }
};

TEST_F(LinkingWithTheAgent, AnUnlinkedAgentIsEnrolledApprovedAndReportsItselfLinked) {
  auto host = std::make_shared<account::LinkingHost>();
  std::vector<std::string> events;
  host->emit = [&](const json::Value& payload) { events.push_back(json::to_text(payload)); };
  // A bound far above the run's time, so a fault ends the test rather than hanging it.
  host->settings.limit = 120s;
  const auto started = std::chrono::steady_clock::now();
  run(account::registration_run(accounts_, host, connection_, accounts_->generation.load()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The time goes into the test report only. It is not compared with a bound, as it varies with
  // the machine.
  RecordProperty("linked_ms", std::to_string(took.count()));

  // Exactly one approval: however often the run looks at the agent while waiting, it must not
  // approve the enrollment twice.
  EXPECT_EQ(desktop_plane_.plane.approvals(), 1u);
  ASSERT_FALSE(events.empty()) << agent_->errors();
  // Only the last event is fixed. How many progress events come first depends on timing, so the
  // loop below merely requires that none of them reports "needs_attention".
  EXPECT_EQ(events.back(),
            "{\"accountId\":\"" + std::string(kAccount) + "\",\"state\":\"linked\"}");
  for (const std::string& event : events)
    EXPECT_EQ(event.find("needs_attention"), std::string::npos) << event;

  // The agent holds the registration the control plane made for the approval.
  auto status =
      https_exchange({.port = port_of(connection_.address), .fingerprint = connection_.fingerprint},
                     http_request("GET", "/v1/account",
                                  {{"Authorization", "Bearer " + connection_.owner->token}}, ""));
  ASSERT_EQ(status.status, 200) << status.raw;
  auto document = json::parse(status.body);
  ASSERT_TRUE(document);
  EXPECT_EQ(text(*document, "state"), "linked");
  EXPECT_EQ(text(*document, "account_id"), kAccount);
  // The epoch was made by the control plane, so a match shows that the agent stored this very
  // registration and not just a linked state.
  EXPECT_EQ(text(*document, "registration_epoch"), desktop_plane_.plane.registration_epoch());
}

}  // namespace
}  // namespace orbivel_desktop::pairing
