// The behaviour every EventStore must show, as a typed GoogleTest suite. A store's tests run it
// by naming a harness type:
//
//   struct SqliteHarness {
//     SqliteHarness();                                // a fresh, empty store
//     hub::EventStore& store();
//     void create_session(std::string_view id);       // whatever rows a session needs
//     void trash(std::string_view id);                // put a created session in Trash
//     void delete_permanently(std::string_view id);   // purge it, leaving a tombstone
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, EventStoreContract, ::testing::Types<SqliteHarness>);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "support/json/parse.hpp"

namespace agent_protocol_core::multi::hub::testing {

// Runs every test against whatever store the harness supplies, so the tests may use only the
// EventStore interface and the harness's own functions. GoogleTest builds a new fixture for each
// test, and with it a new harness.
template <typename Harness>
class EventStoreContract : public ::testing::Test {
 protected:
  // Two sessions, so that tests can show that sequence numbers, command keys and cursors of one
  // session do not carry over to the other.
  EventStoreContract() {
    harness.create_session("s1");
    harness.create_session("s2");
  }

  EventStore& store() { return harness.store(); }

  // For commands expected to append. A store error fails the test but does not stop it.
  // AlreadyApplied returns a blank Event without a failure of its own, so callers must check the
  // fields they rely on.
  Event apply(std::string_view session, std::string_view device, std::string_view command,
              std::string payload = "{}") {
    auto r = store().apply_event_command(session, device, command, "app.event", payload);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r || !std::holds_alternative<Event>(*r)) return Event{};
    return std::get<Event>(*r);
  }

  // Appends one version of an item without a command id. Versions that share an "id" in their JSON
  // belong to the same item.
  Event item(std::string_view session, std::string json) {
    auto r = store().append(session, "harness.item", std::move(json), std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : Event{};
  }

  // Lets payloads be compared as JSON values, so a store is free to choose its own spacing and key
  // order.
  static support::json::Value parsed(std::string_view text) {
    auto v = support::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : support::json::Value();
  }

  Harness harness;
};

// Only declares the suite: its tests run once a store's own test file instantiates it. Since the
// fixture is a template, the tests must reach its members through "this->".
TYPED_TEST_SUITE_P(EventStoreContract);

// Having no events is not an error: each read must succeed and return zero, an empty list or no
// outcome.
TYPED_TEST_P(EventStoreContract, AnEmptySessionHasNothing) {
  auto& store = this->store();
  EXPECT_EQ(store.latest_cursor("s1").value(), 0u);
  EXPECT_TRUE(store.events_after("s1", 0).value().empty());
  EXPECT_TRUE(store.events_window("s1", 0, 10).value().empty());
  EXPECT_TRUE(store.command_events("s1", "d", "c").value().empty());
  EXPECT_FALSE(store.command_outcome("s1", "d", "c").value().has_value());
}

TYPED_TEST_P(EventStoreContract, CommandsAppendOncePerKey) {
  auto& store = this->store();
  Event first = this->apply("s1", "dev-a", "c1", "{\"n\":1}");
  EXPECT_EQ(first.seq, 1u);
  // The event id is the session id, a colon and the seq, here "s1:1".
  EXPECT_EQ(first.event_id, "s1:1");
  EXPECT_EQ(first.kind, "app.event");
  EXPECT_EQ(first.command_id, std::optional<std::string>("c1"));
  EXPECT_EQ(first.payload, "{\"n\":1}");
  EXPECT_EQ(first.session_id, "s1");

  // The key is session, device and command id, and the payload is no part of it. Sending "n":2
  // under the same key is reported as already applied, and the event with "n":1 stays the only
  // one.
  auto again = store.apply_event_command("s1", "dev-a", "c1", "app.event", "{\"n\":2}");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<AlreadyApplied>(*again));
  EXPECT_EQ(store.latest_cursor("s1").value(), 1u);
  EXPECT_EQ(store.command_events("s1", "dev-a", "c1").value(), std::vector<Event>{first});
  // The recorded outcome is the seq of the appended event, written as decimal text.
  EXPECT_EQ(store.command_outcome("s1", "dev-a", "c1").value(), std::optional<std::string>("1"));

  // Another device, or another session, is another key; each session counts from 1.
  EXPECT_EQ(this->apply("s1", "dev-b", "c1").seq, 2u);
  EXPECT_EQ(this->apply("s2", "dev-a", "c1").seq, 1u);
  EXPECT_TRUE(store.command_events("s1", "dev-c", "c1").value().empty());
}

TYPED_TEST_P(EventStoreContract, ReadsAfterACursorAreBoundedAndAscending) {
  auto& store = this->store();
  for (int i = 0; i < 5; ++i) {
    auto r = store.append("s1", "app.event", "{}", std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->seq, static_cast<std::uint64_t>(i + 1));
    EXPECT_FALSE(r->command_id.has_value());
  }
  EXPECT_EQ(store.latest_cursor("s1").value(), 5u);
  // The cursor is exclusive: after 2 come 3, 4 and 5.
  auto after = store.events_after("s1", 2).value();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.front().seq, 3u);
  EXPECT_EQ(after.back().seq, 5u);
  // Starts after seq 1 and returns at most 2 events, so 2 and 3. A cursor at the end, such as 5,
  // or beyond it, such as 9, gives an empty list and not an error.
  auto window = store.events_window("s1", 1, 2).value();
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].seq, 2u);
  EXPECT_EQ(window[1].seq, 3u);
  EXPECT_TRUE(store.events_window("s1", 5, 10).value().empty());
  EXPECT_TRUE(store.events_after("s1", 9).value().empty());
}

// Both ways of writing must be refused, since append does not pass through the command path. The
// message tells Trash from permanent deletion.
TYPED_TEST_P(EventStoreContract, TrashedAndDeletedSessionsRefuseWrites) {
  auto& store = this->store();
  this->harness.trash("s1");
  auto trashed = store.apply_event_command("s1", "d", "c", "app.event", "{}");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error().message, "session is in Trash");
  auto appended = store.append("s1", "app.event", "{}", std::nullopt);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message, "session is in Trash");

  this->harness.delete_permanently("s2");
  auto deleted = store.apply_event_command("s2", "d", "c", "app.event", "{}");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message, "session was permanently deleted");
  EXPECT_FALSE(store.append("s2", "app.event", "{}", std::nullopt).has_value());
}

TYPED_TEST_P(EventStoreContract, AppendsUpdateTheAttentionRecord) {
  auto& store = this->store();
  this->apply("s1", "d", "c");
  auto attention = store.session_attention("s1");
  ASSERT_TRUE(attention.has_value());
  // The outer value says that the read succeeded, the inner one that a record exists after the
  // first command.
  EXPECT_TRUE(attention->has_value());
}

TYPED_TEST_P(EventStoreContract, ItemEventsComeBackFoldedAndPreviewed) {
  auto& store = this->store();
  this->item(
      "s1", R"({"id":"cmd","kind":"command","status":"running","body":{"line":"ls","exit":null}})");
  // This version leaves out "line", yet the public form still has it next to the new "exit".
  // Versions are merged by field, and historyFirstSeq keeps pointing at seq 1, where the item
  // began.
  Event done =
      this->item("s1", R"({"id":"cmd","kind":"command","status":"completed","body":{"exit":0}})");
  auto public_form = store.history_event(done);
  ASSERT_TRUE(public_form.has_value());
  EXPECT_EQ(public_form->seq, 2u);
  EXPECT_EQ(public_form->event_id, done.event_id);
  EXPECT_EQ(public_form->kind, "harness.item");
  EXPECT_EQ(this->parsed(public_form->payload),
            this->parsed(R"({"id":"cmd","kind":"command","status":"completed",)"
                         R"("body":{"exit":0,"line":"ls"},)"
                         R"("historyFirstSeq":1,"historyDetailAvailable":false})"));

  // Other events are previewed: an oversized payload becomes "{}".
  Event big;
  big.seq = 3;
  big.kind = "app.event";
  big.payload = std::string(32769, 'x');
  big.session_id = "s1";
  EXPECT_EQ(store.history_event(big).value().payload, "{}");
}

TYPED_TEST_P(EventStoreContract, HistoryPagesShowOneSnapshot) {
  auto& store = this->store();
  this->item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  this->item("s1", R"({"id":"m1","kind":"message","status":"completed","body":{"text":"a"}})");
  this->item("s1", R"({"id":"ap","kind":"approval","status":"pending"})");

  history::HistoryRequest first{"s1", std::nullopt};
  auto page = store.history_page(first);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->snapshot_seq, 3u);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].first_seq, 1u);  // oldest first
  EXPECT_EQ(page->items[2].first_seq, 3u);
  // The completed message is left out, because control items are those still open.
  ASSERT_EQ(page->control_items.size(), 2u);  // the running turn and the pending approval
  EXPECT_EQ(page->control_items[0].first_seq, 1u);
  EXPECT_EQ(page->control_items[1].first_seq, 3u);
  EXPECT_FALSE(page->before.has_value());

  // A later version does not show on a page of the earlier snapshot.
  this->item("s1", R"({"id":"m1","kind":"message","status":"completed","body":{"text":"b"}})");
  // Leaves out the item that began at seq 3, so the turn and the message remain. The message must
  // show last_seq 2, although its newer version now exists at seq 4.
  history::HistoryRequest older{"s1", history::HistoryCursor{"s1", 3, 3}};
  auto cursor_page = store.history_page(older);
  ASSERT_TRUE(cursor_page.has_value()) << cursor_page.error().message;
  EXPECT_TRUE(cursor_page->control_items.empty());
  ASSERT_EQ(cursor_page->items.size(), 2u);
  EXPECT_EQ(cursor_page->items[1].last_seq, 2u);

  // A cursor from another session, one holding a 0, and one holding 5 when the latest event is 4.
  // Each must be refused and not adjusted to something valid.
  for (const auto& bad : {history::HistoryCursor{"s2", 3, 3}, history::HistoryCursor{"s1", 3, 0},
                          history::HistoryCursor{"s1", 5, 3}}) {
    auto refused = store.history_page(history::HistoryRequest{"s1", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid history cursor");
  }
}

TYPED_TEST_P(EventStoreContract, DetailsReadTheVersionOfTheSnapshot) {
  auto& store = this->store();
  this->item("s1", R"({"id":"m1","kind":"message","status":"completed","body":{"text":"first"}})");
  this->item("s1", R"({"id":"m1","kind":"message","status":"completed","body":{"text":"second"}})");
  // The third value is the snapshot. At 1 only the first version of "m1" exists, at 2 the second
  // has replaced it.
  auto chunk = store.history_detail(history::DetailRequest{"s1", "m1", 1, 0});
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  EXPECT_EQ(chunk->text, "first");
  EXPECT_FALSE(chunk->next_offset.has_value());
  EXPECT_EQ(store.history_detail(history::DetailRequest{"s1", "m1", 2, 0}).value().text, "second");
  EXPECT_FALSE(store.history_detail(history::DetailRequest{"s1", "nope", 2, 0}).has_value());
  // The text "second" has six characters, so offset 99 is an error and not an empty last chunk.
  EXPECT_FALSE(store.history_detail(history::DetailRequest{"s1", "m1", 2, 99}).has_value());
}

// GoogleTest needs every test of the suite named here. A new TYPED_TEST_P must be added to this
// list, or the registration check fails.
REGISTER_TYPED_TEST_SUITE_P(EventStoreContract, AnEmptySessionHasNothing, CommandsAppendOncePerKey,
                            ReadsAfterACursorAreBoundedAndAscending,
                            TrashedAndDeletedSessionsRefuseWrites, AppendsUpdateTheAttentionRecord,
                            ItemEventsComeBackFoldedAndPreviewed, HistoryPagesShowOneSnapshot,
                            DetailsReadTheVersionOfTheSnapshot);

}  // namespace agent_protocol_core::multi::hub::testing
