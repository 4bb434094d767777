// The event log: numbering, idempotent commands, writability, reads, and appends that store
// everything they imply or nothing.
#include <gtest/gtest.h>

#include <variant>

#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

class EventLogTest : public StoreTest {
 protected:
  EventLogTest() : StoreTest(Where::memory) {}

  // Applies a command that is expected to be new. A failure is reported here, but an
  // AlreadyApplied answer only yields a default Event, which is left to the caller's own checks.
  Event apply(std::string_view device, std::string_view command, std::string payload = "{}") {
    auto applied = store->apply_event_command("s1", device, command, "app.event", payload);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message);
    if (!applied || !std::holds_alternative<Event>(*applied)) return Event{};
    return std::get<Event>(*applied);
  }

  // Writes the outcome row directly, so it can hold text that applying a command would not store.
  void store_outcome(std::string_view command, std::string_view outcome) {
    auto locked = store->lock();
    auto statement = locked.connection().prepare(
        "INSERT INTO commands (session_id, device_id, command_id, outcome) "
        "VALUES ('s1', 'd', ?1, ?2)");
    // The outcome is bound as a blob because one case holds a byte that is not valid UTF-8.
    statement->text(1, command).blob(2, outcome);
    ASSERT_TRUE(statement->run().has_value());
  }
};

TEST_F(EventLogTest, EventsAreNumberedPerSession) {
  auto first = store->append("s1", "app.event", "{\"a\":1}", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->event_id, "s1:1");
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_FALSE(first->command_id.has_value());
  // Numbering belongs to the session: "s1" goes on to 2 while "s2" starts at 1, and the event id
  // joins the session and its seq with a colon.
  EXPECT_EQ(store->append("s1", "app.event", "{}", std::string("c")).value().seq, 2u);
  EXPECT_EQ(store->append("s2", "app.event", "{}", std::nullopt).value().event_id, "s2:1");
  EXPECT_EQ(store->latest_cursor("s1").value(), 2u);
  // The cursor is exclusive: reading after 0 gives both events, after 1 only the second, and after
  // 2 none.
  EXPECT_EQ(store->events_after("s1", 0).value(),
            (std::vector<Event>{*first, store->events_after("s1", 1).value().at(0)}));
  EXPECT_EQ(store->events_after("s1", 1).value().at(0).command_id, std::optional<std::string>("c"));
  EXPECT_TRUE(store->events_after("s1", 2).value().empty());
  EXPECT_EQ(count("SELECT typeof(payload) = 'blob' FROM events WHERE seq = 1"), 1);
}

TEST_F(EventLogTest, ACommandIsAppliedOncePerDeviceAndKey) {
  // Eleven events come first so that the command lands on seq 12 and its stored outcome, "12", is
  // plainly the decimal seq.
  for (int i = 0; i < 11; ++i) store->append("s1", "app.event", "{}", std::nullopt).value();
  Event applied = apply("d1", "c1");
  EXPECT_EQ(applied.seq, 12u);
  EXPECT_EQ(applied.command_id, std::optional<std::string>("c1"));
  EXPECT_EQ(store->command_outcome("s1", "d1", "c1").value(), std::optional<std::string>("12"));

  // The payload differs, yet the answer is AlreadyApplied: a repeat is recognised by session,
  // device and command id, and the new payload is neither compared nor stored.
  auto repeat = store->apply_event_command("s1", "d1", "c1", "app.event", "{\"other\":1}");
  ASSERT_TRUE(repeat.has_value());
  EXPECT_TRUE(std::holds_alternative<AlreadyApplied>(*repeat));
  EXPECT_EQ(store->latest_cursor("s1").value(), 12u);
  EXPECT_EQ(store->command_events("s1", "d1", "c1").value(), std::vector<Event>{applied});

  EXPECT_EQ(apply("d2", "c1").seq, 13u);  // another device: another command
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 2);
  EXPECT_TRUE(store->command_events("s1", "d3", "c1").value().empty());
  EXPECT_FALSE(store->command_outcome("s1", "d3", "c1").value().has_value());
}

TEST_F(EventLogTest, StoredOutcomesThatNameNoEventGiveNoEvents) {
  for (int i = 0; i < 3; ++i) store->append("s1", "app.event", "{}", std::nullopt).value();
  // An outcome must parse in full as an unsigned number; a leading plus or zero is accepted, a
  // space, minus or trailing letter is not. "4" parses but only three events exist.
  // 18446744073709551616 is 2^64 and overflows, while one less fits and still names no event. All
  // of these give an empty list, not an error.
  const struct {
    const char* outcome;
    std::size_t events;
  } cases[] = {{"3", 1},
               {"+3", 1},
               {"03", 1},
               {"", 0},
               {"+", 0},
               {"abc", 0},
               {"3x", 0},
               {"-3", 0},
               {" 3", 0},
               {"4", 0},
               {"18446744073709551616", 0},
               {"18446744073709551615", 0},
               {"\xff", 0}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own command id, so its outcome row cannot clash with an earlier one.
    const std::string command = "c" + std::to_string(n++);
    store_outcome(command, c.outcome);
    auto events = store->command_events("s1", "d", command);
    ASSERT_TRUE(events.has_value()) << c.outcome;
    EXPECT_EQ(events->size(), c.events) << c.outcome;
  }
}

TEST_F(EventLogTest, TrashedAndDeletedSessionsRefuseEveryWrite) {
  create_session("s1");
  // Applied while the session is still writable, so that the loop can repeat a command with a
  // recorded outcome.
  apply("d", "c1");
  exec("UPDATE session_meta SET trashed_at = 5 WHERE session_id = 's1'");
  // The first pass has only the trash mark; the second has the mark and a tombstone, and must
  // report the deletion.
  for (int deleted = 0; deleted < 2; ++deleted) {
    const char* message = deleted ? "session was permanently deleted" : "session is in Trash";
    auto appended = store->append("s1", "app.event", "{}", std::nullopt);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message, message);
    // A repeated command gets the refusal, not AlreadyApplied.
    auto repeated = store->apply_event_command("s1", "d", "c1", "app.event", "{}");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, message);
    auto fresh = store->apply_event_command("s1", "d", "c2", "app.event", "{}");
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().message, message);
    if (!deleted) exec("INSERT INTO deleted_sessions VALUES ('s1', 9)");  // both: tombstone wins
  }
  // Only the event and outcome from before the trashing remain, so none of the six refused writes
  // left anything.
  EXPECT_EQ(store->latest_cursor("s1").value(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 1);
  // A refusal must also end the transaction it began, or later writes on this connection would run
  // inside it.
  EXPECT_FALSE(store->lock().connection().in_transaction());
  // A session without a session row may be written.
  EXPECT_TRUE(store->append("no-row", "app.event", "{}", std::nullopt).has_value());
}

TEST_F(EventLogTest, WindowsAreBounded) {
  for (int i = 0; i < 250; ++i) store->append("s1", "app.event", "{}", std::nullopt).value();
  EXPECT_TRUE(store->events_window("s1", 0, 0).value().empty());
  // A request for 500 is cut to 200 events. Starting after 10, that is seq 11 to 210; after 245
  // only 246 to 250 are left.
  auto window = store->events_window("s1", 10, 500).value();
  ASSERT_EQ(window.size(), 200u);
  EXPECT_EQ(window.front().seq, 11u);
  EXPECT_EQ(window.back().seq, 210u);
  EXPECT_EQ(store->events_window("s1", 245, 500).value().size(), 5u);
  // The largest unsigned cursor does not fit SQLite's signed integers. Wrapped to -1 it would
  // match every event, so an empty answer shows that it is not wrapped.
  EXPECT_TRUE(store->events_after("s1", ~0ull).value().empty());
  EXPECT_EQ(store->latest_cursor("empty").value(), 0u);
}

TEST_F(EventLogTest, StoredRowsAreReadStrictly) {
  // A NULL command id and an empty one are different values and must stay so when read.
  exec(
      "INSERT INTO events VALUES ('s1', 1, 's1:1', 'app.event', NULL, X'7B7D');"
      "INSERT INTO events VALUES ('s1', 2, 's1:2', 'app.event', '', X'7B7D');");
  auto events = store->events_after("s1", 0).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].command_id.has_value());
  EXPECT_EQ(events[1].command_id, std::optional<std::string>(""));

  // SQLite keeps a type with each value, so text can end up in the payload column. One such row
  // fails the whole read and is not skipped. Index 5 counts from zero and means the sixth column.
  exec("INSERT INTO events VALUES ('s1', 3, 's1:3', 'app.event', NULL, '{}')");
  auto text_payload = store->events_after("s1", 0);
  ASSERT_FALSE(text_payload.has_value());
  EXPECT_EQ(text_payload.error().message,
            "invalid column type TEXT at index: 5, name: payload (expected BLOB)");
}

// A failure in the middle of an append (here the attention update, after the event, its
// outcome, the projection and the end of the active turn were written) stores none of them.
class FailedAppendTest : public StoreTest {};

TEST_F(FailedAppendTest, RollsBackTheEventItsOutcomeTheProjectionAndAttention) {
  create_session("s1");
  exec(
      "INSERT INTO harness_sessions (session_id, adapter_id, workspace, active_turn_id, "
      "updated_at) VALUES ('s1', 'codex', '/w', 't1', 0)");
  // These two appends take seq 1 and 2 and leave a turn and a command running, so completing the
  // turn has something to change in each table.
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  item("s1", R"({"id":"c1","kind":"command","status":"running"})");
  const auto attention_before = store->session_attention("s1").value();
  // The trigger is added after the setup events so that it hits only the append under test. ABORT
  // undoes just the failing statement and leaves the transaction open, so the earlier writes
  // disappear only if the store rolls back itself.
  exec(
      "CREATE TEMP TRIGGER inject AFTER UPDATE ON session_attention "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");

  const std::string done = R"({"id":"t1","kind":"turn","status":"completed"})";
  auto failed = store->apply_event_command("s1", "d", "k", "harness.item", done);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "injected failure");
  EXPECT_FALSE(store->lock().connection().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions"), 2);
  EXPECT_EQ(text("SELECT status FROM transcript_items WHERE item_id = 't1'"), "running");
  EXPECT_EQ(text("SELECT active_turn_id FROM harness_sessions"), "t1");
  EXPECT_EQ(store->session_attention("s1").value(), attention_before);

  exec("DROP TRIGGER inject");
  // The same device and command id must be accepted now. Had the failed attempt kept its outcome,
  // this would answer AlreadyApplied.
  auto applied = store->apply_event_command("s1", "d", "k", "harness.item", done);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(std::get<Event>(*applied).seq, 3u);  // the seq the failed attempt would have used
  EXPECT_EQ(text("SELECT active_turn_id FROM harness_sessions"), std::nullopt);
  // Completing the turn also settles the command that was still running in it.
  EXPECT_EQ(text("SELECT status FROM transcript_items WHERE item_id = 'c1'"), "cancelled");
  EXPECT_EQ(store->session_attention("s1").value()->latest_attention_seq, 3u);
}

}  // namespace
}  // namespace orbivel_agent::store::testing
