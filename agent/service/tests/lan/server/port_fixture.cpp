/*
 * Takes a device through the whole pairing exchange over the agent's real routes, switching
 * between the owner's requests on the loopback listener and the device's on the port.
 */
#include "lan/server/port_fixture.hpp"

#include "support/json/parse.hpp"

namespace orbivel_agent::lan::testing {

namespace {
// Gives an empty string when the body does not parse, the key is missing or its value is not a
// string.
std::string member(const HttpAnswer& answer, std::string_view key) {
  auto value = support::json::parse(answer.body);
  if (!value) return {};
  const auto* found = value->find(key);
  return found && found->is_string() ? *found->if_string() : std::string();
}
}  // namespace

// Both the name and the credential go into the JSON unescaped, so neither may hold a quote or a
// backslash. A failed ASSERT leaves only this function, not the calling test.
void PortFixture::pair(const device_kit::GrantCredential& credential, const std::string& name) {
  auto created = owner("POST", "/v2/pairing/invitations", "{}");
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string id = member(created, "id");
  const std::string claim_token(64, 'c');
  auto claimed =
      device_post("/v2/pairing/claim", member(created, "secret"),
                  "{\"invitation_id\":\"" + id + "\",\"claim_token\":\"" + claim_token +
                      "\",\"device_name\":\"" + name + "\",\"grant_id\":\"" + credential.grant_id +
                      "\",\"credential_hash\":\"" + credential.credential_hash + "\"}");
  ASSERT_EQ(claimed.status, 200) << claimed.raw;
  // The claim alone grants nothing: the owner has to approve the very request_id that the claim
  // returned.
  auto decided =
      owner("POST", "/v2/pairing/invitations/" + id + "/decision",
            "{\"request_id\":\"" + member(claimed, "request_id") + "\",\"approve\":true}");
  ASSERT_EQ(decided.status, 200) << decided.raw;
}

}  // namespace orbivel_agent::lan::testing
