// The update activity probe: its hello, the subscription after the welcome, the verdict over the
// sessions list, and the records of the update commands.
#include "libclient/update_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_protocol_core/framing.hpp"

namespace libclient::updates {
namespace update_probe_test {

namespace rpc = agent_protocol_contracts::rpc;

constexpr std::string_view kDevice = "desktop-update-3f2b8a6e-1c4d-4e5f-9a0b-7c6d5e4f3a2b";

// An encoding failure comes back as an empty string instead of stopping the test here. An empty
// frame is one that receive refuses, so the failure shows up at the caller's check.
std::string frame(rpc::envelope::Body body) {
  auto bytes = agent_protocol_core::framing::encode(
      rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(body)});
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A frame that can't be decoded marks the test failed but still returns an empty envelope, whose
// body is unset.
rpc::Envelope decoded(const std::vector<std::uint8_t>& bytes) {
  auto envelope = agent_protocol_core::framing::decode(std::span<const std::uint8_t>(bytes));
  EXPECT_TRUE(envelope);
  return envelope ? *envelope : rpc::Envelope{};
}

std::string welcome() {
  return frame(rpc::Welcome{rpc::kProtocolMajor, rpc::kProtocolMinor, {}});
}

// The subscription id is a parameter so that a test can answer either the probe's own subscription
// or a foreign one.
std::string session_list(std::string subscription, std::vector<rpc::SessionSummary> sessions) {
  rpc::Subscribed subscribed;
  subscribed.subscription_id = std::move(subscription);
  subscribed.content = rpc::SessionList{std::move(sessions), 7};
  return frame(std::move(subscribed));
}

// Leaves the active turn, pending interaction and trash time unset, so the status alone decides
// the verdict until a test changes one of them.
rpc::SessionSummary summary(std::string id, rpc::SessionStatus status) {
  rpc::SessionSummary s;
  s.session_id = std::move(id);
  s.workspace_id = "w";
  s.status = status;
  s.role = "controller";
  return s;
}

TEST(UpdateProbe, HelloIsTheProbesOwnDesktopDevice) {
  UpdateActivityProbe probe(std::string(kDevice), "tok-probe");
  auto hello = probe.hello();
  ASSERT_TRUE(hello);
  rpc::Envelope envelope = decoded(*hello);
  // Written as numbers while frame() uses the contract constants, so a change of protocol version
  // shows up here.
  EXPECT_EQ(envelope.protocol_major, 3u);
  EXPECT_EQ(envelope.protocol_minor, 1u);
  ASSERT_TRUE(envelope.body);
  auto* body = std::get_if<rpc::Hello>(&*envelope.body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, (rpc::Hello{3, 1, "tok-probe", "desktop", std::string(kDevice)}));
}

TEST(UpdateProbe, SubscribesAfterTheWelcomeThenJudgesTheList) {
  UpdateActivityProbe probe(std::string(kDevice), "tok");
  // Nothing before the welcome: a pong is just another event.
  auto early = probe.receive(frame(rpc::Pong{1}));
  ASSERT_TRUE(early);
  // An empty step means there is nothing to send and no verdict yet.
  EXPECT_EQ(*early, ProbeStep{});

  auto subscribed = probe.receive(welcome());
  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(subscribed->frame);
  // Each step does one thing: the welcome yields a frame to send, and the list yields a verdict
  // without a frame.
  EXPECT_FALSE(subscribed->activity);
  rpc::Envelope envelope = decoded(*subscribed->frame);
  auto* subscribe = std::get_if<rpc::Subscribe>(&*envelope.body);
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(subscribe->subscription_id, "sub-1");
  // No workspace is named and trashed sessions are asked for, because a trashed session can still
  // be running and must then count as busy.
  EXPECT_EQ(subscribe->target,
            std::optional<rpc::subscribe::Target>(rpc::SessionsListSubscription{{}, true}));

  // A list for another subscription is not the verdict.
  auto other = probe.receive(session_list("sub-9", {}));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, ProbeStep{});
  auto verdict = probe.receive(session_list("sub-1", {}));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->activity, std::optional<std::string>("idle"));
  EXPECT_FALSE(verdict->frame);
}

TEST(UpdateProbe, EverySessionMustBeWithoutWork) {
  // Builds on an idle session, so the one change made to it is the only thing that can turn the
  // verdict to busy.
  auto with = [](auto change) {
    rpc::SessionSummary s = summary("b", rpc::SessionStatus::Idle);
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<rpc::SessionSummary> sessions;
    const char* verdict;
  };
  // Only the idle and error statuses pass as being without work. An unspecified status counts as
  // busy, and one working session outweighs an idle one beside it.
  const std::vector<Case> cases = {
      {"no sessions", {}, "idle"},
      {"idle and failed",
       {summary("a", rpc::SessionStatus::Idle), summary("b", rpc::SessionStatus::Error)},
       "idle"},
      {"running",
       {summary("a", rpc::SessionStatus::Idle), summary("b", rpc::SessionStatus::Running)},
       "busy"},
      {"awaiting input", {summary("a", rpc::SessionStatus::AwaitingInput)}, "busy"},
      {"unspecified status", {summary("a", rpc::SessionStatus::Unspecified)}, "busy"},
      {"active turn", {with([](auto& s) { s.active_turn_id = "turn-1"; })}, "busy"},
      {"pending question",
       {with([](auto& s) {
         s.pending_interaction = rpc::PendingInteraction{"question", "q1"};
       })},
       "busy"},
      {"trashed and running",
       {with([](auto& s) {
         s.status = rpc::SessionStatus::Running;
         s.trashed_at = 1'700'000'000;
       })},
       "busy"},
  };
  for (const Case& c : cases) {
    // A new probe for each case keeps an earlier list from affecting the verdict. The welcome has
    // to come first, since it makes the "sub-1" subscription that the list answers.
    UpdateActivityProbe probe(std::string(kDevice), "tok");
    ASSERT_TRUE(probe.receive(welcome()));
    auto step = probe.receive(session_list("sub-1", c.sessions));
    ASSERT_TRUE(step) << c.name;
    EXPECT_EQ(step->activity, std::optional<std::string>(c.verdict)) << c.name;
  }
}

TEST(UpdateProbe, AFrameThatIsNotProtocolLeavesTheManagerAlone) {
  UpdateActivityProbe probe(std::string(kDevice), "tok");
  ASSERT_TRUE(probe.receive(welcome()));
  // One probe takes all three frames in turn, so an error must not change how it treats the next
  // one.
  for (std::string bad :
       {std::string(), std::string("\x02\x08\x03", 3), std::string("\x01\xff\xff", 3)}) {
    auto step = probe.receive(bad);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message, kInvalidActivityResponse);
  }
  // The refused frames must not use up the subscription: the list is still awaited under the same
  // id.
  EXPECT_TRUE(probe.manager().list_pending());
  EXPECT_EQ(probe.manager().list_subscription_id(), std::optional<std::string>("sub-1"));
}

TEST(UpdateProbe, ASecondSubscriptionKeepsItsIdAndTheCounterMovesOnlyForNewIds) {
  agent_protocol_core::multi::manager::SessionManager manager("d", "t");
  auto first = manager.subscribe_sessions_list_with_options({"w1"}, false);
  auto second = manager.subscribe_sessions_list_with_options({}, true);
  EXPECT_EQ(std::get<rpc::Subscribe>(*first.body).subscription_id, "sub-1");
  EXPECT_EQ(std::get<rpc::Subscribe>(*second.body).subscription_id, "sub-1");
  // The id stays but the options are replaced: {"w1"} without trash becomes no workspace with
  // trash.
  EXPECT_TRUE(manager.list_include_trashed());
  EXPECT_TRUE(manager.list_workspace_ids().empty());
  // The next id the manager makes is the second one.
  auto session = manager.subscribe_session("s", std::nullopt);
  // Had the repeated list subscription advanced the counter, this would be "sub-3".
  EXPECT_EQ(std::get<rpc::Subscribe>(*session.body).subscription_id, "sub-2");
}

TEST(UpdateProbe, RecordsKeepTheirDeclaredOrder) {
  // Comparing the exact text pins the order of the members, which a comparison of parsed values
  // might not notice.
  EXPECT_EQ(release_json({"1.4.0", "Fixes", "Orbivel-1.4.0.AppImage", true, false}),
            R"({"version":"1.4.0","notes":"Fixes","filename":"Orbivel-1.4.0.AppImage",)"
            R"("installable":true,"prepared":false})");
  EXPECT_EQ(readiness_json({2, "unknown"}), R"({"windows":2,"agent_state":"unknown"})");
}

}  // namespace update_probe_test
}  // namespace libclient::updates
