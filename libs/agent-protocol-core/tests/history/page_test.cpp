// Building history pages: limits, stops and the cursor they leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol_core/history/page.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "agent_protocol_core/history/records.hpp"

namespace history = agent_protocol_core::history;
namespace json = support::json;

namespace {

history::HistoryItem row(std::uint64_t first_seq, std::string kind = "message",
                         std::string pad = "") {
  json::Object item;
  item.emplace("id", "i" + std::to_string(first_seq));
  item.emplace("kind", std::move(kind));
  item.emplace("status", "completed");
  if (!pad.empty()) item.emplace("pad", std::move(pad));
  return history::HistoryItem{first_seq, first_seq, json::Value(std::move(item)), false};
}

// Rows with first seqs `newest`, newest - 1, ..., down to newest - count + 1.
std::vector<history::HistoryItem> rows_from(std::uint64_t newest, std::size_t count) {
  std::vector<history::HistoryItem> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(row(newest - i));
  return rows;
}

std::vector<std::uint64_t> first_seqs(const history::HistoryPage& page) {
  std::vector<std::uint64_t> seqs;
  for (const auto& item : page.items) seqs.push_back(item.first_seq);
  return seqs;
}

std::size_t row_bytes(const history::HistoryItem& r) {
  return json::write_text(r).size();
}

history::HistoryPage first_page(std::vector<history::HistoryItem> rows,
                                std::vector<history::HistoryItem> control = {},
                                std::uint64_t snapshot = 1000) {
  auto page = history::page_from_rows("s", snapshot, history::kFirstPageBound, std::move(rows),
                                      std::move(control), history::kFirstPageTurnLimit);
  EXPECT_TRUE(page) << page.error();
  return page ? std::move(*page) : history::HistoryPage{};
}

TEST(HistoryPage, WithoutRowsHoldsTheControlItemsAndNoCursor) {
  history::HistoryPage page = first_page({}, {row(3, "turn")});
  EXPECT_EQ(page.session_id, "s");
  EXPECT_EQ(page.snapshot_seq, 1000u);
  EXPECT_TRUE(page.items.empty());
  ASSERT_EQ(page.control_items.size(), 1u);
  EXPECT_EQ(page.control_items[0], row(3, "turn"));
  EXPECT_FALSE(page.before);
}

TEST(HistoryPage, HoldsTwoHundredItemsOldestFirst) {
  history::HistoryPage full = first_page(rows_from(500, 201));
  ASSERT_EQ(full.items.size(), 200u);
  EXPECT_EQ(full.items.front().first_seq, 301u);
  EXPECT_EQ(full.items.back().first_seq, 500u);
  ASSERT_TRUE(full.before);
  EXPECT_EQ(*full.before, (history::HistoryCursor{"s", 1000, 301}));

  history::HistoryPage exact = first_page(rows_from(500, 200));
  EXPECT_EQ(first_seqs(exact), first_seqs(full));
  EXPECT_FALSE(exact.before);
}

TEST(HistoryPage, EndsAfterTheTenthTurn) {
  // Newest first: 100 (turn), 99 (message), 98 (turn), ... so the tenth turn is row 82.
  std::vector<history::HistoryItem> rows;
  for (std::uint64_t seq = 100; seq > 60; --seq) {
    rows.push_back(row(seq, seq % 2 == 0 ? "turn" : "message"));
  }
  history::HistoryPage page = first_page(rows);
  ASSERT_EQ(page.items.size(), 19u);
  EXPECT_EQ(page.items.front().first_seq, 82u);
  ASSERT_TRUE(page.before);
  EXPECT_EQ(page.before->before_seq, 82u);

  // With the cursor's limit of 20 the same rows give 39 items.
  auto later = history::page_from_rows("s", 1000, 101, rows, {}, history::kCursorPageTurnLimit);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->items.size(), 39u);
  EXPECT_EQ(later->before->before_seq, 62u);
}

TEST(HistoryPage, SkipsRowsOutsideTheBoundOrSnapshot) {
  std::vector<history::HistoryItem> rows = {row(60), row(50), row(40), row(30)};
  rows[2].last_seq = 80;  // a version newer than the snapshot
  auto page = history::page_from_rows("s", 70, 50, rows, {}, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(first_seqs(*page), (std::vector<std::uint64_t>{30}));
  EXPECT_FALSE(page->before);
}

// A control item whose padding brings the empty page to exactly `bytes`.
history::HistoryItem control_for_base(std::size_t bytes) {
  history::HistoryPage probe;
  probe.session_id = "s";
  probe.snapshot_seq = 1000;
  probe.control_items.push_back(row(1, "approval", "x"));
  const std::size_t without = history::write_history_page(probe).size() - 1;
  return row(1, "approval", std::string(bytes - without, 'x'));
}

TEST(HistoryPage, BaseBudgetEdge) {
  EXPECT_TRUE(history::page_from_rows("s", 1000, history::kFirstPageBound, {},
                                      {control_for_base(1048064)}, 10));
  auto over = history::page_from_rows("s", 1000, history::kFirstPageBound, rows_from(9, 3),
                                      {control_for_base(1048065)}, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "pending session state exceeds history page budget");
}

TEST(HistoryPage, RunningSizeOfExactlyTheBudgetStillPlacesTheRow) {
  // Empty page: {"session_id":"s","snapshot_seq":1000,"items":[],"control_items":[],
  // "before":null}; the row then fills the rest to exactly 1,048,576.
  const std::size_t base = history::write_history_page(history::HistoryPage{"s", 1000}).size();
  const std::size_t room = history::kPageBytes - base - history::kCursorRoom - 1;
  const std::size_t small = row_bytes(row(10, "message", "x")) - 1;
  history::HistoryItem fits = row(10, "message", std::string(room - small, 'x'));
  ASSERT_EQ(row_bytes(fits), room);

  history::HistoryPage page = first_page({fits, row(9)});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0], fits);
  ASSERT_TRUE(page.before);
  EXPECT_EQ(page.before->before_seq, 10u);

  // One byte more does not fit after a placed row: the page ends before it.
  history::HistoryItem over = row(10, "message", std::string(room - small + 1, 'x'));
  history::HistoryPage stopped = first_page({row(11), over});
  EXPECT_EQ(first_seqs(stopped), (std::vector<std::uint64_t>{11}));
  ASSERT_TRUE(stopped.before);
  EXPECT_EQ(stopped.before->before_seq, 11u);
}

TEST(HistoryPage, OversizeFirstRowStillMovesTheCursor) {
  // A row no page can hold; following the cursor must not return the same page forever.
  history::HistoryItem huge = row(10, "tool", std::string(2 * 1048576, 'x'));
  history::HistoryPage page = first_page({huge, row(9), row(8)});
  // The stub is small: the rows after it still fit.
  ASSERT_EQ(first_seqs(page), (std::vector<std::uint64_t>{8, 9, 10}));
  EXPECT_FALSE(page.before);
  const history::HistoryItem& stub = page.items[2];
  EXPECT_EQ(stub.first_seq, 10u);
  EXPECT_EQ(stub.last_seq, 10u);
  EXPECT_TRUE(stub.detail_available);
  EXPECT_EQ(json::to_text(stub.item),
            R"({"body":{"text":"Open saved content to view this item."},"id":"i10","kind":"tool",)"
            R"("status":"completed"})");

  // A page asked with a cursor at that row starts below it.
  auto next = history::page_from_rows("s", 1000, 10, {row(9), row(8)}, {}, 20);
  ASSERT_TRUE(next);
  EXPECT_EQ(first_seqs(*next), (std::vector<std::uint64_t>{8, 9}));

  // Even when the control items leave almost no room, the stub goes on and the cursor moves.
  auto crowded =
      history::page_from_rows("s", 1000, 50, {huge, row(9)}, {control_for_base(1048064)}, 20);
  ASSERT_TRUE(crowded);
  EXPECT_EQ(first_seqs(*crowded), (std::vector<std::uint64_t>{10}));
  ASSERT_TRUE(crowded->before);
  EXPECT_EQ(crowded->before->before_seq, 10u);
}

TEST(HistoryPage, WritesTheCompactRecord) {
  history::HistoryPage page = first_page({row(2), row(1)}, {}, 7);
  page.before = history::HistoryCursor{"s", 7, 1};
  EXPECT_EQ(
      history::write_history_page(page),
      R"({"session_id":"s","snapshot_seq":7,"items":[)"
      R"({"first_seq":1,"last_seq":1,"item":{"id":"i1","kind":"message","status":"completed"},)"
      R"("detail_available":false},)"
      R"({"first_seq":2,"last_seq":2,"item":{"id":"i2","kind":"message","status":"completed"},)"
      R"("detail_available":false}],)"
      R"("control_items":[],"before":{"session_id":"s","snapshot_seq":7,"before_seq":1}})");
}

}  // namespace
