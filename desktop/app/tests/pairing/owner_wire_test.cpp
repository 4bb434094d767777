// The owner API as the desktop speaks it, against a scripted TLS peer on loopback: the exact
// request bytes, the limits and sentences of each caller (linking, owner view, pairing), the
// loopback rule, and the pure pieces of pairing (ids, names, the invitation link).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "account/linking.hpp"
#include "account/owner_request.hpp"
#include "pairing/owner_view.hpp"
#include "pairing/pairing.hpp"
#include "run.hpp"
#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"
#include "test_servers.hpp"

namespace orbivel_desktop::pairing {
namespace {

namespace json = support::json;
using transport::testing::Certificate;
using transport::testing::make_certificate;
using transport::testing::run;
using transport::testing::ServerConnection;
using transport::testing::TestServer;

// Checks how three callers (linking, owner view and pairing) speak to the local agent over TLS, by
// comparing whole requests and the sentence each gives for a reply. A scripted peer records what
// it receives and sends back queued answers, so a test queues a reply before it runs the call. The
// same conditions are put to the callers in turn because each has its own body limit and wording.
// The last test needs no peer: it checks pairing ids, device names and the invitation link as
// plain values.
const std::string kOwnerToken(64, 'a');

// A peer that records each request and answers with the next scripted reply.
class OwnerPeer {
 public:
  OwnerPeer()
      : certificate_(make_certificate()),
        server_(certificate_, [this](ServerConnection& c) { serve(c); }) {}

  // Takes the reply's bytes as they are, for heads that announce a body which is never sent.
  void reply(std::string raw) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(raw));
  }
  // The length is computed from the body, so a reply made here is always complete.
  void reply(int status, std::string body) {
    reply("HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Carries the peer's own certificate and fingerprint, so the TLS check passes and a failure must
  // come from the request or the reply.
  supervisor::AgentConnection connection() const {
    supervisor::AgentConnection c;
    c.address = server_.address();
    c.cert_pem = certificate_.cert_pem;
    c.fingerprint = certificate_.fingerprint;
    c.owner = supervisor::OwnerCredential{kOwnerToken};
    c.lan_addresses = {"192.168.1.20:43100"};
    c.persistent_identity = true;
    return c;
  }
  std::size_t accepted() const { return server_.accepted(); }

 private:
  void serve(ServerConnection& connection) {
    auto head = connection.read_until("\r\n\r\n");
    if (!head) return;
    std::size_t length = 0;
    if (auto at = head->find("Content-Length: "); at != std::string::npos) {
      // Sixteen is the length of "Content-Length: ", so the number starts right after it. Without
      // the header the length stays 0 and no body is read.
      length = std::stoul(head->substr(at + 16));
    }
    auto body = connection.read_exact(length);
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the queue is looked at, so a request is kept even when there is no answer
      // for it.
      requests_.push_back(*head + body.value_or(""));
      // Nothing is written when the queue is empty; the caller sees a connection without a reply.
      if (replies_.empty()) return;
      answer = replies_.front();
      replies_.erase(replies_.begin());
    }
    // Written after the lock is released, so a slow write does not block a test that is adding
    // replies or reading requests.
    connection.write(answer);
  }

  Certificate certificate_;
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
  // Declared last on purpose of order: its callback uses the mutex and both lists, which are built
  // before it and destroyed after it.
  TestServer server_;
};

TEST(OwnerWire, TheRequestBytesAreExactForEveryCaller) {
  OwnerPeer peer;
  const auto c = peer.connection();
  const std::string authority = c.address;
  peer.reply(200, R"({"state":"unlinked"})");
  auto linked = run(account::owner(c, "GET", "/v1/account"));
  ASSERT_TRUE(linked) << linked.error().chain();
  peer.reply(200, "{}");
  // The members are given with binding_digest first; the expected bytes below have approve first,
  // since the object is written in key order.
  auto decided =
      run(computers::access::owner(c, "POST", "/v1/account/access-requests/r/decision",
                                   json::Object{{"binding_digest", "d"}, {"approve", true}}));
  ASSERT_TRUE(decided) << decided.error().chain();
  peer.reply(200, R"({"status":"waiting"})");
  auto status = run(request(c, "GET", "/v2/pairing/invitations/abc", json::Object{}));
  ASSERT_TRUE(status) << status.error().chain();

  // The whole head with its header order. Even a GET carries the body "{}", hence the length 2 in
  // two of the expected requests.
  const auto head = [&](std::string line, std::size_t length) {
    return line + " HTTP/1.1\r\nHost: " + authority + "\r\nAuthorization: Bearer " + kOwnerToken +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };
  const std::string decision = R"({"approve":true,"binding_digest":"d"})";
  EXPECT_EQ(peer.requests(),
            (std::vector<std::string>{
                head("GET /v1/account", 2) + "{}",
                head("POST /v1/account/access-requests/r/decision", decision.size()) + decision,
                head("GET /v2/pairing/invitations/abc", 2) + "{}"}));
}

TEST(OwnerWire, RepliesMapToEachCallersSentences) {
  OwnerPeer peer;
  const auto c = peer.connection();
  // The owner view reads at most 32,768 bytes of body: one more is refused from the head.
  peer.reply("HTTP/1.1 200 OK\r\nContent-Length: 32769\r\n\r\n");
  auto oversized = run(computers::access::owner(c, "GET", "/v1/access/devices", json::Object{}));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, "Agent returned an oversized HTTP response body");
  // 32,766 spaces and two braces make exactly 32,768 bytes, the largest body accepted, and leading
  // spaces are still valid JSON.
  peer.reply(200, std::string(32'768 - 2, ' ') + "{}");
  EXPECT_TRUE(run(computers::access::owner(c, "GET", "/v1/access/devices", json::Object{})));
  // Success without a body is refused: this caller needs JSON even from a 200.
  peer.reply(200, "");
  EXPECT_EQ(run(computers::access::owner(c, "GET", "/v1/account", json::Object{})).error().message,
            "Invalid owner response.");
  peer.reply(409, "{}");
  EXPECT_EQ(run(computers::access::owner(c, "GET", "/v1/account", json::Object{})).error().message,
            "The request changed, expired or could not be applied. Refresh requests before "
            "trying again.");
  // Linking: a 404 means an agent without the route; the limit is 16 KiB.
  peer.reply(404, "{}");
  EXPECT_EQ(run(account::owner(c, "GET", "/v1/account")).error().message,
            "Could not set up this computer's account connection. Update the Agent and try "
            "again.");
  // One byte over 16 × 1,024 = 16,384, announced in the head alone.
  peer.reply("HTTP/1.1 200 OK\r\nContent-Length: 16385\r\n\r\n");
  EXPECT_EQ(run(account::owner(c, "GET", "/v1/account")).error().message,
            "Agent returned an oversized HTTP response body");
  peer.reply(200, "not json");
  EXPECT_EQ(run(account::owner(c, "GET", "/v1/account")).error().message,
            "Invalid Agent account response.");

  // The agent's refusals keep the agent's own codes for them.
  struct Refusal {
    int status;
    std::string sentence;
    std::string code;
  };
  // The bodies sent are all "{}", so sentence and code are chosen from the status alone. The 500
  // row shows what a status without its own sentence gets.
  const std::vector<Refusal> pairing = {
      {404, "Update the local Agent to use QR pairing.", "pairing.unsupported"},
      {409, "The pairing request changed. Create a new invitation.", "pairing_conflict"},
      {410, "This invitation expired or was cancelled. Create a new one.", "pairing_unavailable"},
      {429,
       "Too many pairing invitations are open. Close another invitation or wait three minutes.",
       "pairing_limit"},
      {500, "Could not complete pairing with the local Agent.", "pairing.failed"},
  };
  for (const auto& [status, sentence, code] : pairing) {
    // One reply is queued and one taken in each round, which keeps the peer in step with the
    // table.
    peer.reply(status, "{}");
    auto answer = run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{}));
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error().message, sentence) << status;
    EXPECT_EQ(answer.error().code, code) << status;
  }
  peer.reply(200, "{");
  EXPECT_EQ(run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{})).error().message,
            "Invalid pairing response.");
  // The pairing limit is the tightest of the three: 4,097 bytes are already too many.
  peer.reply("HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n");
  EXPECT_EQ(run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{})).error().message,
            "Agent returned an oversized HTTP response body");
}

TEST(OwnerWire, AnOwnerTokenGoesOnlyToALoopbackAddress) {
  OwnerPeer peer;
  auto c = peer.connection();
  // One address and the sentence each of the three callers gives for it.
  struct Case {
    std::string address;
    std::string linking, owner_view, pairing;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:43100", "Account setup requires the local Agent owner connection.",
       "Approval requires this computer's local Agent.", std::string(kNoOwnerControl)},
      {"[2001:db8::1]:43100", "Account setup requires the local Agent owner connection.",
       "Approval requires this computer's local Agent.", std::string(kNoOwnerControl)},
      {"localhost:43100", "Invalid local Agent address.", "Invalid local owner address.",
       std::string(kNoOwnerControl)},
      {"127.0.0.1", "Invalid local Agent address.", "Invalid local owner address.",
       std::string(kNoOwnerControl)},
  };
  for (const Case& k : cases) {
    c.address = k.address;
    EXPECT_EQ(run(account::owner(c, "GET", "/v1/account")).error().message, k.linking) << k.address;
    EXPECT_EQ(
        run(computers::access::owner(c, "GET", "/v1/account", json::Object{})).error().message,
        k.owner_view)
        << k.address;
    EXPECT_EQ(run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{})).error().message,
              k.pairing)
        << k.address;
  }
  // No connection reached the peer, so the token was not sent. This must be read before a call
  // that does connect.
  EXPECT_EQ(peer.accepted(), 0u);
  for (std::string_view ok : {"127.0.0.1:1", "127.8.9.10:43100", "[::1]:43100"}) {
    EXPECT_EQ(account::owner_api::loopback_address(ok), std::optional<bool>(true)) << ok;
  }
  // A proper loopback address again, so the refusals below can come only from the missing
  // credential.
  c = peer.connection();
  c.owner.reset();
  EXPECT_EQ(run(account::owner(c, "GET", "/v1/account")).error().message,
            "Update the local Agent to link this computer.");
  EXPECT_EQ(run(computers::access::owner(c, "GET", "/v1/account", json::Object{})).error().message,
            "Update the local Agent to approve devices.");
  EXPECT_EQ(run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{})).error().message,
            kNoOwnerControl);
}

TEST(OwnerWire, APeerThatNeverAnswersRunsOutTheLimit) {
  const Certificate certificate = make_certificate();
  // Accepts the connection and then never writes, so only the caller's own time limit can end the
  // wait; 200 milliseconds keep the test short.
  TestServer silent(certificate, [](ServerConnection& c) { c.hang(); });
  supervisor::AgentConnection c;
  c.address = silent.address();
  c.cert_pem = certificate.cert_pem;
  c.owner = supervisor::OwnerCredential{kOwnerToken};
  EXPECT_EQ(
      run(account::owner(c, "GET", "/v1/account", std::chrono::milliseconds(200))).error().message,
      "Local Agent account request timed out.");
  EXPECT_EQ(run(request(c, "GET", "/v2/pairing/invitations/x", json::Object{},
                        std::chrono::milliseconds(200)))
                .error()
                .message,
            "Pairing request timed out.");
}

TEST(Pairing, IdsNamesAndTheInvitationLink) {
  // An id is exactly 32 lowercase hex digits: capitals fail, and so do 31 digits.
  EXPECT_TRUE(valid_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(valid_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(valid_id("0123456789abcdef0123456789abcde"));

  using Env = std::map<std::string, std::string>;
  // Looks names up in a map instead of the process environment, so the result does not depend on
  // the machine running the test.
  const auto name = [](Env env) {
    return device_name([env](std::string_view key) -> std::optional<std::string> {
      auto found = env.find(std::string(key));
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
  };
  // The tab is dropped, not replaced by a space.
  EXPECT_EQ(name({{"HOSTNAME", "studio\tbox"}}), "studiobox");
  EXPECT_EQ(name({{"COMPUTERNAME", "Work PC"}, {"HOSTNAME", "h"}}), "Work PC");
  // Nothing usable in COMPUTERNAME: HOSTNAME stands in, then the default.
  EXPECT_EQ(name({{"COMPUTERNAME", "\x01\x02"}, {"HOSTNAME", "h"}}), "h");
  EXPECT_EQ(name({{"COMPUTERNAME", ""}}), "My computer");
  // A byte that is not valid UTF-8 and a delete character leave nothing usable in either variable.
  EXPECT_EQ(name({{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "\x7f"}}), "My computer");
  EXPECT_EQ(name({{"HOSTNAME", std::string(70, 'x')}}), std::string(60, 'x'));
  // Sixty-one letters and a two-byte character are 63 bytes; the cut at 60 falls among the
  // letters.
  EXPECT_EQ(name({{"HOSTNAME", std::string(61, 'x') + "\xc3\xa9"}}).size(), 60u);

  supervisor::AgentConnection c;
  c.fingerprint = std::string(64, 'f');
  // Twenty addresses go in, and the expected text below holds only 0 to 15: the link carries the
  // first sixteen.
  for (int i = 0; i < 20; ++i) c.lan_addresses.push_back("10.0.0." + std::to_string(i) + ":1");
  // The secret's bytes are chosen so that standard base64 would need "+" and "/".
  const std::string link =
      invitation_text(c, "Mac?>", "0123456789abcdef0123456789abcdef", std::string(64, 'A'), 99);
  ASSERT_TRUE(link.starts_with(kLinkPrefix));
  const std::string encoded = link.substr(kLinkPrefix.size());
  EXPECT_EQ(encoded.find('='), std::string::npos);
  EXPECT_EQ(encoded.find('+'), std::string::npos);
  EXPECT_EQ(encoded.find('/'), std::string::npos);
  // The link is decoded and its bytes are compared whole, so member order and number format are
  // fixed as well as the values.
  auto decoded = support::encoding::base64url_decode(encoded);
  ASSERT_TRUE(decoded);
  const std::string standard = support::encoding::base64_encode(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  // Proves that the sample is a useful one: if standard base64 had no "+" or "/" for these bytes,
  // the three checks above would pass with either alphabet.
  EXPECT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string addresses;
  for (int i = 0; i < 16; ++i) {
    // The comma goes before each address but the first, which gives the list without spaces as the
    // JSON writer prints it.
    addresses += (i ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + ":1\"";
  }
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()),
            "{\"addresses\":[" + addresses +
                "],\"environment\":\"production\",\"expires_at\":99,\"fingerprint\":\"" +
                std::string(64, 'f') +
                "\",\"invitation_id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"Mac?>\","
                "\"secret\":\"" +
                std::string(64, 'A') + "\",\"version\":2}");
}

}  // namespace
}  // namespace orbivel_desktop::pairing
