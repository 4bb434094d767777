// Pairing end to end: the owner, on this computer, invites a device; the device claims the
// invitation on the agent's port, the owner approves the six-digit code the device shows, and the
// device is then admitted with its own credential until the owner revokes it.
#include <gtest/gtest.h>

#include "device.hpp"
#include "device_kit/credentials.hpp"
#include "lan/testing/https_client.hpp"
#include "serving.hpp"
#include "support/json/parse.hpp"

namespace orbivel_e2e {
namespace {

namespace json = support::json;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::HttpAnswer;
using orbivel_agent::lan::testing::https_exchange;

// An unparsable body gives a marker string instead of stopping the test, so the comparison at the
// call site fails and shows it.
std::string member(const HttpAnswer& answer, std::string_view key) {
  auto parsed = json::parse(answer.body);
  return parsed ? text(*parsed, key) : std::string("<not json>");
}

class Pairing : public ServingTest {
 protected:
  void SetUp() override {
    agent_ = start_serving(ready_);
    ASSERT_TRUE(ready_.is_object());
    // Without this check a missing owner token would surface later as a puzzling refusal of the
    // owner's first request.
    ASSERT_NE(text(ready_, "owner_token"), "<missing>");
  }

  // The owner's requests go to the loopback listener with the owner token.
  HttpAnswer owner(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return https_exchange(
        {.port = port_of(text(ready_, "local_addr")), .fingerprint = text(ready_, "fingerprint")},
        http_request(method, target,
                     {{"Authorization", "Bearer " + text(ready_, "owner_token")},
                      {"Content-Type", "application/json"}},
                     body));
  }
  // A device's requests go to the main listener with the token it holds.
  HttpAnswer device_post(const std::string& target, const std::string& token,
                         const std::string& body) {
    return https_exchange(
        {.port = port_of(text(ready_, "listen_addr")), .fingerprint = text(ready_, "fingerprint")},
        http_request("POST", target,
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     body));
  }
  // Uses the same port as device_post(). A string in the result means the device was not admitted,
  // which the test expects both before pairing and after revocation.
  std::variant<Device, std::string> hello(const device_kit::GrantCredential& credential) {
    return Device::connect({.port = port_of(text(ready_, "listen_addr")),
                            .fingerprint = text(ready_, "fingerprint"),
                            .token = credential.credential,
                            .device_id = credential.device_id});
  }

  std::unique_ptr<AgentProcess> agent_;
  json::Value ready_;
};

TEST_F(Pairing, ADevicePairedByTheOwnerIsAdmittedUntilRevoked) {
  const auto credential = device_kit::make_v1_credential();
  // The credential exists only on the device's side so far. Its refusal here shows that the later
  // admission comes from the pairing.
  EXPECT_TRUE(std::holds_alternative<std::string>(hello(credential)));

  auto invitation = owner("POST", "/v2/pairing/invitations", "{}");
  ASSERT_EQ(invitation.status, 200) << invitation.raw;
  const std::string id = member(invitation, "id");
  // The device picks this token itself. The invitation's secret authorizes the claim alone; the
  // status polls that follow carry the claim token instead.
  const std::string claim_token(64, 'c');
  // Only the credential's hash is sent. The credential itself is first presented in hello().
  auto claimed =
      device_post("/v2/pairing/claim", member(invitation, "secret"),
                  "{\"invitation_id\":\"" + id + "\",\"claim_token\":\"" + claim_token +
                      "\",\"device_name\":\"Phone\",\"grant_id\":\"" + credential.grant_id +
                      "\",\"credential_hash\":\"" + credential.credential_hash + "\"}");
  ASSERT_EQ(claimed.status, 200) << claimed.raw;
  EXPECT_EQ(member(claimed, "code").size(), 6u);
  const std::string poll = "{\"invitation_id\":\"" + id + "\"}";
  EXPECT_EQ(member(device_post("/v2/pairing/status", claim_token, poll), "status"), "pending");

  // The request_id comes from the claim's answer, so the decision names that particular claim as
  // well as the invitation.
  auto approved =
      owner("POST", "/v2/pairing/invitations/" + id + "/decision",
            "{\"request_id\":\"" + member(claimed, "request_id") + "\",\"approve\":true}");
  EXPECT_EQ(member(approved, "status"), "approved") << approved.raw;
  // The same poll that said pending now returns the grant id the device proposed in its claim.
  EXPECT_EQ(member(device_post("/v2/pairing/status", claim_token, poll), "grant_id"),
            credential.grant_id);

  auto admitted = hello(credential);
  // The streamed std::get runs only when the assertion fails, when the variant does hold the
  // string; otherwise it would throw.
  ASSERT_TRUE(std::holds_alternative<Device>(admitted)) << std::get<std::string>(admitted);
  // A welcome alone would not show that requests are served, so one query goes through too.
  auto listed = std::get<Device>(admitted).query("q1", "workspaces.list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, rpc::ReplyStatus::Ok);
  std::get<Device>(admitted).close();

  // Revocation goes by grant id, not device id. The check below searches the raw body, so it
  // depends on the answer having no space after the colon.
  auto revoked = owner("POST", "/v1/access/devices/" + credential.grant_id + "/revoke", "{}");
  EXPECT_NE(revoked.body.find("\"revoked\":true"), std::string::npos) << revoked.raw;
  // The very credential admitted above is now refused, on a new connection.
  EXPECT_TRUE(std::holds_alternative<std::string>(hello(credential)));

  // Closing standard input comes first, as the agent is expected to end by itself after it rather
  // than be killed by its destructor.
  agent_->close_input();
  expect_clean_exit(*agent_, 0);
}

}  // namespace
}  // namespace orbivel_e2e
