// The account link as the real program opens it at start-up. A first start has a link in memory
// (nothing linked yet); a saved link made for another control plane than the one this build
// names keeps the agent local: it warns, serves, calls nobody and leaves the file as it was.
// Below a control plane of the test's, the owner links the computer: the worker enrolls as
// soon as it is asked, and once the account approved, a refresh has it linked.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/saved.hpp"
#include "data_directory/private_record.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "fake_relay_gateway/gateway.hpp"
#include "lan/testing/https_client.hpp"
#include "main/agent.hpp"
#include "serving.hpp"
#include "support/json/parse.hpp"

namespace orbivel_e2e {
namespace {

namespace json = support::json;
namespace account = orbivel_agent::account;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::HttpAnswer;
using orbivel_agent::lan::testing::https_exchange;

class AccountLink : public ServingTest {
 protected:
  std::filesystem::path account_file() const { return data_dir() / "agent.account.json"; }

  // GET /v1/account as the owner, on the loopback listener.
  static HttpAnswer status(const json::Value& ready) { return owner(ready, "GET", "/v1/account"); }

  static HttpAnswer owner(const json::Value& ready, const std::string& method,
                          const std::string& path) {
    return https_exchange(
        {.port = port_of(text(ready, "local_addr")), .fingerprint = text(ready, "fingerprint")},
        http_request(method, path,
                     {{"Authorization", "Bearer " + text(ready, "owner_token")},
                      {"Content-Type", "application/json"}},
                     "{}"));
  }

  static std::string state_of(const HttpAnswer& answer) {
    auto document = json::parse(answer.body);
    return document ? text(*document, "state") : "<not JSON: " + answer.body + ">";
  }

  // A linked computer's record, below `url`.
  static account::Saved linked_record(const std::string& computer_id,
                                      const std::string& fingerprint, const std::string& url) {
    const std::string secret(64, 'e');
    account::Worker worker;
    worker.enrollment_id = "0b7f2a6c-8a4e-4c55-9a1e-3d2b6c7e8f90";
    worker.started_at = 1'700'000'000'000;
    worker.device_proof = "qze1." + worker.enrollment_id + "." + secret;
    worker.credential = "qzw1." + computer_id + "." + secret;
    worker.enrollment_name = "Test computer";
    worker.account_id = "5d1c9e7a-3b2f-4e8d-8c6a-1f0e9d8c7b6a";
    worker.registration_epoch = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
    return account::Saved{.computer_id = computer_id,
                          .fingerprint = fingerprint,
                          .url = url,
                          .worker = std::move(worker)};
  }
};

TEST_F(AccountLink, ALinkSavedForAnotherControlPlaneKeepsTheAgentLocal) {
  std::string fingerprint;
  {
    json::Value ready;
    auto agent = start_serving(ready);
    ASSERT_TRUE(ready.is_object());
    const HttpAnswer fresh = status(ready);
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    auto document = json::parse(fresh.body);
    ASSERT_TRUE(document) << fresh.body;
    EXPECT_EQ(text(*document, "state"), "unlinked");
    fingerprint = text(ready, "fingerprint");
    agent->close_input();
    expect_clean_exit(*agent, 0);
    EXPECT_FALSE(std::filesystem::exists(account_file())) << "a first start writes no link";
  }
  auto access = json::parse(orbivel_agent::testing::read_file(data_dir() / "agent.access.json"));
  ASSERT_TRUE(access);
  const std::string computer_id = text(*access, "computer_id");

  // This computer's identity, linked, but below a control plane on loopback: the stand-ins of
  // the control plane and its relay gateway, which a build for the hosted one never calls.
  orbivel_fakes::FakeControlPlane control_plane;
  orbivel_fakes::FakeRelayGateway gateway(control_plane.port());
  ASSERT_TRUE(orbivel_agent::data_directory::write_private_json(
      account_file(), linked_record(computer_id, fingerprint, gateway.base_url()),
      support::files::Replace::never));
  const std::string saved = orbivel_agent::testing::read_file(account_file());

  json::Value ready;
  auto agent = start_serving(ready);
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(status(ready).status, 503);
  EXPECT_FALSE(gateway.wait_for_controls(1, std::chrono::seconds(2)));
  EXPECT_TRUE(control_plane.requests().empty());
  agent->close_input();
  expect_clean_exit(*agent, 0);
  EXPECT_NE(agent->errors().find(orbivel_agent::kAccountWarning), std::string::npos)
      << agent->errors();
  EXPECT_EQ(orbivel_agent::testing::read_file(account_file()), saved);
}

TEST_F(AccountLink, TheOwnerLinksTheComputerAndARefreshAfterTheApprovalFinishesIt) {
  orbivel_fakes::FakeControlPlane control_plane;
  std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                          "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
  AgentProcess agent(
      {"--control-plane", control_plane.base_url(), "serve", "--managed", "--addr", "127.0.0.1:0"},
      environment);
  ASSERT_TRUE(agent.started());
  const json::Value ready = read_ready(agent);
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(state_of(status(ready)), "unlinked");
  EXPECT_TRUE(control_plane.requests().empty()) << "an unlinked agent calls nobody";

  const HttpAnswer linked = owner(ready, "POST", "/v1/account/link");
  ASSERT_EQ(linked.status, 200) << linked.raw;
  EXPECT_EQ(state_of(linked), "pending");
  // Woken by the link, the worker enrolls and polls without waiting out its pause.
  ASSERT_TRUE(control_plane.wait_for("/api/v1/computers/enrollments", 1, 30s));
  auto pending = json::parse(status(ready).body);
  ASSERT_TRUE(pending);
  EXPECT_EQ(text(*pending, "binding_digest"), control_plane.last_binding_digest());
  EXPECT_NE(text(*pending, "user_code"), "<missing>");

  const std::string account_id = "3e5f7a9b-1c2d-4e6f-8a0b-2c4d6e8f0a1b";
  const std::string epoch = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
  control_plane.approve(account_id, epoch);
  ASSERT_EQ(owner(ready, "POST", "/v1/account/refresh").status, 200);
  // The poll that sees the approval saves the registration before the first sync is sent.
  ASSERT_TRUE(control_plane.wait_for("/api/v1/agent/sync", 1, 30s));
  auto document = json::parse(status(ready).body);
  ASSERT_TRUE(document);
  EXPECT_EQ(text(*document, "state"), "linked");
  EXPECT_EQ(text(*document, "account_id"), account_id);
  EXPECT_EQ(text(*document, "registration_epoch"), epoch);
  agent.close_input();
  EXPECT_EQ(agent.wait_exit(kStopLimit), std::optional<int>(0)) << agent.errors();
}

}  // namespace
}  // namespace orbivel_e2e
