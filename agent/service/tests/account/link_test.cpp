/*
 * Runs account links against the fake control plane and checks what each pass leaves behind. A
 * test takes a link from enrolling(), linked() or open(), sets up the fake's answers, then calls
 * tick() for one pass or Account::run for the whole worker loop. Results are read from four
 * places: the status, the saved record, the shared access table and the requests the fake logged.
 * Answers must be in place before the pass that uses them, and settings.pacer before the account
 * is opened. Loops that would not end by themselves stop when the pacer stops the io_context.
 */
#include <memory>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;
using namespace std::chrono_literals;
using testing::AccountTest;
using testing::DeviceKit;
using testing::random_id;

// Both dereferences assume the status has a "state" key that holds a string. The text is returned
// by value, so nothing points into the status after the call.
std::string state_of(const Account& account) {
  return *account.status().find("state")->if_string();
}

TEST_F(AccountTest, EnrollmentLinksSyncsAndAdmitsAHostedDevice) {
  auto account = enrolling();
  // First pass: the enrollment is posted and its challenge checked, then polled.
  auto first = run(account->tick());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(state_of(*account), "pending");
  const json::Value status = account->status();
  // The fake computed the enrollment digest on its own from the record the agent posted.
  EXPECT_EQ(*status.find("binding_digest")->if_string(), control_plane.last_binding_digest());
  // Nine characters are two groups of four and a hyphen, as in ABCD-2345.
  EXPECT_EQ(status.find("user_code")->if_string()->size(), 9u);
  // A fresh enrollment does not sync until it is approved; a reopened one does, as
  // AWaitingEnrollmentSyncsFirstAfterARestart shows.
  EXPECT_EQ(control_plane.count("/api/v1/agent/sync"), 0u);
  // The enrollment post is the first request of the test, so front() finds it. It goes out with no
  // bearer, since the worker credential is not yet registered.
  const auto enrollment = control_plane.requests().front();
  EXPECT_EQ(enrollment.authorization, "");
  EXPECT_EQ(enrollment.user_agent, "");

  // The user approves; the next poll links and the same pass syncs the account's grants.
  DeviceKit phone;
  control_plane.approve(random_id(), random_id());
  // The grant lists the hash of the phone's v2 credential, and the Hello further down presents
  // that credential itself. The leading 1 is the revision the access table must report as applied
  // after the sync.
  control_plane.set_grants(
      1, {{phone.grant_id, phone.installation_id, "Phone", phone.v2_hash(), false, 1}});
  auto second = run(account->tick());
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(state_of(*account), "linked");
  EXPECT_EQ(control_plane.count("/api/v1/agent/sync"), 1u);
  EXPECT_EQ(account->saved().worker->account_id, control_plane.account_id());
  // Linking drops the challenge from the record, so a later start finds a registered worker and no
  // open enrollment.
  EXPECT_FALSE(account->saved().worker->challenge);
  EXPECT_EQ(access->hosted_revision(control_plane.registration_epoch())->applied_revision, 1u);
  EXPECT_EQ(account->sync_sequence(), 1u);

  // The hosted grant admits the device's Hello.
  namespace hub = agent_protocol_core::multi::hub;
  namespace rpc = agent_protocol_contracts::rpc;
  // The hub gets the same access table the account syncs into, so a grant applied by the pass
  // counts here without any copying between the two.
  hub::SessionHub session_hub(std::make_shared<hub::testing::MemoryEventStore>(),
                              agent_protocol_core::protocol::capabilities::default_agent(), access);
  rpc::Envelope hello;
  hello.protocol_major = 3;
  hello.protocol_minor = 1;
  hello.body = rpc::Hello{3, 1, phone.v2_credential, "phone", phone.device_id()};
  const auto replies = session_hub.handle(phone.device_id(), hello);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rpc::Welcome>(*replies[0].body));

  // What the sync sent: keys in order, the worker credential as bearer.
  const auto sync = control_plane.requests().back();
  EXPECT_EQ(sync.authorization, "Bearer " + account->saved().worker->credential);
  auto body = json::parse(sync.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::to_text(*body), sync.body);
  // The body was written before the reply's grants were applied. It therefore reports revision 0,
  // although the table stands at 1 by now.
  EXPECT_EQ(*body->find("applied_revision")->if_u64(), 0u);
  EXPECT_EQ(*body->find("name")->if_string(), account->name());
}

TEST_F(AccountTest, ARestartedLinkResumesSyncingWithoutEnrolling) {
  {
    // The inner scope drops the first link before the file is opened again, so the second one
    // knows only what was saved.
    auto account = enrolling();
    ASSERT_TRUE(run(account->tick()));
    control_plane.approve(random_id(), random_id());
    ASSERT_TRUE(run(account->tick()));
  }
  const std::size_t enrollments = control_plane.count("/api/v1/computers/enrollments");
  auto restarted = open();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(state_of(*restarted), "linked");
  ASSERT_TRUE(run(restarted->tick()));
  EXPECT_EQ(control_plane.count("/api/v1/computers/enrollments"), enrollments);
  // One sync came from the pass that linked and one from the restarted link.
  EXPECT_EQ(control_plane.count("/api/v1/agent/sync"), 2u);
}

TEST_F(AccountTest, AWaitingEnrollmentSyncsFirstAfterARestart) {
  {
    auto account = enrolling();
    ASSERT_TRUE(run(account->tick()));
  }
  control_plane.approve(random_id(), random_id());
  auto restarted = open();
  // The sync finds the approved registration before any poll.
  ASSERT_TRUE(run(restarted->tick()));
  EXPECT_EQ(state_of(*restarted), "linked");
  // Requests 0 and 1 are the enrollment post and the poll of the first pass, so index 2 is the
  // first request after the restart.
  EXPECT_EQ(control_plane.requests().at(2).path, "/api/v1/agent/sync");
  EXPECT_EQ(control_plane.count("/api/v1/computers/enrollments"), 1u);
}

struct BadReply {
  const char* name;
  orbivel_fakes::Reply reply;
  std::string message;
};

// One account goes through all the cases. That works because each round checks that the file and
// the access table still equal their state before the loop, so no case can disturb the next.
TEST_F(AccountTest, BadRepliesFailWithTheirMessageAndChangeNothing) {
  auto account = linked();
  const std::string saved_before = testing::read_file(path());
  const json::Value table_before = access->summary();
  // One byte over the 131,072 that ARepliedBodyOfExactlyTheBoundIsRead accepts. The "counted" case
  // sends it without announcing a length, so the limit must also hold while the body is being
  // read.
  const std::string too_large(131'073, ' ');
  // "[]" is well-formed JSON, so it gets past the parser and fails in the record reader, whose own
  // message comes through. The 1500 ms delay exceeds the fixture's total limit of 1000 ms.
  const BadReply cases[] = {
      {"announced too large", {200, "{}", false, 131'073}, "Account response too large"},
      {"counted too large", {200, "{}" + too_large, true}, "Account response too large"},
      {"empty 204", {204, ""}, "Invalid account response"},
      {"malformed", {200, "{\"computer_id\":"}, "Invalid account response"},
      {"not a snapshot",
       {200, "[]"},
       "invalid length 0, expected struct Snapshot with 10 elements"},
      {"refused", {500, "{}"}, "Account service rejected request (500)"},
      {"redirect", {302, "{}"}, "Account service rejected request (302)"},
      {"too slow", {200, "{}", false, std::nullopt, 1500ms}, "Account service unavailable"},
  };
  for (const BadReply& c : cases) {
    control_plane.script("/api/v1/agent/sync", c.reply);
    auto pass = run(account->tick());
    ASSERT_FALSE(pass) << c.name;
    EXPECT_EQ(pass.error().message(), c.message) << c.name;
    EXPECT_EQ(testing::read_file(path()), saved_before) << c.name;
    EXPECT_EQ(access->summary(), table_before) << c.name;
  }
  EXPECT_TRUE(is_status(Failure::remote_status(409), 409));
  // Only a successful sync advances the sequence; eight failed passes leave it at 0.
  EXPECT_EQ(account->sync_sequence(), 0u);
}

TEST_F(AccountTest, ARepliedBodyOfExactlyTheBoundIsRead) {
  auto account = linked();
  Saved saved = account->saved();
  // Fetches a real snapshot first, so that the padded body below is one the account accepts for
  // its content and only its size is under test.
  auto value = run(account->remote(saved, "/api/v1/agent/sync",
                                   std::string_view(saved.worker->credential), json::Object{}));
  ASSERT_TRUE(value);
  std::string body = json::to_text(*value);
  // Spaces after a JSON value are legal, so padding changes the length and not the meaning. A
  // snapshot already over the bound would make the subtraction wrap.
  body.append(131'072 - body.size(), ' ');
  control_plane.script("/api/v1/agent/sync", {201, body, true});
  auto exact = run(account->tick());
  EXPECT_TRUE(exact) << exact.error().chain();
}

TEST_F(AccountTest, FailedPassesBackOffTo60Seconds) {
  auto account = linked();
  for (int i = 0; i < 5; ++i) control_plane.script("/api/v1/agent/sync", {503, "{}"});
  // Five scripted failures and one normal reply make six passes. The sixth pause stops the
  // context, which is what lets run return.
  pacer->limit = 6;
  run(Account::run(account));
  ASSERT_EQ(pacer->pauses.size(), 6u);
  // The pause doubles from 10 s and is capped, so the fourth is 60 s and not 80 s; the success
  // then brings 30 s. The first one is recorded as 3 s fixed plus 7.0 to 7.5 s more.
  const Duration bases[] = {10s, 20s, 40s, 60s, 60s, 30s};
  for (std::size_t i = 0; i < 6; ++i) {
    // Only the pauses after failures keep a part that a wake-up cannot shorten.
    const Duration fixed = i < 5 ? 3s : 0s;
    EXPECT_EQ(pacer->pauses[i].fixed, fixed) << i;
    const Duration jitter = pacer->pauses[i].more - (bases[i] - fixed);
    EXPECT_GE(jitter, 0ms) << i;
    EXPECT_LE(jitter, 500ms) << i;
  }
  // The last pass succeeded: the error is gone.
  EXPECT_TRUE(account->status().find("error")->is_null());
  EXPECT_EQ(base_pause(settings, 0, false), 5s);
  // The largest failure count must still give the cap, where plain doubling would have overflowed
  // long before.
  EXPECT_EQ(base_pause(settings, UINT32_MAX, true), 60s);
}

TEST_F(AccountTest, AFailedPassShowsInTheStatus) {
  auto account = linked();
  control_plane.script("/api/v1/agent/sync", {503, "{}"});
  // Stopping at the first pause keeps the failure in view, since a further pass would succeed and
  // clear it.
  pacer->limit = 1;
  run(Account::run(account));
  EXPECT_EQ(*account->status().find("error")->if_string(), kWorkerFailure);
}

class RotationTest : public AccountTest {
 protected:
  // Saves a rotation on a linked account and sets the fake's answer to it, so the next tick()
  // carries it out. The old credential is kept aside, because a commit overwrites it in the
  // record.
  std::shared_ptr<Account> rotating(std::string answer) {
    auto account = linked();
    control_plane.set_rotation_answer(std::move(answer));
    Saved saved = account->saved();
    old_credential = saved.worker->credential;
    rotation = Rotation{random_id(), "qzw1." + computer_id() + "." + secret()};
    saved.worker->rotation = rotation;
    EXPECT_TRUE(run(account->save(saved)));
    return account;
  }

  std::string old_credential;
  Rotation rotation;
};

TEST_F(RotationTest, AnAcceptedRotationCommits) {
  auto account = rotating("pending");
  auto pass = run(account->tick());
  ASSERT_TRUE(pass) << pass.error().chain();
  const Worker worker = *account->saved().worker;
  EXPECT_EQ(worker.credential, rotation.credential);
  EXPECT_FALSE(worker.rotation);
  EXPECT_EQ(worker.last_rotation_id, rotation.id);
  EXPECT_EQ(worker.last_rotation_state, "committed");
  EXPECT_EQ(control_plane.count("/api/v1/agent/credential-rotations"), 1u);
  // During the rotation nothing of the access table was reported.
  auto body = json::parse(control_plane.requests().back().body);
  EXPECT_EQ(*body->find("applied_revision")->if_u64(), 0u);
  EXPECT_TRUE(body->find("local_revocations")->if_array()->empty());
  // The file holds what memory holds.
  EXPECT_EQ(open()->saved(), account->saved());
}

TEST_F(RotationTest, ALapsedRotationExpiresAndKeepsTheOldCredential) {
  auto account = rotating("410");
  // Unlike a 409 for a computer that still exists, a 410 settles the rotation, so the pass itself
  // succeeds.
  ASSERT_TRUE(run(account->tick()));
  const Worker worker = *account->saved().worker;
  EXPECT_EQ(worker.credential, old_credential);
  EXPECT_FALSE(worker.rotation);
  EXPECT_EQ(worker.last_rotation_state, "expired");
}

TEST_F(RotationTest, AConflictCancelsOnlyARemovedRegistration) {
  auto standing = rotating("409");
  auto refused = run(standing->tick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Account service rejected request (409)");
  // The rotation stays in the record, so a later pass can try it again with the same id and
  // credential.
  EXPECT_TRUE(standing->saved().worker->rotation);

  control_plane.remove_computer();
  ASSERT_TRUE(run(standing->tick()));
  const Worker worker = *standing->saved().worker;
  EXPECT_EQ(worker.last_rotation_state, "cancelled");
  EXPECT_EQ(worker.credential, old_credential);
  EXPECT_EQ(state_of(*standing), "removal_pending");
}

TEST_F(AccountTest, RemovalEndsTheWorkerAndTheLink) {
  auto account = linked();
  DeviceKit phone;
  // This grant comes from local pairing and not from a sync. Removal must end it too, as the
  // is_current check below shows.
  ASSERT_TRUE(
      access->approve(access::Grant{phone.grant_id, "Paired phone", phone.v1_hash(), false}));
  ASSERT_TRUE(run(account->tick()));
  control_plane.remove_computer();
  run(Account::run(account));  // returns once the removal is acknowledged
  EXPECT_TRUE(account->saved().worker->terminal_complete);
  EXPECT_EQ(state_of(*account), "removed");
  EXPECT_FALSE(access->is_current(phone.grant_id));
  EXPECT_EQ(open()->saved(), account->saved());
  // A removed link runs one empty pass and ends again.
  const std::size_t calls = control_plane.requests().size();
  run(Account::run(open()));
  EXPECT_EQ(control_plane.requests().size(), calls);
  // Covers both runs. The pacer would stop the context only at 100 pauses, so fewer than five show
  // that the worker ended by itself.
  EXPECT_TRUE(pacer->pauses.size() < 5);
}

TEST_F(AccountTest, RelayTicketsComeWithTheGatewayAddress) {
  auto account = linked();
  // The temporary account lives until the end of the full expression, and run finishes inside it,
  // so the coroutine does not outlive its object.
  auto none = run(open()->relay_registration());
  ASSERT_TRUE(none) << none.error().chain();
  ASSERT_TRUE(*none);
  // The gateway sits on the same host, beside the control plane's path. Replacing four characters
  // turns http into ws, and would turn https into wss.
  EXPECT_EQ((*none)->gateway_url,
            control_plane.base_url()
                    .substr(0, control_plane.base_url().find("/control-plane"))
                    .replace(0, 4, "ws") +
                "/relay/api/v1/");
  control_plane.script("/api/v1/agent/relay", {403, "{}"});
  auto refused = run(account->relay_registration());
  // A 403 is an answer and not a failure: the call succeeds but holds no registration.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

}  // namespace
}  // namespace orbivel_agent::account

namespace orbivel_agent::account {
namespace {

// Waits for the worker's wake-up in every pause, as the steady pacer does after its fixed part.
class WakeOnlyPacer final : public Pacer {
 public:
  // Both durations are ignored, so the first pause ends only through a wake-up. The second stops
  // the context before waiting, as no further wake-up would come.
  boost::asio::awaitable<void> pause(Duration, Duration,
                                     support::async::WatchReceiver<std::uint64_t>& wake) override {
    ++pauses;
    if (pauses >= 2) {
      io->stop();
      co_return;
    }
    (void)co_await wake.changed();
  }
  int pauses = 0;
  boost::asio::io_context* io = nullptr;
};

TEST_F(AccountTest, ARefreshDuringAPassEndsTheNextPause) {
  auto waker = std::make_shared<WakeOnlyPacer>();
  waker->io = &io;
  // Must come before linked(), which opens the account with these settings.
  settings.pacer = waker;
  auto account = linked();
  // Queued behind the worker's start, so it lands during the first pass: the wake-up is kept
  // for the pause that follows.
  boost::asio::post(io, [&] { boost::asio::post(io, [&] { account->refresh(); }); });
  run(Account::run(account));
  // The refresh ends the first pause and the second stops the run, with one sync before each.
  EXPECT_EQ(waker->pauses, 2);
  EXPECT_EQ(control_plane.count("/api/v1/agent/sync"), 2u);
}

}  // namespace
}  // namespace orbivel_agent::account
