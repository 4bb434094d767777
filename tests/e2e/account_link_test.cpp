// The account link as the real program opens it at start-up. A first start has a link in memory
// (nothing linked yet); a saved link made for another control plane than the one this build
// names keeps the agent local: it warns, serves, calls nobody and leaves the file as it was.
#include <string>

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
  static HttpAnswer status(const json::Value& ready) {
    return https_exchange(
        {.port = port_of(text(ready, "local_addr")), .fingerprint = text(ready, "fingerprint")},
        http_request("GET", "/v1/account",
                     {{"Authorization", "Bearer " + text(ready, "owner_token")}}, ""));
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

}  // namespace
}  // namespace orbivel_e2e
