// The port as `serve` binds it: the welcome on both listeners, the pairing and device-access
// routes with their statuses, the owner routes without an account API, the start-up clean-up,
// and a revocation that lands in the middle of an upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lan/capabilities.hpp"
#include "lan/server/port_fixture.hpp"
#include "store/attachments.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/device_names.hpp"

namespace orbivel_agent::lan {
namespace {

namespace rpc = agent_protocol_contracts::rpc;
using testing::http_request;
using testing::HttpAnswer;

// A missing or non-string member comes back empty, so a value used later in a path or a token
// needs its own check first.
std::string member(const HttpAnswer& answer, std::string_view key) {
  auto value = support::json::parse(answer.body);
  if (!value) return {};
  const auto* found = value->find(key);
  return found && found->is_string() ? *found->if_string() : std::string();
}

class PortTest : public testing::PortFixture {};

TEST_F(PortTest, AHelloOnEitherListenerIsWelcomedWithTheAdvertisedCapabilities) {
  start();
  for (std::uint16_t port : {main_port(), local_port()}) {
    auto socket = device_kit::DeviceSocket::connect({.port = port, .fingerprint = fingerprint()});
    ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
        << std::get<std::string>(socket);
    auto& device = std::get<device_kit::DeviceSocket>(socket);
    // The port number in the device name gives each listener's hello a different device.
    ASSERT_TRUE(device.send(device_kit::hello("desktop-" + std::to_string(port), local_token())));
    auto welcome = device.receive_envelope();
    ASSERT_TRUE(welcome && welcome->body);
    ASSERT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));
    const auto& capabilities = std::get<rpc::Welcome>(*welcome->body).capabilities;
    EXPECT_EQ(capabilities, advertised_capabilities(false));
    // The list above is compared with the function that produces it, so a change there would pass
    // unseen; the fixed count catches one that alters the length.
    EXPECT_EQ(capabilities.size(), 15u);
  }
}

// Walks one invitation through its whole life: created, claimed, approved, used and revoked. The
// steps share id, secret, claim_token and request_id, and each status depends on what went before,
// so their order matters.
TEST_F(PortTest, PairingAnswersEveryStatusOfItsTable) {
  // With this address main_port() plays the network and local_port() the computer itself, so the
  // same owner request can be tried from both sides.
  start("[::]:0");
  const std::string owner_token = *lan_->owner_token;
  auto device = device_kit::make_v1_credential();
  auto other = device_kit::make_v1_credential();

  // The owner routes from a peer that is not loopback, even with the owner token.
  auto from_network = exchange(
      http_request(
          "POST", "/v2/pairing/invitations",
          {{"Authorization", "Bearer " + owner_token}, {"Content-Type", "application/json"}}, "{}"),
      main_port());
  EXPECT_EQ(from_network.status, 401);
  EXPECT_EQ(from_network.body, "{\"error\":\"unauthorized\"}");
  EXPECT_EQ(from_network.headers["cache-control"], "no-store");
  EXPECT_FALSE(from_network.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(exchange(http_request("GET", "/v1/access/devices",
                                  {{"Authorization", "Bearer " + owner_token}}),
                     main_port())
                .status,
            401);
  // And from loopback without it.
  EXPECT_EQ(exchange(http_request("GET", "/v1/access/devices"), local_port()).status, 401);

  // Creating an invitation takes an empty JSON object: no body at all is refused, and so is an
  // unknown member.
  EXPECT_EQ(owner("POST", "/v2/pairing/invitations", "").status, 400);
  EXPECT_EQ(owner("POST", "/v2/pairing/invitations", "{\"x\":1}").status, 400);
  auto created = owner("POST", "/v2/pairing/invitations", "{}");
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string id = member(created, "id");
  const std::string secret = member(created, "secret");
  // These lengths are asserted because member() yields an empty string on failure, and the paths
  // and claims below are built from both values.
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_NE(owner("GET", "/v2/pairing/invitations/" + id).body.find("\"status\":\"waiting\""),
            std::string::npos);
  EXPECT_EQ(owner("GET", "/v2/pairing/invitations/" + id.substr(1)).status, 404);

  // The device picks this token itself. The claim is authorized by the invitation's secret, but
  // the later status polls use this token as their bearer.
  const std::string claim_token(64, 'a');
  // The name is pasted in as raw JSON text. "Phone\\n" in the table below therefore arrives as a
  // backslash and an n, which JSON reads as a line feed inside the name.
  auto claim_body = [&](const device_kit::GrantCredential& credential, std::string_view name,
                        std::string_view token, std::string_view invitation) {
    return "{\"invitation_id\":\"" + std::string(invitation) + "\",\"claim_token\":\"" +
           std::string(token) + "\",\"device_name\":\"" + std::string(name) + "\",\"grant_id\":\"" +
           credential.grant_id + "\",\"credential_hash\":\"" + credential.credential_hash + "\"}";
  };
  struct Case {
    std::string token;
    std::string body;
    int status;
  };
  std::string upper_grant = device.grant_id;
  for (char& c : upper_grant) c = static_cast<char>(std::toupper(c));
  // In order: a wrong secret, an unknown invitation, a line feed in the name, a name of 101
  // characters, a grant id in upper case, and a claim without its other members. None of them may
  // use up the invitation, since the good claim below needs it.
  const Case refused_claims[] = {
      {std::string(64, 'f'), claim_body(device, "Phone", claim_token, id), 401},
      {secret, claim_body(device, "Phone", claim_token, std::string(32, '0')), 410},
      {secret, claim_body(device, "Phone\\n", claim_token, id), 400},
      {secret, claim_body(device, std::string(100, 'n') + " ", claim_token, id), 400},
      {secret,
       "{\"invitation_id\":\"" + id + "\",\"claim_token\":\"" + claim_token +
           "\",\"device_name\":\"Phone\",\"grant_id\":\"" + upper_grant +
           "\",\"credential_hash\":\"" + device.credential_hash + "\"}",
       400},
      {secret, "{\"invitation_id\":\"" + id + "\"}", 400},
  };
  for (const auto& c : refused_claims) {
    auto answer = device_post("/v2/pairing/claim", c.token, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << answer.raw;
  }

  // The spaces around the name are trimmed before it is stored and shown. The repeat below sends
  // the bare name and still gets an identical body.
  auto claimed =
      device_post("/v2/pairing/claim", secret, claim_body(device, "  Phone  ", claim_token, id));
  ASSERT_EQ(claimed.status, 200) << claimed.raw;
  EXPECT_EQ(member(claimed, "status"), "pending");
  EXPECT_EQ(member(claimed, "device_name"), "Phone");
  const std::string code = member(claimed, "code");
  EXPECT_EQ(code.size(), 6u);
  const std::string request_id = member(claimed, "request_id");
  // The same device again gets the same claim; another device is refused.
  EXPECT_EQ(
      device_post("/v2/pairing/claim", secret, claim_body(device, "Phone", claim_token, id)).body,
      claimed.body);
  EXPECT_EQ(device_post("/v2/pairing/claim", secret,
                        claim_body(other, "Tablet", std::string(64, 'b'), id))
                .status,
            409);

  const std::string poll = "{\"invitation_id\":\"" + id + "\"}";
  EXPECT_EQ(member(device_post("/v2/pairing/status", claim_token, poll), "status"), "pending");
  EXPECT_EQ(device_post("/v2/pairing/status", std::string(64, 'e'), poll).status, 401);

  const std::string decision = "/v2/pairing/invitations/" + id + "/decision";
  // A decision that names another request is a conflict and settles nothing: the approval that
  // follows still succeeds.
  EXPECT_EQ(
      owner("POST", decision, "{\"request_id\":\"" + std::string(32, '0') + "\",\"approve\":true}")
          .status,
      409);
  auto approved =
      owner("POST", decision, "{\"request_id\":\"" + request_id + "\",\"approve\":true}");
  EXPECT_EQ(member(approved, "status"), "approved");
  // Repeating the same decision returns the same answer, so an owner may retry it, but an approval
  // cannot be turned into a refusal.
  EXPECT_EQ(
      owner("POST", decision, "{\"request_id\":\"" + request_id + "\",\"approve\":true}").body,
      approved.body);
  EXPECT_EQ(
      owner("POST", decision, "{\"request_id\":\"" + request_id + "\",\"approve\":false}").status,
      409);
  auto polled = device_post("/v2/pairing/status", claim_token, poll);
  EXPECT_EQ(member(polled, "grant_id"), device.grant_id) << polled.raw;
  // An approved invitation can no longer be cancelled. Cancelling an id that was never issued
  // still reports "cancelled".
  EXPECT_EQ(owner("DELETE", "/v2/pairing/invitations/" + id).status, 409);
  EXPECT_EQ(owner("DELETE", "/v2/pairing/invitations/" + std::string(32, '1')).body,
            "{\"status\":\"cancelled\"}");

  // The new device says hello with its credential.
  auto welcomed = say_hello(device.device_id, device.credential);

  auto devices = owner("GET", "/v1/access/devices");
  EXPECT_NE(devices.body.find("{\"id\":\"" + device.grant_id +
                              "\",\"name\":\"Phone\",\"revoked\":false}"),
            std::string::npos)
      << devices.body;
  // The other device's claim was refused, so its grant does not exist and revoking it is a
  // conflict, not a success.
  EXPECT_EQ(owner("POST", "/v1/access/devices/" + other.grant_id + "/revoke").status, 409);
  auto revoked = owner("POST", "/v1/access/devices/" + device.grant_id + "/revoke", "{}");
  EXPECT_NE(revoked.body.find("\"revoked\":true"), std::string::npos) << revoked.body;
  // Revoking the grant also ends the claim's polling: the token that read "approved" a moment ago
  // now gets 410.
  EXPECT_EQ(device_post("/v2/pairing/status", claim_token, poll).status, 410);
  EXPECT_EQ(owner("GET", "/v1/pairing/anything").status, 404);
  EXPECT_EQ(exchange("GET /v2/pairing/claim HTTP/1.0\r\n\r\n").status, 400);

  // Eight live invitations at most (the first one is still live).
  for (int i = 0; i < 7; ++i) EXPECT_EQ(owner("POST", "/v2/pairing/invitations", "{}").status, 200);
  // One invitation from the start plus the seven just made is eight. The first still counts
  // although its device has been paired and revoked.
  auto ninth = owner("POST", "/v2/pairing/invitations", "{}");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, "{\"error\":\"pairing_limit\"}");
}

// The hosted access requests run the same table (account records test).
TEST_F(PortTest, AClaimedDeviceNameFollowsTheOneDeviceNameRule) {
  start();
  const auto device = device_kit::make_v1_credential();
  // A refused claim leaves the invitation open; an accepted one is cancelled for the next case.
  auto invitation = owner("POST", "/v2/pairing/invitations", "{}");
  // One invitation serves consecutive refused names. A pending claim can still be cancelled,
  // unlike the approved one in the table test, so an accepted name makes room for a fresh
  // invitation.
  for (const auto& c : orbivel_agent::testing::device_name_cases()) {
    ASSERT_EQ(invitation.status, 200) << invitation.raw;
    const std::string id = member(invitation, "id");
    // Built as a JSON value rather than by joining strings, so that quotes or control characters
    // in a name are escaped and reach the name rule intact.
    support::json::Value claim;
    claim["invitation_id"] = id;
    claim["claim_token"] = std::string(64, 'a');
    claim["device_name"] = c.name;
    claim["grant_id"] = device.grant_id;
    claim["credential_hash"] = device.credential_hash;
    auto claimed = device_post("/v2/pairing/claim", member(invitation, "secret"),
                               support::json::to_text(claim));
    EXPECT_EQ(claimed.status, c.accepted ? 200 : 400) << c.label << ": " << claimed.raw;
    // Follows the actual status, not the expected one. After a mismatch the next case still starts
    // with an invitation that fits.
    if (claimed.status == 200) {
      EXPECT_EQ(owner("DELETE", "/v2/pairing/invitations/" + id).status, 200) << c.label;
      invitation = owner("POST", "/v2/pairing/invitations", "{}");
    }
  }
}

TEST_F(PortTest, OwnerRoutesWithoutAnAccountApiAnswerAsWithoutALink) {
  start("[::]:0");
  const std::string owner_token = *lan_->owner_token;
  // With no account API the owner gets 503 for a known and an unknown account path alike. The peer
  // and the token are judged before that, as the 401 answers below show.
  EXPECT_EQ(owner("GET", "/v1/account").status, 503);
  EXPECT_EQ(owner("GET", "/v1/account/anything").status, 503);
  EXPECT_EQ(
      exchange(http_request("GET", "/v1/account", {{"Authorization", "Bearer " + owner_token}}),
               main_port())
          .status,
      401);
  EXPECT_EQ(exchange(http_request("GET", "/v1/account"), local_port()).status, 401);
  // The request carries no token either, so 400 instead of 401 shows that its form is judged
  // before its authorization.
  EXPECT_EQ(exchange("GET /v1/account HTTP/1.0\r\n\r\n", local_port()).status, 400);
}

// Declares an attachment, sends part of its content, revokes the device and only then sends the
// rest. The upload must end with the record still pending and no file at its path.
TEST_F(PortTest, RevokingADeviceMidUploadPublishesNothing) {
  start();
  auto device = device_kit::make_v1_credential();
  pair(device);
  ASSERT_TRUE(store::save_session_meta(*store_, "s1", "w1", "codex", "Title"));
  // The socket stays in scope to the end of the test, so the device remains connected while it
  // uploads.
  auto socket = say_hello(device.device_id, device.credential);

  const std::string content(1 << 20, 'x');
  const std::vector<std::pair<std::string, std::string>> auth{
      {"x-orbivel-device-id", device.device_id}, {"Authorization", "Bearer " + device.credential}};
  auto headers = auth;
  // Only the declaration carries this key; the upload below goes out with the plain auth headers.
  headers.emplace_back("Idempotency-Key", "k");
  auto declared =
      exchange(http_request("POST", "/v1/sessions/s1/attachments", headers,
                            "{\"name\":\"big.txt\",\"mimeType\":\"text/plain\",\"sizeBytes\":" +
                                std::to_string(content.size()) + ",\"sha256\":\"" +
                                support::encoding::sha256_hex(content) + "\"}"));
  ASSERT_EQ(declared.status, 200) << declared.raw;
  const std::string id = member(declared, "attachmentId");

  auto [upload, error] = testing::HttpsConnection::connect(http_options());
  ASSERT_TRUE(upload) << error;
  std::string head = http_request("PUT", "/v1/sessions/s1/attachments/" + id + "/content", auth);
  // The head ends with an empty line. Inserting two characters before its end puts the new header
  // after the last one and keeps the closing line break behind it.
  head.insert(head.size() - 2, "Content-Length: " + std::to_string(content.size()) + "\r\n");
  // Sends 300,000 of the 1,048,576 announced bytes, so the server is still owed 748,576 when the
  // revocation comes.
  ASSERT_TRUE(upload->send(head + content.substr(0, 300'000)));

  auto revoked = owner("POST", "/v1/access/devices/" + device.grant_id + "/revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.raw;
  // The result is ignored on purpose: the server may already have closed the connection, and a
  // failed send is then as good as a refused one.
  upload->send(content.substr(300'000));
  auto answer = upload->receive();
  // The watcher cut the request, or the check between pieces refused it.
  EXPECT_TRUE(answer.status == 0 || answer.status == 401) << answer.raw;

  auto record = store::attachments::attachment_record(*store_, "s1", id);
  // Two checks in one: the lookup itself succeeded, and it found a record.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->status, store::attachments::AttachmentStatus::pending);
  EXPECT_FALSE(std::filesystem::exists((*record)->path));
}

TEST_F(PortTest, AFailingStartUpCleanUpFailsTheBind) {
  // Opened before the directory is spoiled, because bind() would otherwise open the store itself
  // and could fail there instead of in the clean-up.
  open_store();
  // An attachment root that is no directory cannot be cleaned.
  std::filesystem::remove_all(dir_.path() / "attachments");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the bind.
  std::ofstream(dir_.path() / "attachments") << "not a directory";
  EXPECT_FALSE(bind());
  // The same start with a directory there binds.
  std::filesystem::remove(dir_.path() / "attachments");
  std::filesystem::create_directory(dir_.path() / "attachments");
  // The failed attempt left the store open and the worker threads running; this call reuses both.
  auto bound = bind();
  ASSERT_TRUE(bound) << bound.error().chain();
  // Handing the agent to the fixture lets TearDown stop its accept loop and coordinator.
  lan_ = std::move(*bound);
}

}  // namespace
}  // namespace orbivel_agent::lan
