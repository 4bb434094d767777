/*
 * Checks functions that turn stored agent activity into display data: rows, labels and outputs,
 * detail text, usage figures and notices. They take plain values or JSON text and are called
 * without a shared object. The one link between calls is the previous rows passed back to
 * activity_rows, which lets a work row keep its id as its group changes. The last test calls the
 * variants that take and return Json.
 */
#include "libclient/activity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace activity_test {

// Gives a braced list a definite vector type. The fields of an entry are written in the order id,
// kind, status.
std::vector<ActivityEntry> entries(std::initializer_list<ActivityEntry> list) {
  return list;
}

// Each row in short: kind, id, items, status, label.
std::vector<std::string> brief(const std::vector<ActivityRow>& rows) {
  // The optional parts appear only when set, so a row's text also proves their absence: a running
  // thought reads "work r [r] running Thinking preview=r", while a finished one has no preview
  // part.
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string items;
    for (const auto& id : row.item_ids) items += (items.empty() ? "" : ",") + id;
    out.push_back(row.kind + " " + row.id + " [" + items + "] " + row.status +
                  (row.label.empty() ? "" : " " + row.label) +
                  (row.preview_item_id ? " preview=" + *row.preview_item_id : ""));
  }
  return out;
}

// Consecutive commands, tools and reasoning share one work row, named after its first item. A
// message ends the group and gets its own row, while a usage entry is left out without ending it.
// Reasoning is not counted as an action, so [c,r] reads "1 action".
TEST(ActivityRows, GroupsConsecutiveWorkAndLabelsIt) {
  struct Case {
    std::vector<ActivityEntry> entries;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {entries({{"c", "command", "completed"},
                {"r", "reasoning", "completed"},
                {"m", "message", "completed"},
                {"t", "tool", "completed"}}),
       {"work c [c,r] completed Tool activity \u00b7 1 action", "item m [m] completed",
        "work t [t] completed Tool activity \u00b7 1 action"}},
      {entries({{"c1", "command", "completed"},
                {"u", "usage", "completed"},
                {"c2", "command", "completed"}}),
       {"work c1 [c1,c2] completed Tool activity \u00b7 2 actions"}},
      {entries({{"r", "reasoning", "running"}}), {"work r [r] running Thinking preview=r"}},
      {entries({{"r", "reasoning", "completed"}}), {"work r [r] completed Thought"}},
      {entries({{"a", "command", "failed"}, {"b", "command", "completed"}}),
       {"work a [a,b] failed Tool activity \u00b7 2 actions \u00b7 failed"}},
      {entries({{"a", "command", "running"}, {"b", "command", "failed"}}),
       {"work a [a,b] running Tool activity \u00b7 2 actions \u00b7 failed"}},
  };
  // With no previous rows, each id comes from the current entries alone.
  for (const auto& c : cases) EXPECT_EQ(brief(activity_rows(c.entries, {})), c.rows);
  // A running item decides the row's status, but the earlier or later failure must still be
  // visible through the failed flag and the label.
  EXPECT_TRUE(
      activity_rows(entries({{"a", "command", "running"}, {"b", "command", "failed"}}), {})[0]
          .failed);
}

// Each call receives the rows of the one before, as a caller must do for ids to stay stable while
// a group grows or splits.
TEST(ActivityRows, WorkRowsKeepTheirIdentityAcrossCalls) {
  auto first =
      activity_rows(entries({{"m", "message", "completed"}, {"c1", "command", "completed"}}), {});
  // Row 0 is the message, so the work group is at index 1.
  ASSERT_EQ(first[1].id, "c1");
  // The group is re-opened by an earlier reasoning item: it keeps the id it had.
  auto grown = activity_rows(entries({{"m", "message", "completed"},
                                      {"r0", "reasoning", "completed"},
                                      {"c1", "command", "completed"},
                                      {"c2", "command", "running"}}),
                             first);
  // Taken from the entries alone the id would be r0, the group's first item; c1 is kept because
  // the previous row with that id shares an item with this group.
  EXPECT_EQ(grown[1].id, "c1");
  // Split in two by a message: the first new group holding one of its items keeps the id.
  auto split = activity_rows(entries({{"m", "message", "completed"},
                                      {"r0", "reasoning", "completed"},
                                      {"m2", "message", "completed"},
                                      {"c1", "command", "completed"},
                                      {"c2", "command", "running"}}),
                             grown);
  // The rows are m, the group with r0, m2, and the group with c1 and c2, so the groups stand at 1
  // and 3. The first inherits c1 although it no longer contains that item.
  EXPECT_EQ(brief(split)[1], "work c1 [r0] completed Thought");
  // The second part cannot go by "c1" as well: row ids stay unique.
  EXPECT_EQ(brief(split)[3], "work c2 [c1,c2] running Tool activity \u00b7 2 actions");
}

// The last two arguments are a title and live output, both optional; the content is JSON text.
TEST(ActivityContent, LabelsCommandsAndOutputs) {
  const auto reasoning =
      activity_content("reasoning", R"({"text":"\n## **Plan** [step](https://example.com)\nmore"})",
                       std::nullopt, std::nullopt);
  // Only the first line with text is used, without its heading and bold marks, and a link is
  // reduced to its words.
  EXPECT_EQ(reasoning.label, "Plan step");
  const auto command = activity_content(
      "command",
      R"({"body":{"providerItem":{"input":{"command":["ls","-l"]},"aggregatedOutput":"a\nb"}},"historyDetailAvailable":true})",
      std::nullopt, std::nullopt);
  EXPECT_EQ(command.label, "Run command");
  // A command given as a list is joined with line breaks, not spaces.
  EXPECT_EQ(command.command, "ls\n-l");
  EXPECT_EQ(command.output, "a\nb");
  EXPECT_TRUE(command.detail_available);
  const auto diff = activity_content("file_change", R"({"changes":[{"path":"a.txt","diff":"+x"}]})",
                                     std::string("  "), std::string("live"));
  // The blank title is ignored in favour of the default label, and live output takes precedence
  // over the diff in the content.
  EXPECT_EQ(diff.label, "File changes");
  EXPECT_EQ(diff.output, "live");
  EXPECT_EQ(activity_content("file_change", R"({"changes":[{"path":"a.txt","diff":"+x"}]})",
                             std::nullopt, std::nullopt)
                .output,
            "a.txt\n+x");
  // Content that is not JSON does not prevent a label when a title is given.
  EXPECT_EQ(activity_content("tool", "not json", std::string("Search"), std::nullopt).label,
            "Search");
  EXPECT_EQ(activity_content("tool", R"({"name":"grep"})", std::nullopt, std::nullopt).label,
            "grep");
  EXPECT_EQ(activity_content("reasoning", "{}", std::nullopt, std::nullopt).label, "Thinking");
}

TEST(ActivityDetail, ShowsObjectsAndPlainTextOnly) {
  EXPECT_EQ(activity_detail("[1,2]"), std::nullopt);
  // Text that starts with a brace after its spaces is treated as broken JSON, not shown as a plain
  // sentence.
  EXPECT_EQ(activity_detail("  {broken"), std::nullopt);
  EXPECT_EQ(activity_detail("A plain sentence."), "A plain sentence.");
  // Identical command and output are shown once; different ones are separated by an empty line.
  EXPECT_EQ(activity_detail(R"({"command":"same","output":"same"})"), "same");
  EXPECT_EQ(activity_detail(R"({"command":"ls","output":"a"})"), "ls\n\na");
  EXPECT_EQ(activity_detail("{}"), std::nullopt);
}

TEST(ConversationUsage, ReadsCostsContextAndCounts) {
  // The negative dollar total is skipped, and the cost object with its own currency is used
  // instead.
  auto eur = conversation_usage(R"({"totalCostUsd":-1,"cost":{"amount":0.5,"currency":"EUR"}})");
  ASSERT_TRUE(eur);
  EXPECT_EQ(support::json::to_text(*eur), R"({"cost":0.5,"currency":"EUR"})");
  // A context size of zero is not a usable figure, and with nothing else to report there is no
  // result.
  EXPECT_FALSE(conversation_usage(R"({"contextSizeTokens":0})"));
  EXPECT_FALSE(conversation_usage("not json"));
  auto full = conversation_usage(
      R"({"providerItem":{"totalCostUsd":0.25,"usedTokens":420,"contextSizeTokens":1000,"inputTokens":5,"cacheReadInputTokens":2,"last":{"outputTokens":3},"total":{"totalTokens":9007199254740993}}})");
  ASSERT_TRUE(full);
  // The counts at the top level become "turn", those under "last" become "last_request", and the
  // total does not appear.
  EXPECT_EQ(
      support::json::to_text(*full),
      R"({"context_size":1000,"context_used":420,"cost":0.25,"currency":"USD","last_request":{"output":3},"turn":{"cached_input":2,"input":5}})");
}

// The kind decides whether there is a notice at all: a cancelled turn has one, but a cancelled
// notice or a failed message has none. The failure text may be in body.message, error.message or
// text, and its case does not matter. An unreadable item falls back to "Response failed".
TEST(TerminalNotice, ChoosesTheNoticeFromTheFailureMessage) {
  struct Case {
    const char* kind;
    const char* status;
    const char* item;
    const char* title;  // empty: no notice
  };
  const Case cases[] = {
      {"turn", "cancelled", "{}", "Response stopped"},
      {"notice", "cancelled", "{}", ""},
      {"turn", "failed", R"({"body":{"message":"RATE LIMIT exceeded"}})",
       "Coding-agent usage limit reached"},
      {"turn", "error", R"({"error":{"message":"Not logged in"}})",
       "Coding-agent sign-in required"},
      {"notice", "failed", R"({"text":"audio input is not supported"})",
       "Audio input isn\u2019t supported"},
      {"turn", "failed", "broken", "Response failed"},
      {"message", "failed", "{}", ""},
  };
  for (const auto& c : cases) {
    auto notice = terminal_notice(c.kind, c.status, c.item);
    // A missing notice is turned into an empty title so that both outcomes fit one comparison.
    EXPECT_EQ(notice ? notice->title : "", c.title) << c.kind << " " << c.status << " " << c.item;
  }
  // Stopping a response on purpose gives a notice that is not marked as a failure.
  EXPECT_FALSE(terminal_notice("turn", "cancelled", "{}")->failed);
  EXPECT_EQ(terminal_notice("turn", "cancelled", "{}")->detail,
            "You can send another message to continue.");
}

TEST(ActivityFunctions, MalformedEntriesThrowAndTextsNeverFail) {
  // The entry has a number as its id and no kind, and the returned result tests false.
  EXPECT_FALSE(activity_rows_function(support::json::parse(R"({"entries":[{"id":1}]})").value()));
  auto rows = activity_rows_function(
      support::json::parse(
          R"({"entries":[{"id":"a","kind":"tool","status":"running"}],"previous":[]})")
          .value());
  ASSERT_TRUE(rows);
  EXPECT_EQ(
      support::json::to_text(*rows),
      R"({"rows":[{"failed":false,"id":"a","item_ids":["a"],"kind":"work","label":"Tool activity · 1 action","status":"running"}]})");
  // Content or items that are not JSON, and an unknown status, still give a successful result
  // here, unlike malformed entries.
  EXPECT_TRUE(
      activity_content_function(support::json::parse(R"({"kind":"tool","content":"x"})").value()));
  EXPECT_TRUE(terminal_notice_function(
      support::json::parse(R"({"kind":"turn","status":"x","item":""})").value()));
}

}  // namespace activity_test
}  // namespace libclient
