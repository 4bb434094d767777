// The owner API over a scripted connection, with a real access table and account link talking
// to the fake control plane.
#include "lan/account_http.hpp"

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/scripted_stream.hpp"

namespace orbivel_agent::lan::account_http {
namespace {

namespace json = support::json;
using account::testing::random_hex;
using account::testing::random_id;

struct Answer {
  int status = 0;
  json::Value body;
};

// Puts requests to handle() one at a time, each over its own in-memory connection, while the
// access table, the account and the fake control plane come from the fixture. Pending access
// requests reach the account through a sync, so a test sets them on the control plane and calls
// account->tick() before it decides on one.
class OwnerApiTest : public account::testing::AccountTest {
 protected:
  std::string owner_token() const { return access->owner_token(); }

  // The defaults describe the owner on this computer, so a test names only what differs. A null
  // account stands for an agent without a link, and leaving out the token sends the owner's.
  Answer send(std::shared_ptr<account::Account> account, std::string method, std::string target,
              std::string body = "", std::optional<std::string> token = std::nullopt,
              bool loopback = true) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    head += "Authorization: Bearer " + token.value_or(owner_token()) + "\r\n";
    if (method == "POST") head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    orbivel_agent::testing::ScriptedStream transport({head + body});
    net::HttpStream stream(transport);
    // A refusal is a written reply as well, so this holds for 401 or 503 too and fails only if
    // handle() itself returned an error.
    auto written = run(handle(stream, access, std::move(account), loopback));
    EXPECT_TRUE(written);
    const std::string& reply = transport.written();
    Answer answer;
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 409" gives 409.
    answer.status = std::stoi(reply.substr(9, 3));
    auto parsed = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_TRUE(parsed) << reply;
    if (parsed) answer.body = std::move(*parsed);
    return answer;
  }

  static std::string state(const Answer& answer) {
    const json::Value* s = answer.body.find("state");
    return s && s->if_string() ? *s->if_string() : "";
  }

  orbivel_fakes::FakeAccessRequest pending_request() {
    // The time is fixed and handed to the control plane along with the request, which expires
    // 600,000 ms later, at 1,700,000,600,000. Neither depends on when the test runs.
    const std::int64_t server_time = 1'700'000'000'000;
    orbivel_fakes::FakeAccessRequest request{random_id(),  random_id(),      random_id(),
                                             random_hex(), "Visiting phone", server_time + 600'000};
    control_plane.set_requests({request}, server_time);
    return request;
  }

  std::string decision(bool approve, const std::string& digest) {
    return json::to_text(json::Object{{"approve", approve}, {"binding_digest", digest}});
  }

  // Needs a request in the account's cache, so call it after pending_request() and a tick(); with
  // an empty list there is no entry 0 to read. The digest is copied out before the value returned
  // by access_requests() can go away.
  std::string cached_digest(account::Account& account) {
    return *account.access_requests()
                .find("requests")
                ->if_array()
                ->at(0)
                .find("binding_digest")
                ->if_string();
  }
};

TEST_F(OwnerApiTest, TheOwnerTokenFromThisComputerOnly) {
  auto account = open();
  EXPECT_EQ(send(account, "GET", "/v1/account").status, 200);
  EXPECT_EQ(state(send(account, "GET", "/v1/account")), "unlinked");
  EXPECT_EQ(send(account, "GET", "/v1/account", "", std::nullopt, false).status, 401);
  EXPECT_EQ(send(account, "GET", "/v1/account", "", access->local_token()).status, 401);
  // The token is checked before the target: an unknown route without it is still 401.
  EXPECT_EQ(send(account, "GET", "/v1/account/nothing", "", random_hex()).status, 401);
  EXPECT_EQ(send(account, "GET", "/v1/account/nothing").body,
            json::Value(json::Object{{"error", "not_found"}}));
  // Without a link every owner request is 503, whatever its target.
  EXPECT_EQ(send(nullptr, "GET", "/v1/account").status, 503);
  EXPECT_EQ(send(nullptr, "GET", "/v1/account/nothing").status, 503);
  // The token also comes before the link. The order is therefore 401 for the token, 503 for a
  // missing link, 404 for the target.
  EXPECT_EQ(send(nullptr, "GET", "/v1/account", "", random_hex()).status, 401);
}

TEST_F(OwnerApiTest, TargetsMatchWholeAndBodiesMustBeEmpty) {
  auto account = open();
  // An empty body may be sent as nothing or as an object without keys, with spaces or not; the
  // other JSON here is refused with 400. A trailing slash, a query or the wrong method makes the
  // target unknown, so those give 404.
  const struct {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/v1/account", "{}", 200},
      {"GET", "/v1/account", " { } ", 200},
      {"GET", "/v1/account", "[]", 400},
      {"GET", "/v1/account", "null", 400},
      {"GET", "/v1/account/", "", 404},
      {"GET", "/v1/account?x=1", "", 404},
      {"POST", "/v1/account", "{}", 404},
      {"GET", "/v1/account/link", "", 404},
      {"GET", "/v1/account/access-requests", "", 200},
      {"POST", "/v1/account/refresh", "", 200},
      {"POST", "/v1/account/refresh", "{\"a\":1}", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(account, c.method, c.target, c.body).status, c.status)
        << c.method << " " << c.target << " " << c.body;
  }
  // An unreadable request is 400.
  orbivel_agent::testing::ScriptedStream transport({"GET /v1/account HTTP/1.0\r\n\r\n"});
  net::HttpStream stream(transport);
  // This request has no Authorization header, yet the answer is 400 and not 401: it has to be
  // readable before its token counts.
  ASSERT_TRUE(run(handle(stream, access, account, true)));
  EXPECT_TRUE(transport.written().starts_with("HTTP/1.1 400 Pairing\r\n"));
}

TEST_F(OwnerApiTest, LinkStartsOneEnrollmentAndKeepsIt) {
  auto account = open();
  const Answer first = send(account, "POST", "/v1/account/link", "{}");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(state(first), "pending");
  const account::Saved saved = account->saved();
  ASSERT_TRUE(saved.worker);
  // The proof carries the enrollment id and the credential carries the computer id, which is why a
  // new enrollment needs a new proof but can keep the credential.
  EXPECT_TRUE(saved.worker->device_proof.starts_with("qze1." + saved.worker->enrollment_id + "."));
  EXPECT_TRUE(saved.worker->credential.starts_with("qzw1." + computer_id() + "."));
  EXPECT_EQ(saved.worker->enrollment_name, account->name());
  // On disk before it is answered.
  EXPECT_NE(account::testing::read_file(path()).find(saved.worker->enrollment_id),
            std::string::npos);

  const Answer again = send(account, "POST", "/v1/account/link", "");
  EXPECT_EQ(state(again), "pending");
  EXPECT_EQ(account->saved().worker->enrollment_id, saved.worker->enrollment_id);
}

TEST_F(OwnerApiTest, ALapsedEnrollmentIsReplacedKeepingTheWorkerCredential) {
  auto account = enrolling();
  account::Saved saved = account->saved();
  // One millisecond past 600,000, which makes the enrollment count as expired.
  saved.worker->started_at = account::now() - 600'001;
  ASSERT_TRUE(run(account->save(saved)));
  EXPECT_EQ(state(send(account, "GET", "/v1/account")), "expired");
  // The control plane never saw the enrollment, so the sync fails and a new one starts.
  const Answer answer = send(account, "POST", "/v1/account/link");
  EXPECT_EQ(state(answer), "pending");
  const account::Worker worker = *account->saved().worker;
  EXPECT_NE(worker.enrollment_id, saved.worker->enrollment_id);
  EXPECT_NE(worker.device_proof, saved.worker->device_proof);
  EXPECT_EQ(worker.credential, saved.worker->credential);
}

TEST_F(OwnerApiTest, LinkOnALinkedOrRemovedComputer) {
  auto account = linked();
  const account::Saved before = account->saved();
  EXPECT_EQ(state(send(account, "POST", "/v1/account/link")), "linked");
  EXPECT_EQ(account->saved(), before);

  account::Saved removed = before;
  removed.worker->terminal_complete = true;
  ASSERT_TRUE(run(account->save(removed)));
  // The worker is still in the record, but with terminal_complete set the request is refused
  // rather than answered as linked.
  EXPECT_EQ(send(account, "POST", "/v1/account/link").status, 503);
}

TEST_F(OwnerApiTest, RotationStartsOnceAndOnlyWhenRegistered) {
  EXPECT_EQ(send(open(), "POST", "/v1/account/credential-rotation").status, 409);
  auto account = linked();
  const Answer started = send(account, "POST", "/v1/account/credential-rotation", "{}");
  ASSERT_EQ(started.status, 200);
  const auto rotation = account->saved().worker->rotation;
  ASSERT_TRUE(rotation);
  EXPECT_EQ(*started.body.find("rotation_id")->if_string(), rotation->id);
  EXPECT_TRUE(rotation->credential.starts_with("qzw1." + computer_id() + "."));
  // The new credential waits in the rotation beside the current one; starting a rotation doesn't
  // switch over yet.
  EXPECT_NE(rotation->credential, account->saved().worker->credential);
  send(account, "POST", "/v1/account/credential-rotation");
  // A repeated request joins the running rotation instead of replacing its id and credential.
  EXPECT_EQ(account->saved().worker->rotation, rotation);
}

TEST_F(OwnerApiTest, ADecisionReachesTheControlPlaneAndAStaleOneConflicts) {
  auto account = linked();
  const auto request = pending_request();
  ASSERT_TRUE(run(account->tick()));
  const std::string digest = cached_digest(*account);
  const std::string target = "/v1/account/access-requests/" + request.request_id + "/decision";

  // A well-formed digest that isn't the cached one is a conflict, 409, while a body with an extra
  // key, a null digest or nothing at all is malformed, 400.
  EXPECT_EQ(send(account, "POST", target, decision(true, random_hex())).status, 409);
  EXPECT_EQ(send(account, "POST", target,
                 "{\"approve\":true,\"binding_digest\":\"" + digest + "\",\"x\":1}")
                .status,
            400);
  EXPECT_EQ(send(account, "POST", target, "{\"approve\":true,\"binding_digest\":null}").status,
            400);
  EXPECT_EQ(send(account, "POST", target, "").status, 400);
  std::string upper = request.request_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is matched by its exact letters: in upper case it is an unknown request and gives 409,
  // not 404.
  EXPECT_EQ(send(account, "POST", "/v1/account/access-requests/" + upper + "/decision",
                 decision(true, digest))
                .status,
            409);
  // The refusals above were all made here, without asking the control plane.
  EXPECT_EQ(
      control_plane.count("/api/v1/agent/access-requests/" + request.request_id + "/decision"), 0u);

  const Answer approved = send(account, "POST", target, decision(true, digest));
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body,
            json::Value(json::Object{{"request_id", request.request_id}, {"state", "approved"}}));
  // The syncs after the decision emptied the cache, so the same decision is now stale.
  EXPECT_EQ(send(account, "POST", target, decision(true, digest)).status, 409);
}

TEST_F(OwnerApiTest, DecisionOutcomesTheControlPlaneDecides) {
  auto account = linked();
  const auto request = pending_request();
  ASSERT_TRUE(run(account->tick()));
  const std::string digest = cached_digest(*account);
  const std::string path = "/api/v1/agent/access-requests/" + request.request_id + "/decision";
  const std::string target = "/v1/account/access-requests/" + request.request_id + "/decision";

  // A refusal of the control plane with 409, 410 or 429 is passed on; others are 503.
  control_plane.script(path, {.status = 429});
  // A failed attempt leaves the request open to a decision: the same digest is sent again below
  // and doesn't turn into a 409.
  EXPECT_EQ(send(account, "POST", target, decision(true, digest)).status, 429);
  control_plane.script(path, {.status = 500});
  EXPECT_EQ(send(account, "POST", target, decision(true, digest)).status, 503);
  // A rejection the control plane reports approved, or an approval left pending, is 503.
  control_plane.set_decision_state("approved");
  EXPECT_EQ(send(account, "POST", target, decision(false, digest)).status, 503);
  // Set again so that the last decision has a pending request to refer to; a stale one would give
  // 409 and hide the case under test. The time is the one pending_request() used, which keeps the
  // expiry ahead of it.
  control_plane.set_requests({request}, 1'700'000'000'000);
  control_plane.set_decision_state("pending");
  EXPECT_EQ(send(account, "POST", target, decision(true, digest)).status, 503);
}

TEST_F(OwnerApiTest, ADecisionGivesUpWhileAnotherOperationHoldsTheLock) {
  settings.decision_lock_wait = std::chrono::milliseconds(50);
  auto account = linked();
  const auto request = pending_request();
  ASSERT_TRUE(run(account->tick()));
  const std::string digest = cached_digest(*account);
  // The lock stays held to the end of the test, so the decision can't get it and has to give up
  // after decision_lock_wait, here 50 ms, with 503.
  auto held = account->operation_lock().try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(send(account, "POST", "/v1/account/access-requests/" + request.request_id + "/decision",
                 decision(true, digest))
                .status,
            503);
}

}  // namespace
}  // namespace orbivel_agent::lan::account_http
