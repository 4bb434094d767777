/*
 * Checks which announcement lines record_endpoint_announcement accepts and what an accepted line
 * leaves in a Recorder. Lines are built from kAnnouncementPrefix plus a JSON payload, then the
 * recorder's targets and events are read back. Rejected lines must return false and leave no
 * event, while an accepted line adds an event even when its address does not qualify as a target.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/announcement.hpp"

namespace diagnostics {
namespace {

// Builds a well-formed line in which only the authority and component vary, so a refusal can be
// traced to one of them.
std::string line_for(std::string_view authority, std::string_view component = "adapter-codex") {
  return std::string(kAnnouncementPrefix) + R"({"component":")" + std::string(component) +
         R"(","base_url":"http://)" + std::string(authority) + R"(/debug/v1"})";
}

// The number passed with the line becomes part of the target id, 4242 giving "adapter-4242", and
// the event carries the same id as its request id.
TEST(Announcement, AcceptedLineBecomesTargetAndReadyEvent) {
  Recorder recorder;
  ASSERT_TRUE(record_endpoint_announcement(recorder, line_for("127.0.0.1:43210"), 4242));
  const auto targets = recorder.targets();
  ASSERT_EQ(targets->targets.size(), 1u);
  const TargetRecord& target = targets->targets[0];
  EXPECT_EQ(target.target_id, "adapter-4242");
  EXPECT_EQ(target.component, Component::AdapterCodex);
  EXPECT_EQ(target.base_url, "http://127.0.0.1:43210/debug/v1");
  EXPECT_EQ(target.state, State::Ready);
  const auto events = recorder.events(0, 10);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].kind, EventKind::AdapterReady);
  EXPECT_EQ(events->events[0].request_id, "adapter-4242");
  EXPECT_EQ(events->events[0].state, State::Ready);
  EXPECT_FALSE(events->events[0].session_id.has_value());

  // A later announcement of the same process replaces the target.
  ASSERT_TRUE(record_endpoint_announcement(recorder, line_for("[::1]:5000"), 4242));
  EXPECT_EQ(recorder.targets()->targets.at(0).base_url, "http://[::1]:5000/debug/v1");
  // The target is replaced but the event is not: both announcements stay in the ring.
  EXPECT_EQ(recorder.events(0, 10)->events.size(), 2u);
}

TEST(Announcement, LoopbackOutsideTheTargetRuleStillRecordsTheEvent) {
  Recorder recorder;
  EXPECT_TRUE(record_endpoint_announcement(recorder, line_for("127.0.0.2:43210"), 7));
  EXPECT_TRUE(recorder.targets()->targets.empty());
  EXPECT_EQ(recorder.events(0, 10)->events.size(), 1u);
}

TEST(Announcement, OtherLinesAreIgnoredWithoutTrace) {
  const std::string prefix(kAnnouncementPrefix);
  const std::string good_url = R"("http://127.0.0.1:43210/debug/v1")";
  // Measured with an empty pad so that the next line can work out how many x characters bring the
  // whole line to exactly 1024 bytes.
  const std::string shortest =
      prefix + R"({"pad":"","component":"adapter-codex","base_url":)" + good_url + "}";
  const std::string at_limit = prefix + R"({"pad":")" + std::string(1024 - shortest.size(), 'x') +
                               R"(","component":"adapter-codex","base_url":)" + good_url + "}";
  ASSERT_EQ(at_limit.size(), 1024u);
  {
    Recorder recorder;
    // The longest accepted length. The same line with one more space, 1025 bytes, is in the
    // refused list, so the pair pins down the limit from both sides.
    EXPECT_TRUE(record_endpoint_announcement(recorder, at_limit, 1));
  }

  // Most entries change one thing in a good line: the address form, port, component, path, scheme,
  // members, prefix or length. The last two hold bytes that are not valid UTF-8: \xc3 without its
  // continuation byte, and \xff, which never occurs in it.
  const std::string refused[] = {
      line_for("[0:0:0:0:0:0:0:1]:43210"),
      line_for("localhost:43210"),
      line_for("127.0.0.1:0"),
      line_for("127.0.0.1:043210"),
      line_for("10.0.0.1:43210"),
      line_for("[::ffff:127.0.0.1]:43210"),
      line_for("127.0.0.1:43210", "agent"),
      line_for("127.0.0.1:43210", "adapter-unknown"),
      line_for("127.0.0.1:43210", "Adapter-Codex"),
      prefix + R"({"component":"adapter-codex","base_url":"http://127.0.0.1:43210/debug/v1/"})",
      prefix + R"({"component":"adapter-codex","base_url":"https://127.0.0.1:43210/debug/v1"})",
      prefix + R"({"component":"adapter-codex"})",
      prefix + R"({"component":"adapter-codex","component":"adapter-codex","base_url":)" +
          good_url + "}",
      prefix + R"({"component":"adapter-codex","base_url":)" + good_url + "} x",
      prefix + R"(["adapter-codex",)" + good_url + R"(,"extra"])",
      prefix + R"({"component":7,"base_url":)" + good_url + "}",
      line_for("127.0.0.1:43210") + "\r",
      "orbivel_debug_endpoint_v1 " + line_for("127.0.0.1:43210").substr(prefix.size()),
      "ORBIVEL_DEBUG_ENDPOINT_V1" + line_for("127.0.0.1:43210").substr(prefix.size()),
      at_limit + " ",
      prefix + "{\"pad\":\"\xc3\",\"component\":\"adapter-codex\",\"base_url\":" + good_url + "}",
      prefix + "{\"component\":\"adapter-codex\",\"base_url\":\"http://127.0.0.1:1/debug/v1\xff\"}",
  };
  for (const auto& line : refused) {
    // A new recorder for each line keeps one line's traces from hiding or causing another's
    // failure.
    Recorder recorder;
    EXPECT_FALSE(record_endpoint_announcement(recorder, line, 1)) << line;
    EXPECT_TRUE(recorder.events(0, 10)->events.empty()) << line;
  }
}

// The payload may also be an array of component and URL, and an unknown member such as pid is
// ignored. Spaces and tabs around it are allowed, unlike the trailing \r and the three-element
// array refused above.
TEST(Announcement, ArrayFormExtraMembersAndSurroundingBlanksAreAccepted) {
  const std::string prefix(kAnnouncementPrefix);
  const std::string accepted[] = {
      prefix + R"(["adapter-claude-code","http://127.0.0.1:9/debug/v1"])",
      prefix + " \t" +
          R"({"pid":4242,"component":"adapter-opencode","base_url":"http://[::1]:9/debug/v1"})" +
          "\t ",
  };
  for (const auto& line : accepted) {
    Recorder recorder;
    EXPECT_TRUE(record_endpoint_announcement(recorder, line, 9)) << line;
    EXPECT_EQ(recorder.targets()->targets.size(), 1u) << line;
  }
}

}  // namespace
}  // namespace diagnostics
