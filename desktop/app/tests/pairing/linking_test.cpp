// Linking this computer's agent to the signed-in account, on a virtual clock: the agent's owner
// API is scripted, the control plane is the TLS stand-in, and every pause only moves the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "account/linking.hpp"
#include "fixtures.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

using namespace std::chrono_literals;
namespace json = support::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFingerprint =
    "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kEnrollment = "0b7f2a6c-8a4e-4c55-9a1e-3d2b6c7e8f90";
const std::string kDigest(64, 'd');

// A pending status that passes every approval check when unchanged; tests alter one member to
// provoke one refusal. With nullopt the user_code member is left out altogether, which is how an
// agent without a code yet looks.
json::Value pending(std::optional<std::string> code = "ABCD-EFGH") {
  json::Object s{{"state", "pending"},
                 {"enrollment_id", std::string(kEnrollment)},
                 {"binding_digest", kDigest},
                 {"fingerprint", std::string(kFingerprint)},
                 {"authorization_version", std::uint64_t{1}}};
  if (code) s.insert_or_assign("user_code", *code);
  return json::Value(std::move(s));
}

json::Value state(std::string name, std::optional<std::string> account = std::nullopt) {
  json::Object s{{"state", std::move(name)}};
  if (account) s.insert_or_assign("account_id", *account);
  return json::Value(std::move(s));
}

class Linking : public ::testing::Test {
 protected:
  Linking() {
    store_ = std::make_shared<MemoryCredentialStore>();
    // Built in the body, once the store exists; runtime_ and plane_ are members declared earlier
    // and are ready by now.
    accounts_ = std::make_shared<AccountState>(
        AccountEnvironment{store_, runtime_.blocking.get_executor(), plane_.settings()});
    EXPECT_TRUE(save(*store_, plane_.signed_in()));
    plane_.plane.set_desktop_account("acct_0001", "user@example.test");
    connection_.address = "127.0.0.1:43100";
    // The same fingerprint that pending() reports. The scripted owner callback ignores the
    // connection it is given, so the address is not dialled through it.
    connection_.fingerprint = std::string(kFingerprint);
    connection_.owner = supervisor::OwnerCredential{std::string(64, 'a')};
  }

  // The agent answers each owner request with the next reply for its path; the log keeps
  // "METHOD path" at the virtual time it was asked.
  void agent(std::string path, support::Result<json::Value> reply) {
    // Replies are kept by path alone: a GET and a POST to one path would draw from the same queue.
    replies_[path].push_back(std::move(reply));
  }

  std::shared_ptr<LinkingHost> host() {
    auto h = std::make_shared<LinkingHost>();
    h->emit = [this](const json::Value& payload) { events_.push_back(json::to_text(payload)); };
    h->owner = [this](const supervisor::AgentConnection&, std::string method, std::string path)
        -> boost::asio::awaitable<support::Result<json::Value>> {
      calls_.push_back(method + " " + path);
      auto& queue = replies_[path];
      // A path nobody scripted fails with its name in the message, and the call is already in the
      // log by then.
      if (queue.empty()) co_return support::fail("test.failure", "unscripted " + path);
      auto reply = queue.front();
      // The last reply is never removed, so it repeats for as long as the run asks. A test that
      // needs a steady state scripts it once.
      if (queue.size() > 1) queue.pop_front();
      co_return reply;
    };
    h->pause = [this](Clock::duration d) -> boost::asio::awaitable<bool> {
      // Recorded before the hook runs, so the hook's count includes the current pause: it sees 1
      // during the first.
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      now_ += d;
      if (on_pause_) on_pause_(pauses_.size());
      co_return true;
    };
    // Only pause changes this value, so a deadline can be reached only through the pauses that
    // were recorded.
    h->now = [this] { return now_; };
    return h;
  }

  // The generation is read once, at the start; a later change to it is how a test signs the
  // account out under a running loop.
  void run_linking() {
    runtime_.run(registration_run(accounts_, host(), connection_, accounts_->generation.load()));
  }

  std::size_t approvals() const {
    return plane_.plane.count("/api/v1/computers/enrollments/" + std::string(kEnrollment) +
                              "/approve");
  }

  testing::Runtime runtime_;
  testing::TlsControlPlane plane_;
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<AccountState> accounts_;
  supervisor::AgentConnection connection_;
  std::map<std::string, std::deque<support::Result<json::Value>>> replies_;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
  std::vector<long> pauses_;
  std::function<void(std::size_t)> on_pause_;
  Clock::time_point now_{};
};

TEST_F(Linking, UnlinkedIsLinkedApprovedOnceRefreshedAndReportedLinked) {
  // Trace: unlinked leads to the link call, whose reply has no code, then a pause of 100. The next
  // GET has no code either, pause 200. The third has one, so the run approves, refreshes and
  // pauses 100. The fourth repeats the enrollment, pause 200, and the fifth says linked.
  agent("/v1/account", state("unlinked"));
  agent("/v1/account", pending(std::nullopt));
  agent("/v1/account", pending());
  agent("/v1/account", pending());  // the agent has not synchronised yet
  agent("/v1/account", state("linked", "acct_0001"));
  agent("/v1/account/link", pending(std::nullopt));
  agent("/v1/account/refresh", pending());
  run_linking();

  EXPECT_EQ(calls_,
            (std::vector<std::string>{"GET /v1/account", "POST /v1/account/link",  // no code yet
                                      "GET /v1/account",                           // still no code
                                      "GET /v1/account", "POST /v1/account/refresh",
                                      "GET /v1/account",  // the same enrollment: not approved twice
                                      "GET /v1/account"}));
  EXPECT_EQ(approvals(), 1u);
  // Each step the agent was asked for is looked at again soon, then less and less often.
  EXPECT_EQ(pauses_, (std::vector<long>{100, 200, 100, 200}));
  // The intermediate steps are not reported: the one event is the final state.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"accountId":"acct_0001","state":"linked"})"}));
  auto approval = plane_.plane.requests();
  // The approval is the last request the control plane received, so back() below is safe to read
  // once the list is known not to be empty.
  ASSERT_FALSE(approval.empty());
  EXPECT_EQ(approval.back().body,
            R"({"binding_digest":")" + kDigest + R"(","user_code":"ABCD-EFGH"})");
}

TEST_F(Linking, ExpiredLinksAgainBeforeApproving) {
  agent("/v1/account", state("expired"));
  // The link reply already carries a code, so it can be approved without another GET.
  agent("/v1/account/link", pending());
  // This reply says linked, yet no event follows: the run goes by what the next GET says, not by
  // the answer to the refresh.
  agent("/v1/account/refresh", state("linked", "acct_0001"));
  agent("/v1/account", pending());
  run_linking();
  // After the refresh the next GET still says pending with the approved enrollment: the run
  // polls until the deadline, never approving twice.
  EXPECT_EQ(approvals(), 1u);
  EXPECT_EQ(calls_[0], "GET /v1/account");
  EXPECT_EQ(calls_[1], "POST /v1/account/link");
  EXPECT_TRUE(events_.empty());
}

TEST_F(Linking, AnotherAccountNeedsAttentionWithBackOffUntilTheDeadline) {
  // Scripted once and repeated for the whole run by the queue rule.
  agent("/v1/account", state("linked", "acct_other"));
  run_linking();
  ASSERT_GE(pauses_.size(), 4u);
  EXPECT_EQ(std::vector<long>(pauses_.begin(), pauses_.begin() + 4),
            (std::vector<long>{10'000, 20'000, 30'000, 30'000}));
  long total = 0;
  for (long p : pauses_) total += p;
  // If the pause stays at 30,000, the run makes 23 of them: 10,000 + 20,000 + 21 × 30,000 =
  // 660,000. The second bound says that without the last pause the deadline was not yet reached,
  // so the run stops at the first pause that gets there.
  EXPECT_GE(total, 660'000);
  EXPECT_LT(total - pauses_.back(), 660'000);
  // The state is reported again before each pause, not only when it changes.
  EXPECT_EQ(events_.size(), pauses_.size());
  EXPECT_EQ(events_.front(), R"({"accountId":"acct_0001","message":")" +
                                 std::string(kLinkedElsewhere) + R"(","state":"needs_attention"})");
  EXPECT_EQ(approvals(), 0u);
}

TEST_F(Linking, AProgressResetsTheBackOff) {
  agent("/v1/account", support::fail("test.failure", "Could not reach the local Agent."));
  agent("/v1/account", support::fail("test.failure", "Could not reach the local Agent."));
  agent("/v1/account", pending(std::nullopt));
  agent("/v1/account", state("other"));
  agent("/v1/account", state("linked", "acct_0001"));
  run_linking();
  // Two failures wait 10,000 and 20,000. The pending reply is progress: it waits 5,000 and resets
  // the series, so the unknown state after it waits 10,000 and not 30,000.
  EXPECT_EQ(pauses_, (std::vector<long>{10'000, 20'000, 5'000, 10'000}));
  // Two failures, the unknown state and the final link make four; pending without a code is not
  // reported. Index 2 is therefore the unknown state.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_NE(events_[2].find("Agent account setup needs attention."), std::string::npos);
}

TEST_F(Linking, ApprovalChecksInOrder) {
  // Changes one member of a valid status, so the sentence that comes back can be blamed on that
  // member alone.
  auto with = [](std::string key, json::Value value) {
    json::Value s = pending();
    s[key] = std::move(value);
    return s;
  };
  // Ids must be lowercase and not all zero, and the digest 64 characters long. A code that is not
  // text counts as not there yet, while a text of the wrong form, such as one with a digit, in
  // lowercase or without the hyphen, counts as a changed binding.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {with("enrollment_id", "0B7F2A6C-8A4E-4C55-9A1E-3D2B6C7E8F90"), "Invalid local enrollment."},
      {with("enrollment_id", "00000000-0000-0000-0000-000000000000"), "Invalid local enrollment."},
      {with("binding_digest", std::string(63, 'd')), "Invalid enrollment binding."},
      {with("user_code", std::uint64_t{5}), "Waiting for account services."},
      {with("user_code", "ABCD-EFG1"), "Agent enrollment bindings changed."},
      {with("user_code", "abcd-efgh"), "Agent enrollment bindings changed."},
      {with("user_code", "ABCDEFGHJ"), "Agent enrollment bindings changed."},
      {with("fingerprint", std::string(64, '2')), "Agent enrollment bindings changed."},
      {with("authorization_version", std::uint64_t{2}), "Agent enrollment bindings changed."},
  };
  for (const auto& [status, sentence] : cases) {
    auto checked = approval(status, kFingerprint);
    ASSERT_FALSE(checked) << sentence;
    EXPECT_EQ(checked.error().message, sentence);
  }
  auto good = approval(pending(), kFingerprint);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->path, "/api/v1/computers/enrollments/" + std::string(kEnrollment) + "/approve");
}

TEST_F(Linking, SignOutDuringAPauseEndsTheRunQuietly) {
  agent("/v1/account", state("linked", "acct_other"));
  on_pause_ = [this](std::size_t count) {
    // Changes the generation during the second pause. The run notices when the pause returns: two
    // calls and two events stand, and no third GET is made.
    if (count == 2) accounts_->generation.fetch_add(1);
  };
  run_linking();
  EXPECT_EQ(pauses_.size(), 2u);
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(Linking, NothingStartsWithoutAnOwnerCredentialOrASavedAccount) {
  connection_.owner.reset();
  boost::asio::io_context io;
  register_local(io.get_executor(), accounts_, host(), connection_);
  // Returns when the context has no work left, so anything register_local had started there would
  // have run before the log is checked.
  io.run();
  EXPECT_TRUE(calls_.empty());

  // The credential is back, so from here only the missing account can hold the run up. The
  // unlinked reply would lead to a link call; an empty log shows that not even the first GET was
  // made.
  connection_.owner = supervisor::OwnerCredential{std::string(64, 'a')};
  ASSERT_TRUE(clear(*store_));
  agent("/v1/account", state("unlinked"));
  run_linking();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(Linking, VerifyAsksTheControlPlaneWhoIsSignedIn) {
  EXPECT_TRUE(runtime_.run(verify(*accounts_)));
  // The control plane now answers with a different account from the saved one, which is treated
  // like a lost sign-in.
  plane_.plane.set_desktop_account("acct_other", "x@example.test");
  EXPECT_EQ(runtime_.run(verify(*accounts_)).error().message,
            "Sign in again to use Orbivel account services. Your saved LAN access is still "
            "available.");
  ASSERT_TRUE(clear(*store_));
  EXPECT_EQ(runtime_.run(verify(*accounts_)).error().message, "Sign in to Orbivel first.");
}

}  // namespace
}  // namespace orbivel_desktop::account
