/*
 * Changes the table from the owner's side, with approve and revoke, and checks what readers,
 * subscribers and the file see afterwards. An accepted change raises the revision by one, reaches
 * the disk and wakes receivers; a refused or failed one does none of this. Receivers are awaited
 * in coroutines that advance only when a test runs its io_context, so the order of changes and
 * runs is part of each test. The fixture gives each test its own table.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "access_fixture.hpp"

namespace orbivel_agent::access {
namespace {

using testing::AccessTest;
using testing::random_hex;
using testing::random_id;

// Makes a valid, active grant with a new id and hash on each call, so two grants conflict only
// when a test copies one.
Grant grant(std::string name = "Phone") {
  return Grant{random_id(), std::move(name), random_hex(), false};
}

// Every change wakes a subscriber with the revision it made.
TEST_F(AccessTest, ApproveAndRevokeRaiseTheRevisionByOneAndWakeSubscribers) {
  // Subscribing comes before the first change. Since the coroutine starts only when io runs,
  // revision 1 is already made by then and must still be reported.
  auto receiver = access->subscribe();
  boost::asio::io_context io;
  std::vector<std::uint64_t> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // One turn for each of the four changes below; the coroutine then ends.
        for (int i = 0; i < 4; ++i) {
          auto revision = co_await receiver.changed();
          if (!revision) co_return;
          seen.push_back(*revision);
        }
      },
      boost::asio::detached);

  const Grant phone = grant();
  ASSERT_TRUE(access->approve(phone));
  // Gives the coroutine a turn between changes, so that each revision can be seen by itself.
  io.run_one();
  ASSERT_TRUE(access->approve(phone));  // the same approval again is still a change
  io.run_one();
  ASSERT_TRUE(access->revoke(phone.id));
  io.run_one();
  // Revoking a revoked grant succeeds and counts as a change too, which makes revision 4.
  ASSERT_TRUE(access->revoke(phone.id));
  io.run();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(revision(), 4u);

  // What readers see is on disk.
  auto reopened = Access::open(path()).value();
  EXPECT_EQ(reopened->summary(), access->summary());
  // Two revocations of the same grant leave a single entry.
  EXPECT_EQ(access->local_revocations(), std::vector<std::string>{phone.id});
}

// Only the first approval may count. The variants start from that grant or from a new valid one
// and differ in one respect, so each refusal has one cause.
TEST_F(AccessTest, RefusedChangesLeaveTheTableAsItWas) {
  const Grant phone = grant();
  ASSERT_TRUE(access->approve(phone));
  Grant renamed = phone;
  renamed.name = "Tablet";
  Grant rehashed = phone;
  rehashed.credential_hash = random_hex();
  Grant revoked = grant();
  revoked.revoked = true;
  Grant upper = grant();
  for (char& c : upper.id) c = static_cast<char>(std::toupper(c));

  struct Case {
    const char* name;
    support::Expected<void, Error> result;
    const char* message;
  };
  // The calls run here, in order, while the array is being filled; the loop below only examines
  // their results.
  Case cases[] = {
      {"same id, other name", access->approve(renamed), "Grant identity conflict"},
      {"same id, other hash", access->approve(rehashed), "Grant identity conflict"},
      {"revoked grant", access->approve(revoked), "Cannot approve a revoked grant"},
      {"upper-case id", access->approve(upper), "Invalid device grant"},
      {"name of 101 bytes", access->approve(grant(std::string(101, 'n'))), "Invalid device grant"},
      {"name of spaces", access->approve(grant("   ")), "Invalid device grant"},
      {"name with U+0085", access->approve(grant("Ph\xC2\x85one")), "Invalid device grant"},
      {"name with a newline", access->approve(grant("Phone\nTablet")), "Invalid device grant"},
      {"name with ESC", access->approve(grant("Ph\x1B[2Jone")), "Invalid device grant"},
      {"name with U+202E", access->approve(grant("Ph\u202Eenoh")), "Invalid device grant"},
      {"name with U+202A", access->approve(grant("\u202APhone")), "Invalid device grant"},
      {"name with U+2066", access->approve(grant("\u2066Phone")), "Invalid device grant"},
      {"name with U+2069", access->approve(grant("Phone\u2069")), "Invalid device grant"},
      {"name not UTF-8", access->approve(grant("Ph\xC3one")), "Invalid device grant"},
      {"revoke a non-canonical id", access->revoke(upper.id), "Invalid grant ID"},
      {"revoke an unknown id", access->revoke(random_id()), "Unknown device grant"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
  // Still the revision of the first approval, after all the refusals above.
  EXPECT_EQ(revision(), 1u);

  // Approving an active grant again is accepted, but once it is revoked the very same grant
  // conflicts: a revoked id cannot be brought back by approval.
  ASSERT_TRUE(access->revoke(phone.id));
  auto again = access->approve(phone);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Grant identity conflict");
  // The limit counts bytes: 100 pass, while 101 were refused above.
  EXPECT_TRUE(access->approve(grant(std::string(100, 'n'))));
  // Spaces at the ends, here a plain one and a no-break space, are allowed as long as something
  // else is in the name.
  EXPECT_TRUE(access->approve(grant(" Phone\xC2\xA0")));
  // The plain direction marks stay allowed; right-to-left names need them.
  EXPECT_TRUE(access->approve(grant("\u05D8\u05DC\u05E4\u05D5\u05DF 2\u200F")));
  EXPECT_TRUE(access->approve(grant("Phone\u200E\u061C")));
}

TEST_F(AccessTest, The129thLocalGrantIsRefused) {
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(access->approve(grant()));
  // Hosted grants have a limit of their own.
  ASSERT_TRUE(access->apply_hosted(testing::kEpoch, 1,
                                   {testing::hosted_grant(random_id(), random_hex())}, false));
  // Read after the hosted grant has been applied, so that accepted change is not taken for an
  // effect of the refusal.
  const std::uint64_t before = revision();
  auto refused = access->approve(grant());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Local device grant limit reached");
  EXPECT_EQ(revision(), before);
  // The summary lists both kinds together: 128 local grants and one hosted.
  EXPECT_EQ(access->summary()["devices"].if_array()->size(), 129u);
}

// A change has to reach the disk before readers or subscribers learn of it; otherwise a restart
// would undo a revocation they had already acted on.
TEST_F(AccessTest, AFailedWriteChangesNothingThatReadersSee) {
  const Grant phone = grant();
  ASSERT_TRUE(access->approve(phone));
  // Taken after the approval, so the receiver has nothing to report until the revocation succeeds.
  auto receiver = access->subscribe();
  // A directory in the file's place: the rename onto it fails, even for root.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path() / "in-the-way");
  auto refused = access->revoke(phone.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(revision(), 1u);
  // The grant still counts as active in memory, in step with the write that failed.
  EXPECT_TRUE(access->is_current(phone.id));
  boost::asio::io_context io;
  bool woke = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { woke = (co_await receiver.changed()).has_value(); },
      boost::asio::detached);
  // Runs whatever is ready and returns without blocking, which brings the coroutine to its wait. A
  // wake-up from the failed change would show here.
  io.poll();
  EXPECT_FALSE(woke);

  // Once the file can be written again, the change goes through and wakes the receiver.
  std::filesystem::remove_all(path());
  ASSERT_TRUE(access->revoke(phone.id));
  io.run();
  EXPECT_TRUE(woke);
  // The failed attempt used up no number: the approval is 1 and the repeated revocation 2.
  EXPECT_EQ(revision(), 2u);
  EXPECT_EQ(Access::open(path()).value()->summary(), access->summary());
}

// Compares the complete text, so a hash or any other extra field in the summary would fail the
// test.
TEST_F(AccessTest, SummaryListsDevicesWithoutTheirHashes) {
  EXPECT_EQ(support::json::to_text(access->summary()),
            R"({"computer_id":")" + computer_id() + R"(","devices":[],"revision":0})");
  // The phone is approved first but has the higher id; the expected text lists the laptop first,
  // so the order follows ids, not approvals.
  const Grant phone{"00000000-0000-4000-8000-000000000002", "Phone", random_hex(), false};
  const Grant laptop{"00000000-0000-4000-8000-000000000001", "Laptop", random_hex(), false};
  ASSERT_TRUE(access->approve(phone));
  ASSERT_TRUE(access->approve(laptop));
  ASSERT_TRUE(access->revoke(laptop.id));
  EXPECT_EQ(
      support::json::to_text(access->summary()),
      R"({"computer_id":")" + computer_id() +
          R"(","devices":[{"id":"00000000-0000-4000-8000-000000000001","name":"Laptop","revoked":true},)"
          R"({"id":"00000000-0000-4000-8000-000000000002","name":"Phone","revoked":false}],"revision":3})");
}

}  // namespace
}  // namespace orbivel_agent::access
