// A device access request end to end: the desktop asks the account's control plane for access
// to a computer, the computer's real `orbivel serve` (linked to that control plane over TLS)
// learns of the request by its sync, the owner approves it through the agent's owner API after
// comparing the six-digit code, and the desktop imports the granted credential as a saved
// computer, which the agent then admits. The control plane is the stand-in over TLS; the agent
// trusts its test authority through OpenSSL's certificate file setting.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "account/fixtures.hpp"
#include "computers/fixtures.hpp"
#include "computers/saved_computer.hpp"
#include "device.hpp"
#include "lan/testing/https_client.hpp"
#include "relay_link.hpp"
#include "serving.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/device_kit.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_e2e {
namespace {

namespace json = support::json;
namespace desktop = orbivel_desktop;
namespace da = orbivel_desktop::computers::access;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::HttpAnswer;
using orbivel_agent::lan::testing::https_exchange;
using orbivel_agent::testing::random_id;

class AccessApproval : public ServingTest {
 protected:
  void SetUp() override {
    std::ofstream(authority_file_) << plane_.authority.authority_pem;
    plane_.plane.set_desktop_account(account_id_, "user@example.test");
    auto signed_in = plane_.signed_in();
    signed_in.account = {account_id_, "user@example.test"};
    ASSERT_TRUE(desktop::account::save(*desktop_.store, signed_in));
  }

  void TearDown() override {
    if (agent_) {
      agent_->close_input();
      EXPECT_EQ(agent_->wait_exit(kStopLimit), std::optional<int>(0)) << agent_->errors();
    }
  }

  // The test build of serve that names its control plane on the command line, trusting the
  // stand-in's authority.
  std::unique_ptr<AgentProcess> start_agent(json::Value& ready) {
    std::vector<std::string> arguments = {
        "--control-plane", plane_.plane.base_url(), "serve", "--managed", "--addr", "127.0.0.1:0"};
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                            "HOME=/nonexistent", "PATH=/usr/bin:/bin",
                                            "SSL_CERT_FILE=" + authority_file_.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(name + ("=" + std::string(value)));
      }
    }
    auto agent = std::make_unique<AgentProcess>(arguments, environment);
    EXPECT_TRUE(agent->started());
    ready = read_ready(*agent);
    return agent;
  }

  // The owner's request to the agent's loopback listener.
  HttpAnswer owner(std::string_view method, std::string_view target, std::string_view body) {
    return https_exchange(
        {.port = port_of(text(ready_, "local_addr")), .fingerprint = text(ready_, "fingerprint")},
        http_request(method, target,
                     {{"Authorization", "Bearer " + text(ready_, "owner_token")},
                      {"Content-Type", "application/json"}},
                     body));
  }

  // The request as the agent's owner API lists it, once its sync has brought it.
  std::optional<json::Value> incoming(const std::string& request_id) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const HttpAnswer listed = owner("GET", "/v1/account/access-requests", "");
      if (listed.status == 200) {
        auto document = json::parse(listed.body);
        const json::Value* requests = document ? document->find("requests") : nullptr;
        if (requests && requests->if_array()) {
          for (const json::Value& r : *requests->if_array()) {
            if (text(r, "request_id") == request_id) return r;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  desktop::account::testing::TlsControlPlane plane_;
  std::string account_id_ = random_id();
  std::filesystem::path authority_file_ = base_.path() / "authority.pem";
  desktop::computers::testing::Fixture desktop_{account_id_, plane_.settings()};
  std::string epoch_ = random_id();
  std::unique_ptr<AgentProcess> agent_;
  json::Value ready_;
};

TEST_F(AccessApproval, TheOwnerApprovesTheCodeBothSidesShowAndTheImportedComputerIsAdmitted) {
  std::string fingerprint;
  {
    // A first start makes the computer's identity; then it is linked to the account.
    json::Value first_ready;
    auto first = start_agent(first_ready);
    ASSERT_TRUE(first_ready.is_object());
    fingerprint = text(first_ready, "fingerprint");
    first->close_input();
    ASSERT_EQ(first->wait_exit(kStopLimit), std::optional<int>(0)) << first->errors();
  }
  auto access = json::parse(orbivel_agent::testing::read_file(data_dir() / "agent.access.json"));
  ASSERT_TRUE(access);
  const std::string computer_id = text(*access, "computer_id");
  ASSERT_NO_FATAL_FAILURE(link_computer(
      data_dir(), {computer_id, fingerprint, epoch_, plane_.plane.base_url(), account_id_},
      plane_.plane));
  agent_ = start_agent(ready_);
  ASSERT_TRUE(ready_.is_object());
  ASSERT_EQ(text(ready_, "fingerprint"), fingerprint);
  // The account lists the computer on its network address (loopback ones are refused); the
  // agent here answers on loopback at the same port.
  const std::uint16_t port = port_of(text(ready_, "listen_addr"));
  const std::string listed = "192.0.2.10:" + std::to_string(port);
  plane_.plane.set_computer_listing("Studio", {listed});

  // The desktop asks; its code comes from the reply it verified.
  auto requested = desktop_.run(da::request(desktop_.state, computer_id));
  ASSERT_TRUE(requested) << requested.error().message;
  const std::string request_id = text(*requested, "requestId");
  const std::string desktop_code = text(*requested, "code");
  EXPECT_EQ(text(*requested, "state"), "pending");
  ASSERT_EQ(desktop_code.size(), 6u);

  // The owner sees the same code on the agent, and approves it.
  auto shown = incoming(request_id);
  ASSERT_TRUE(shown) << agent_->errors();
  EXPECT_EQ(text(*shown, "confirmation_code"), desktop_code);
  const da::Pending saved =
      desktop_.vault().read<da::Pending>(da::request_key(request_id)).value().value();
  EXPECT_EQ(text(*shown, "installation_id"), text(saved.body, "installation_id"));
  const HttpAnswer decided =
      owner("POST", "/v1/account/access-requests/" + request_id + "/decision",
            json::to_text(json::Object{{"approve", true},
                                       {"binding_digest", text(*shown, "binding_digest")}}));
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(text(json::parse(decided.body).value(), "state"), "approved");

  // Ready once the agent applied the grant; the desktop still shows the same code.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)owner("POST", "/v1/account/refresh", "");
    auto status = desktop_.run(da::status(desktop_.state, request_id));
    ASSERT_TRUE(status) << status.error().message;
    state = text(*status, "state");
    if (state == "ready") {
      EXPECT_EQ(text(*status, "code"), desktop_code);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(state, "ready") << agent_->errors();

  // Kept: the grant becomes a saved computer, and its credential is admitted by the agent.
  auto kept = desktop_.run(da::keep(desktop_.state, request_id));
  ASSERT_TRUE(kept) << kept.error().message;
  const da::Pending imported =
      desktop_.vault().read<da::Pending>(da::request_key(request_id)).value().value();
  ASSERT_TRUE(imported.profile_id);
  auto computer =
      desktop_.vault().read<desktop::computers::SavedComputer>(*imported.profile_id).value();
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->address, listed);
  EXPECT_EQ(computer->cert_pem, fingerprint);
  const std::string device_id =
      "g/" + text(imported.body, "grant_id") + "/" + text(imported.body, "installation_id");
  auto welcomed = Device::connect({.port = port,
                                   .fingerprint = computer->cert_pem,
                                   .token = computer->token,
                                   .device_id = device_id});
  ASSERT_TRUE(std::holds_alternative<Device>(welcomed)) << std::get<std::string>(welcomed);
  std::get<Device>(welcomed).close();

  // Another credential for the same grant is not.
  std::string forged = computer->token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  auto refused = Device::connect(
      {.port = port, .fingerprint = computer->cert_pem, .token = forged, .device_id = device_id});
  EXPECT_TRUE(std::holds_alternative<std::string>(refused));
}

}  // namespace
}  // namespace orbivel_e2e
