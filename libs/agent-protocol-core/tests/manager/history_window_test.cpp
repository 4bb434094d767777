/*
 * Checks how HistoryWindow builds itself from a first page with install and grows with merge,
 * whose flag is true for an older page and false for a repeated first page. The cases cover which
 * pages are refused, how versions of one id compete, and which end is trimmed once the item or
 * byte limit is passed. Small builders supply pages of session "s1", by default at snapshot 5000,
 * so each test spells out only the values it is about.
 */
#include "agent_protocol_core/multi/manager/history_window.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace agent_protocol_core::multi::manager {
namespace {

namespace json = support::json;

// The defaults give a completed message, which is unprotected and may be trimmed. Kind and status
// are set by the tests that need a protected item.
HistoryItem item(std::string id, std::uint64_t first, std::uint64_t last,
                 std::string kind = "message", std::string status = "completed") {
  json::Object object{{"id", id}, {"kind", kind}, {"status", status}};
  return HistoryItem{first, last, json::Value(std::move(object)), false};
}

HistoryItem running_turn(std::string id, std::uint64_t seq) {
  return item(std::move(id), seq, seq, "turn", "running");
}

HistoryCursor cursor(std::uint64_t snapshot, std::uint64_t before_seq) {
  return HistoryCursor{"s1", snapshot, before_seq};
}

// The default snapshot matches the 5000 used in most cursors here. A test that changes one usually
// has to change the other.
HistoryPage page(std::vector<HistoryItem> items, std::optional<HistoryCursor> before,
                 std::vector<HistoryItem> control = {}, std::uint64_t snapshot = 5000) {
  return HistoryPage{"s1", snapshot, std::move(items), std::move(control), std::move(before)};
}

// Reads each id without a check, which holds because install and merge refuse items that lack a
// string id.
std::vector<std::string> ids(const HistoryWindow& window) {
  std::vector<std::string> out;
  for (const HistoryItem& held : window.items) out.push_back(*held.item.find("id")->if_string());
  return out;
}

// Zero padding makes text order agree with number order up to 99999, so the order by id can't
// contradict the order by first_seq.
std::string id_of(int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "i%05d", i);
  return buffer;
}

// `count` unprotected items with first_seq from..from+count-1.
std::vector<HistoryItem> run(int from, int count) {
  std::vector<HistoryItem> items;
  for (int i = from; i < from + count; ++i) items.push_back(item(id_of(i), i, i));
  return items;
}

TEST(HistoryWindow, InstallKeepsThePageCursorOrItsAbsence) {
  // A page without items still carries its cursor into the window, so loading older pages can go
  // on from there.
  auto empty = HistoryWindow::install(page({}, cursor(5000, 40)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->before, cursor(5000, 40));
  EXPECT_EQ(empty->snapshot_seq, 5000u);
  EXPECT_FALSE(empty->has_newer);

  auto last = HistoryWindow::install(page(run(10, 3), std::nullopt));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->before);
  // Nothing older exists, so no older page can extend it, not even an empty one.
  EXPECT_EQ(last->merge(page({}, std::nullopt), true).error(), kNotPreceding);
  EXPECT_EQ(last->merge(page(run(1, 2), std::nullopt), true).error(), kNotPreceding);
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"i00010", "i00011", "i00012"}));
}

TEST(HistoryWindow, OlderPageMustPrecedeTheBoundaryButControlItemsAreExempt) {
  auto window = HistoryWindow::install(page(run(10, 3), cursor(5000, 10)));
  ASSERT_TRUE(window);
  const HistoryWindow before = *window;
  // The boundary is exclusive: an item that starts at 10 does not precede a window whose cursor
  // says 10.
  EXPECT_EQ(window->merge(page({item("x", 10, 10)}, cursor(5000, 5)), true).error(), kNotPreceding);
  EXPECT_EQ(*window, before);

  // Only control items, whatever they hold: accepted; the page's cursor replaces the window's.
  ASSERT_TRUE(window->merge(page({}, std::nullopt, {running_turn("t", 4000)}), true));
  EXPECT_EQ(ids(*window), (std::vector<std::string>{"i00010", "i00011", "i00012", "t"}));
  EXPECT_FALSE(window->before);
}

TEST(HistoryWindow, OtherSessionOrSnapshotIsRefused) {
  auto window = HistoryWindow::install(page(run(10, 3), cursor(5000, 10)));
  ASSERT_TRUE(window);
  const HistoryWindow before = *window;
  // Page and cursor agree on 4999, so the only mismatch is with the window's own snapshot of 5000.
  HistoryPage other_snapshot = page(run(1, 2), cursor(4999, 1), {}, 4999);
  EXPECT_EQ(window->merge(other_snapshot, true).error(), kOtherSnapshot);
  HistoryPage other_session = page(run(1, 2), cursor(5000, 1));
  other_session.session_id = "s2";
  EXPECT_EQ(window->merge(other_session, false).error(), kOtherSnapshot);
  EXPECT_EQ(*window, before);
}

TEST(HistoryWindow, EachIdKeepsItsNewestVersion) {
  auto window = HistoryWindow::install(page({item("a", 5, 7), item("b", 6, 6)}, cursor(5000, 5)));
  ASSERT_TRUE(window);
  // A first page again: "a" at a lower and "b" at an equal last_seq are discarded, "c" is new.
  HistoryItem stale_a = item("a", 5, 6, "message", "stale");
  HistoryItem equal_b = item("b", 6, 6, "message", "equal");
  ASSERT_TRUE(window->merge(page({stale_a, equal_b, item("c", 8, 8)}, cursor(5000, 5)), false));
  ASSERT_EQ(ids(*window), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*window->items[0].item.find("status"), json::Value("completed"));
  EXPECT_EQ(*window->items[1].item.find("status"), json::Value("completed"));

  // Ends at 9, above the held 7, so the entire item is replaced.
  HistoryItem newer_a = item("a", 5, 9, "message", "newer");
  ASSERT_TRUE(window->merge(page({newer_a}, cursor(5000, 5)), false));
  EXPECT_EQ(window->items[0], newer_a);

  // Within one page a control item replaces a page item only with a strictly higher last_seq.
  auto fresh = HistoryWindow::install(
      page({item("p", 3, 4), item("q", 3, 4)}, std::nullopt,
           {item("p", 3, 4, "turn", "control"), item("q", 3, 5, "turn", "running")}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->items[0].item.find("status"), json::Value("completed"));
  EXPECT_EQ(*fresh->items[1].item.find("status"), json::Value("running"));
}

// Items are ordered by first_seq, then by id. "0" comes first because it starts at 2, although its
// last_seq of 9 is the highest.
TEST(HistoryWindow, EqualFirstSeqStandsInIdOrder) {
  auto window = HistoryWindow::install(
      page({item("b", 4, 4), item("a", 4, 4), item("0", 2, 9)}, std::nullopt));
  ASSERT_TRUE(window);
  EXPECT_EQ(ids(*window), (std::vector<std::string>{"0", "a", "b"}));
}

TEST(HistoryWindow, OneInvalidItemRefusesTheWholePage) {
  auto no_id = item("x", 3, 3);
  no_id.item.if_object()->erase("id");
  auto numeric_id = item("x", 3, 3);
  (*numeric_id.item.if_object())["id"] = json::Value(7);
  auto not_object = HistoryItem{3, 3, json::Value("x"), false};
  // Covers a missing, a numeric and an empty id, a first_seq of 0, a last_seq below first_seq, and
  // an item that isn't an object.
  const std::vector<HistoryItem> invalid = {no_id,           numeric_id,      item("", 3, 3),
                                            item("x", 0, 3), item("x", 4, 3), not_object};
  for (const HistoryItem& bad : invalid) {
    SCOPED_TRACE(json::write_text(bad));
    auto window = HistoryWindow::install(page(run(10, 2), cursor(5000, 10)));
    ASSERT_TRUE(window);
    const HistoryWindow before = *window;
    // The valid item "ok" stands before the bad one, so a merge that added items as it checked
    // them would show up in the comparison below.
    EXPECT_EQ(window->merge(page({item("ok", 2, 2), bad}, cursor(5000, 1)), true).error(),
              kInvalidHistoryItem);
    EXPECT_EQ(*window, before);
    // Control items are exempt from the boundary rule but not from validation.
    EXPECT_EQ(window->merge(page({}, cursor(5000, 1), {bad}), false).error(), kInvalidHistoryItem);
    EXPECT_EQ(*window, before);
    EXPECT_EQ(HistoryWindow::install(page({bad}, std::nullopt)).error(), kInvalidHistoryItem);
  }
}

TEST(HistoryWindow, FirstPageOverTheCountDropsTheOldest) {
  // Seqs 1 to 1001 are one over the limit of 1000. Item 1 goes and the cursor moves from 1 to 2,
  // so that the next older page can bring it back.
  auto window = HistoryWindow::install(page(run(1, 1001), cursor(5000, 1)));
  ASSERT_TRUE(window);
  ASSERT_EQ(window->items.size(), kWindowItems);
  EXPECT_EQ(window->items.front().first_seq, 2u);
  EXPECT_EQ(window->before, cursor(5000, 2));
  EXPECT_EQ(window->snapshot_seq, 5000u);
  // Trimming at the old end leaves the newest items in place, so nothing newer is missing.
  EXPECT_FALSE(window->has_newer);
}

TEST(HistoryWindow, OlderPageOverTheCountDropsTheNewest) {
  auto window = HistoryWindow::install(page(run(201, 800), cursor(5000, 201)));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->merge(page(run(11, 190), cursor(5000, 11)), true));
  // 800 items from 201 to 1000 plus 190 from 11 to 200 make 990. The ten added next reach the
  // limit exactly, which must not trim anything.
  ASSERT_EQ(window->items.size(), 990u);

  ASSERT_TRUE(window->merge(page(run(1, 10), cursor(5000, 1)), true));
  EXPECT_EQ(window->items.size(), kWindowItems);
  EXPECT_FALSE(window->has_newer);

  auto full = HistoryWindow::install(page(run(11, 1000), cursor(5000, 11)));
  ASSERT_TRUE(full);
  // When reading backwards the item just fetched has to stay, so the trim takes the other end and
  // has_newer records the gap.
  ASSERT_TRUE(full->merge(page({item("old", 5, 5)}, cursor(5000, 5)), true));
  ASSERT_EQ(full->items.size(), kWindowItems);
  EXPECT_EQ(full->items.front().first_seq, 5u);
  EXPECT_EQ(full->items.back().first_seq, 1009u);  // 1010, the newest, went
  EXPECT_EQ(full->before, cursor(5000, 5));        // as the page gave it
  EXPECT_TRUE(full->has_newer);
}

// Items whose compact records add up to exactly `total` bytes.
std::vector<HistoryItem> sized(int count, std::size_t total) {
  // Needs a positive count and a total no smaller than the items take with an empty text. The text
  // member is added before measuring, so its key and quotes are already in the sum.
  std::vector<HistoryItem> items = run(1, count);
  std::size_t sum = 0;
  for (HistoryItem& held : items) {
    (*held.item.if_object())["text"] = json::Value(std::string());
    sum += item_size(held);
  }
  // Each 'x' adds one byte to its item's record.
  const std::size_t pad = (total - sum) / count;
  for (HistoryItem& held : items)
    *(*held.item.if_object())["text"].if_string() = std::string(pad, 'x');
  // The division rounds down. With 3 items and 10 bytes to spread, each gets 3 and the last one
  // gets the remaining 1.
  const std::size_t rest = total - sum - pad * count;
  (*items.back().item.if_object())["text"].if_string()->append(rest, 'x');
  return items;
}

TEST(HistoryWindow, ExactlyAtBothLimitsIsKept) {
  std::vector<HistoryItem> items = sized(1000, kWindowBytes);
  std::size_t sum = 0;
  for (const HistoryItem& held : items) sum += item_size(held);
  ASSERT_EQ(sum, kWindowBytes);
  auto window = HistoryWindow::install(page(items, cursor(5000, 1)));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->items.size(), 1000u);
  EXPECT_EQ(window->before, cursor(5000, 1));

  // One byte more: the oldest item goes.
  (*items.back().item.if_object())["text"].if_string()->push_back('x');
  auto over = HistoryWindow::install(page(items, cursor(5000, 1)));
  ASSERT_TRUE(over);
  // The extra byte sits on the newest item, yet the oldest is the one dropped, as with the count
  // limit.
  EXPECT_EQ(over->items.size(), 999u);
  EXPECT_EQ(over->before, cursor(5000, 2));
}

TEST(HistoryWindow, ProtectedItemsAreNeverDropped) {
  std::vector<HistoryItem> items;
  for (int i = 1; i <= 300; ++i) items.push_back(running_turn(id_of(i), i));
  // 300 protected and 900 unprotected items are 200 over the limit. Items 301 to 500 go, so index
  // 300 holds item 501, and the cursor follows the dropped items even though older protected ones
  // remain.
  for (HistoryItem& held : run(301, 900)) items.push_back(std::move(held));
  auto window = HistoryWindow::install(page(items, cursor(5000, 1)));
  ASSERT_TRUE(window);
  ASSERT_EQ(window->items.size(), 1000u);
  EXPECT_EQ(window->items[299].first_seq, 300u);  // every protected one kept
  EXPECT_EQ(window->items[300].first_seq, 501u);  // the 200 oldest unprotected went
  EXPECT_EQ(window->before, cursor(5000, 501));

  // All 1100 items are protected, so the window stays above its limit of 1000. With nothing
  // dropped the cursor stays at 1, and a further merge doesn't trim either.
  std::vector<HistoryItem> only_protected;
  for (int i = 1; i <= 1100; ++i) {
    HistoryItem pending = item(id_of(i), i, i, i % 2 ? "approval" : "question", "pending");
    (*pending.item.if_object())["text"] = json::Value(std::string(10000, 'x'));
    only_protected.push_back(std::move(pending));
  }
  auto all = HistoryWindow::install(page(only_protected, cursor(5000, 1)));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 1100u);
  EXPECT_EQ(all->before, cursor(5000, 1));
  ASSERT_TRUE(all->merge(page({}, cursor(5000, 1)), false));
  EXPECT_EQ(all->items.size(), 1100u);
}

TEST(HistoryWindow, ProtectionIsExact) {
  struct Case {
    std::string kind, status;
    bool is_protected;
  };
  // Kind and status must match as a pair and by case: "pending" protects an approval but not a
  // turn, and "Turn" is not "turn".
  const Case cases[] = {{"turn", "running", true},      {"turn", "completed", false},
                        {"approval", "pending", true},  {"question", "pending", true},
                        {"approval", "Pending", false}, {"turn", "pending", false},
                        {"message", "running", false},  {"Turn", "running", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected(item("x", 1, 1, c.kind, c.status)), c.is_protected)
        << c.kind << "/" << c.status;
  }
  // A status that isn't a string, or a missing kind, leaves the item unprotected and raises no
  // error.
  HistoryItem numeric_status = item("x", 1, 1, "turn", "running");
  (*numeric_status.item.if_object())["status"] = json::Value(1);
  EXPECT_FALSE(is_protected(numeric_status));
  HistoryItem no_kind = item("x", 1, 1, "turn", "running");
  no_kind.item.if_object()->erase("kind");
  EXPECT_FALSE(is_protected(no_kind));
}

TEST(HistoryWindow, OldestEndTrimKeepsTheSnapshotOfItsCursor) {
  // An item newer than the page's snapshot (pages of the agent never hold one) raises the
  // window's snapshot, so the next older page is asked of, and checked against, that snapshot.
  std::vector<HistoryItem> items = run(1, 1001);
  // The last item ends at 7000, above the page's 5000. Being the newest, it survives the trim of
  // item 1, which moves the cursor to 2.
  items.back().last_seq = 7000;
  auto window = HistoryWindow::install(page(items, cursor(5000, 1)));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->snapshot_seq, 7000u);
  const HistoryCursor raised{"s1", 7000, 2};
  EXPECT_EQ(window->before, raised);
  // This page has the default snapshot 5000 and is refused against 7000. The same item in a page
  // at 7000 is accepted, since it starts at 1, before the boundary of 2.
  EXPECT_EQ(window->merge(page({item("old", 1, 1)}, std::nullopt), true).error(), kOtherSnapshot);
  EXPECT_TRUE(window->merge(page({item("old", 1, 1)}, std::nullopt, {}, 7000), true));
}

}  // namespace
}  // namespace agent_protocol_core::multi::manager
