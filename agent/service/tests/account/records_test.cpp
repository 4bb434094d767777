/*
 * Checks the data rules of an account link: which saved records open, what save() refuses, which
 * challenges and relayed requests are accepted, and how failures map to HTTP statuses. Record
 * tests write or save a Saved and then look at what open() or status() makes of it. Request tests
 * load the fake control plane and run one tick() per list. Digests and codes are worked out a
 * second time, by the fake or in the test, so both sides must agree on field order and labels.
 * Refused input must leave the earlier state in place.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "testing/device_names.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;
using testing::AccountTest;
using testing::random_hex;
using testing::random_id;

TEST_F(AccountTest, AMissingRecordOpensUnlinkedAndWritesNothing) {
  auto account = open();
  ASSERT_TRUE(account);
  EXPECT_FALSE(std::filesystem::exists(path()));
  const json::Value status = account->status();
  EXPECT_EQ(status.if_object()->size(), 6u);
  // Comparing the whole text also pins the key order and the absence of spaces. Each raw string
  // piece carries the quotes around the value spliced in next to it.
  EXPECT_EQ(json::to_text(status), R"({"authorization_version":1,"computer_id":")" + computer_id() +
                                       R"(","error":null,"fingerprint":")" + fingerprint +
                                       R"(","name":")" + account->name() +
                                       R"(","state":"unlinked"})");
}

TEST_F(AccountTest, SavedRecordsAreCheckedAgainstThisComputer) {
  // Has to be a valid worker, so that each case below fails through its own change alone. The
  // 100-byte name at the end of the test proves that it is.
  const Worker good = new_worker();
  // Builds a matching record from a copy of good, applies one change and returns the JSON text.
  // The copy keeps a change in one case from reaching the next.
  auto with = [&](auto change) {
    Saved saved{kSavedVersion, computer_id(), fingerprint, control_plane.base_url(), good};
    change(saved, *saved.worker);
    return json::write_text(saved);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Messages go from broad to narrow: a record of another computer or control plane, a worker
  // whose fields contradict each other, then single fields with their own text. The last case,
  // 16,385 spaces, is not valid JSON either, so its message shows that size is checked before
  // parsing.
  const Case cases[] = {
      {"another computer", with([](Saved& s, Worker&) { s.computer_id = random_id(); }),
       "Saved Agent enrollment does not match this computer or environment"},
      {"another control plane", with([](Saved& s, Worker&) { s.url += "/"; }),
       "Saved Agent enrollment does not match this computer or environment"},
      {"account without epoch", with([](Saved&, Worker& w) { w.account_id = random_id(); }),
       "Saved Agent enrollment is invalid"},
      {"applied revision 1", with([](Saved&, Worker& w) { w.applied_revision = 1; }),
       "Saved Agent enrollment is invalid"},
      {"complete without attempt", with([](Saved&, Worker& w) { w.terminal_complete = true; }),
       "Saved Agent enrollment is invalid"},
      {"started at 0", with([](Saved&, Worker& w) { w.started_at = 0; }),
       "Saved Agent enrollment is invalid"},
      {"upper-case credential secret", with([](Saved&, Worker& w) {
         // Starts just past the last dot, so the prefix and the computer id stay right and only
         // the secret changes case.
         for (std::size_t i = w.credential.rfind('.') + 1; i < w.credential.size(); ++i) {
           w.credential[i] = static_cast<char>(std::toupper(w.credential[i]));
         }
       }),
       "Saved Agent enrollment is invalid"},
      {"credential naming the enrollment",
       with([](Saved&, Worker& w) { w.credential = "qzw1." + w.enrollment_id + "." + secret(); }),
       "Saved Agent enrollment is invalid"},
      {"name of 101 bytes",
       with([](Saved&, Worker& w) { w.enrollment_name = std::string(101, 'n'); }),
       "Invalid saved enrollment name"},
      {"name with a tab", with([](Saved&, Worker& w) { w.enrollment_name = "my\tpc"; }),
       "Invalid saved enrollment name"},
      {"rotation to the same credential", with([](Saved&, Worker& w) {
         // The new credential equals the current one, so the rotation would change nothing.
         w.rotation = Rotation{random_id(), w.credential};
       }),
       "Invalid saved worker rotation"},
      {"bad challenge", with([](Saved&, Worker& w) {
         // The other challenge keys are missing as well, yet the error names the code.
         w.challenge = json::Object{{"user_code", "abcd-efgh"}};
       }),
       "Invalid enrollment code"},
      {"unknown worker key",
       [&] {
         // Replacing zero characters inserts the extra key in front of "started_at". The text
         // stays well-formed JSON, so only the unknown key can be at fault.
         std::string t = with([](Saved&, Worker&) {});
         return t.replace(t.find("\"started_at\""), 0, "\"extra\":1,");
       }(),
       "Could not read saved Agent settings"},
      {"too large", std::string(16'385, ' '), "Agent settings record is too large"},
  };
  for (const Case& c : cases) {
    orbivel_agent::testing::write_file(path(), c.text);
    // Calls Account::open directly, because the fixture's open() records a test failure when
    // opening does not succeed.
    auto opened = Account::open(path(), computer_id(), fingerprint,
                                *data_directory::parse_socket_address("127.0.0.1:43100"),
                                control_plane.base_url(), access, settings);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.message) << c.name;
  }
  // The other side of the 101-byte case: 100 bytes is the longest name accepted.
  orbivel_agent::testing::write_file(
      path(), with([](Saved&, Worker& w) { w.enrollment_name = std::string(100, 'n'); }));
  EXPECT_TRUE(open());
}

TEST_F(AccountTest, TheSavedChallengeKeepsOnlyWhatTheAgentReads) {
  // Whatever else an enrollment reply carries, the saved record stays readable at the next
  // start: unknown keys are not kept, and a record over the reader's bound is never written.
  auto account = enrolling();
  ASSERT_TRUE(run(account->tick()));
  const Saved saved = account->saved();
  ASSERT_TRUE(saved.worker->challenge);
  // The seven keys are those the challenge in ChallengeCheck is built from, from enrollment_id to
  // interval.
  EXPECT_EQ(saved.worker->challenge->if_object()->size(), 7u);

  Saved huge = saved;
  huge.worker->enrollment_name = "n";
  // 20,000 bytes of padding alone put the record over the size that open() accepts, whatever the
  // other fields take.
  huge.worker->challenge = json::Object{{"padding", std::string(20'000, 'p')}};
  auto refused = run(account->save(huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Agent settings record is too large");
  // A refused save changes neither side: memory still equals the earlier record, and the file
  // still opens.
  EXPECT_EQ(account->saved(), saved);
  EXPECT_TRUE(open());
}

TEST_F(AccountTest, AnEnrollmentWithoutChallengeExpiresAfterTenMinutes) {
  auto account = open();
  Saved saved = account->saved();
  saved.worker = new_worker();
  // 600,000 ms is exactly ten minutes, and the limit itself already counts as expired. No pass
  // runs here, so the state comes from the saved record and the clock alone.
  saved.worker->started_at = now() - 600'000;
  ASSERT_TRUE(run(account->save(saved)));
  EXPECT_EQ(*account->status().find("state")->if_string(), "expired");
  // Ten seconds short of the limit, which leaves a slow test run time to read the state before it
  // turns.
  saved.worker->started_at = now() - 590'000;
  ASSERT_TRUE(run(account->save(saved)));
  EXPECT_EQ(*account->status().find("state")->if_string(), "pending");
}

TEST(OwnerErrorStatus, MapsFailuresToHttpStatuses) {
  EXPECT_EQ(owner_error_status(Failure::owner_conflict()), 409);
  EXPECT_EQ(owner_error_status(Failure::remote_status(409)), 409);
  EXPECT_EQ(owner_error_status(Failure::remote_status(410)), 410);
  EXPECT_EQ(owner_error_status(Failure::remote_status(429)), 429);
  // Only 409, 410 and 429 are shown here to reach the owner unchanged; a 404 from the control
  // plane becomes 503.
  EXPECT_EQ(owner_error_status(Failure::remote_status(404)), 503);
  EXPECT_EQ(owner_error_status(Failure(Error("Account service unavailable"))), 503);
  // The 503 above is what the owner is told. The failure itself holds no remote status, so asking
  // it for 503 must say no.
  EXPECT_FALSE(is_status(Failure(Error("Account service unavailable")), 503));
  EXPECT_EQ(Failure::remote_status(404).message(), "Account service rejected request (404)");
}

TEST(ChallengeCheck, UserCodesAndAddresses) {
  // The address ends in two slashes while the expected link has none doubled, so the trailing
  // slashes must be dropped before a path is added.
  Saved saved{kSavedVersion, random_id(), random_hex(), "https://cp.example/control-plane//"};
  Worker worker;
  worker.enrollment_id = random_id();
  worker.credential = "c";
  worker.device_proof = "d";
  const std::string link = "https://cp.example/control-plane/api/v1/computers/link";
  // Builds a challenge that is right in every field unless the caller passes another code or
  // interval. The digest is taken from the same saved record and worker that the check receives.
  auto challenge = [&](std::string code, json::Value interval = 5) {
    return json::Value(json::Object{{"enrollment_id", worker.enrollment_id},
                                    {"binding_digest", digest(request(saved, worker))},
                                    {"user_code", code},
                                    {"verification_uri", link},
                                    {"verification_uri_complete", link + "?code=" + code},
                                    {"expires_at", now() + 60'000},
                                    {"interval", std::move(interval)}});
  };
  EXPECT_TRUE(validate_challenge(saved, worker, challenge("ABCD-2345"), true));
  // In order: lower case, the letter I, the digit 0, no hyphen, and one character too many.
  for (const char* bad : {"abcd-2345", "ABCI-2345", "ABCD-2340", "ABCD2345", "ABCD-23456"}) {
    auto r = validate_challenge(saved, worker, challenge(bad), true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid enrollment code") << bad;
  }
  // Only the type differs from the accepted challenge: 5.0 is a floating-point value, and the
  // interval must be an integer.
  auto late = validate_challenge(saved, worker, challenge("ABCD-2345", 5.0), true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Invalid enrollment challenge");
  // The digest ignores the record's authorization_version.
  json::Value record = request(saved, worker);
  const std::string d = digest(record);
  record["authorization_version"] = 2;
  EXPECT_EQ(digest(record), d);
}

class RequestsTest : public AccountTest {
 protected:
  // Each call draws new ids and a new hash, so several requests in one list do not collide. Tests
  // choose only the expiry, on the same clock as the server time they send.
  orbivel_fakes::FakeAccessRequest fake_request(std::int64_t expires_at) {
    return {random_id(), random_id(), random_id(), random_hex(), "Visiting phone", expires_at};
  }
};

TEST_F(RequestsTest, RelayedRequestsAreOfferedWithTheCodeTheDeviceShows) {
  auto account = linked();
  // A fixed moment that has long passed on the local clock. The request is still accepted, so its
  // remaining time is measured against the server time sent with the list.
  const std::int64_t server_time = 1'700'000'000'000;
  auto request = fake_request(server_time + 600'000);
  control_plane.set_requests({request}, server_time);
  auto pass = run(account->tick());
  ASSERT_TRUE(pass) << pass.error().chain();
  const json::Value list = account->access_requests();
  EXPECT_EQ(*list.find("sync_sequence")->if_u64(), 1u);
  // A reference into list, which therefore has to stay alive for as long as requests is used.
  const json::Array& requests = *list.find("requests")->if_array();
  ASSERT_EQ(requests.size(), 1u);
  // The fake computed digest and code on its own; the agent accepted them as its own.
  const std::vector<std::string> fields = {"1",
                                           control_plane.base_url(),
                                           *account->saved().worker->account_id,
                                           computer_id(),
                                           *account->saved().worker->registration_epoch,
                                           request.request_id,
                                           request.installation_id,
                                           request.grant_id,
                                           request.credential_hash,
                                           request.device_name,
                                           fingerprint,
                                           std::to_string(request.expires_at)};
  // The hash covers the twelve fields in exactly this order under its label, so moving a field on
  // one side alone breaks the match.
  EXPECT_EQ(*requests[0].find("binding_digest")->if_string(),
            orbivel_fakes::labelled_sha256("orbivel.access-request.v1", fields));
  EXPECT_EQ(requests[0].find("confirmation_code")->if_string()->size(), 6u);

  std::vector<orbivel_fakes::FakeAccessRequest> nine;
  // Every request has a minute left, so the number of them is the only thing wrong.
  for (int i = 0; i < 9; ++i) nine.push_back(fake_request(server_time + 60'000));
  control_plane.set_requests(nine, server_time);
  auto refused = run(account->tick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many pending requests");
  // The nine are refused together, and the one request from the earlier pass is still on offer.
  EXPECT_EQ(account->access_requests().find("requests")->if_array()->size(), 1u);

  // A request without time left is refused whole.
  control_plane.set_requests({fake_request(server_time)}, server_time);
  auto expired = run(account->tick());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "Invalid access request bindings");
}

// The LAN pairing claim runs the same table (port test).
TEST_F(RequestsTest, ARelayedDeviceNameFollowsTheOneDeviceNameRule) {
  auto account = linked();
  const std::int64_t server_time = 1'700'000'000'000;
  // The same account serves every name, so a refused pass must not keep the next one from
  // succeeding.
  for (const auto& c : orbivel_agent::testing::device_name_cases()) {
    auto request = fake_request(server_time + 600'000);
    request.device_name = c.name;
    control_plane.set_requests({request}, server_time);
    auto pass = run(account->tick());
    if (c.accepted) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful pass.
      EXPECT_TRUE(pass) << c.label << ": " << pass.error().chain();
    } else {
      ASSERT_FALSE(pass) << c.label;
      EXPECT_EQ(pass.error().message(), "Invalid access request bindings") << c.label;
    }
  }
}

TEST(ConfirmationCode, IsSixDigitsWithLeadingZeros) {
  Bindings b;
  b.version = 1;
  // Look for bindings whose code number is below 100000; one in ten has one.
  for (int i = 0; i < 200; ++i) {
    // The id is the only field that varies; each new value gives a new hash and so a new code.
    b.request_id = std::to_string(i);
    const auto d = b.tagged("orbivel.access-code.v1");
    // Reads the first four digest bytes with the highest first. The bytes are widened before
    // shifting, because a byte promoted to int could overflow when shifted by 24.
    const std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | d[3];
    const std::string code = b.confirmation_code();
    ASSERT_EQ(code.size(), 6u);
    // With n = 4,000,012,345 the remainder is 12,345 and the code must read 012345. std::stoul
    // ignores leading zeros, so this line checks the value and the length check above catches
    // missing padding.
    EXPECT_EQ(std::stoul(code), n % 1'000'000U);
  }
}

}  // namespace
}  // namespace orbivel_agent::account
