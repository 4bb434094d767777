/*
 * Checks how a session's harness row is saved, read and replaced, and when its harness may still
 * be changed. SwitchRule is tested first on in-memory items: observe() takes them in log order,
 * then may_switch() gives the verdict. The fixture tests then put items and rows in a store and
 * ask the same question through can_switch_harness, which also looks at the row's active turn. The
 * row has three writers: one for the whole row, one for the provider's fields, and one for the
 * active turn. The tests pin which fields each may touch and that a trashed session refuses them
 * all.
 */
#include "store/harness_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/permission_policy.hpp"
#include "store/trash.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

using adapter_protocol::capabilities::AdapterState;
using adapter_protocol::item::Item;
using adapter_protocol::item::ItemStatus;

// The last status seen for an id decides. An approval that goes pending then completed allows the
// switch, while completed then pending forbids it. A message or a turn forbids it even when
// completed, and a notice or command has no influence even while running.
TEST(SwitchRule, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool may_switch;
  } cases[] = {
      {"no items", {}, true},
      {"settled approval and question",
       {Item("a1", "approval", ItemStatus::pending), Item("a1", "approval", ItemStatus::completed),
        Item("q1", "question", ItemStatus::cancelled)},
       true},
      {"approval pending at last", {Item("a1", "approval", ItemStatus::pending)}, false},
      {"approval settled then pending again",
       {Item("a1", "approval", ItemStatus::completed), Item("a1", "approval", ItemStatus::pending)},
       false},
      {"a message", {Item("m1", "message", ItemStatus::completed)}, false},
      {"a turn", {Item("t1", "turn", ItemStatus::completed)}, false},
      {"other kinds only",
       {Item("n1", "notice", ItemStatus::failed), Item("c1", "command", ItemStatus::running)},
       true},
  };
  for (const Case& c : cases) {
    // A fresh rule per case, because observe() accumulates state and a message from one case would
    // forbid the switch in the next.
    harness_sessions::SwitchRule rule;
    for (const Item& item : c.items) rule.observe(item);
    EXPECT_EQ(rule.may_switch(), c.may_switch) << c.name;
  }
}

// The result of observe() tells whether the answer is still open. It is true after a settled
// approval, false from the first turn on, and stays false for the harmless notice that follows, so
// a caller can stop reading a session's items at the first false.
TEST(SwitchRule, TurnSettlesTheAnswer) {
  harness_sessions::SwitchRule rule;
  EXPECT_TRUE(rule.observe(Item("a1", "approval", ItemStatus::completed)));
  EXPECT_FALSE(rule.observe(Item("t1", "turn", ItemStatus::running)));
  EXPECT_FALSE(rule.observe(Item("x", "notice", ItemStatus::completed)));
  EXPECT_FALSE(rule.may_switch());
}

class HarnessSessionsTest : public testing::StoreTest {
 protected:
  // The smallest row the tests use: provider session, adapter state, model, reasoning option and
  // active turn stay unset. Comparing a loaded row with row() therefore also proves that those
  // fields came back empty.
  HarnessSessionRow row(std::string session = "s1") {
    HarnessSessionRow out;
    out.session_id = std::move(session);
    out.adapter_id = "codex";
    out.workspace = "/work/project";
    return out;
  }

  // Keeps two outcomes apart: a missing row is a plain nullopt, whereas a read error also fails
  // the test before it is turned into nullopt. The error text is read only when the expectation
  // fails, since the streamed part is not evaluated otherwise.
  std::optional<HarnessSessionRow> load(std::string_view session = "s1") {
    auto loaded = load_harness_session(*store, session);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? *loaded : std::nullopt;
  }

  // A store error fails the test and then counts as "no", so it can't pass for a permitted switch.
  bool may_switch(std::string_view session = "s1") {
    auto answer = can_switch_harness(*store, session);
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer && *answer;
  }

  // ASSERT_TRUE returns from this helper only; the calling test goes on after a failure.
  void trash(std::string_view session) {
    auto trashed = trash_session(*store, session, 1000, 2'592'000, "d1", "trash-1", "ok");
    ASSERT_TRUE(trashed.has_value());
  }
};

TEST_F(HarnessSessionsTest, RowRoundTripsAndMissingRowIsNone) {
  EXPECT_EQ(load(), std::nullopt);
  HarnessSessionRow full = row();
  full.provider_session_id = "p1";
  full.adapter_state = AdapterState{3, "abc"};
  full.model_id = "m1";
  full.reasoning_option_id = "high";
  full.active_turn_id = "turn-1";
  ASSERT_TRUE(save_harness_session(*store, full).has_value());
  EXPECT_EQ(load(), full);
  // Compares the raw column text, so the key names, their order and the absence of spaces are
  // fixed as the stored format, not just the round trip.
  EXPECT_EQ(text("SELECT adapter_state FROM harness_sessions"),
            R"({"schemaVersion":3,"bytes":"abc"})");

  // Saving without an active turn clears the recorded one.
  ASSERT_TRUE(save_harness_session(*store, row()).has_value());
  EXPECT_EQ(load(), row());
}

TEST_F(HarnessSessionsTest, DamagedAdapterStateReadsAsNone) {
  HarnessSessionRow saved = row();
  saved.adapter_state = AdapterState{1, "x"};
  ASSERT_TRUE(save_harness_session(*store, saved).has_value());
  // The replacement is valid JSON but has a negative version and no bytes. Only the adapter state
  // is lost: the row itself still loads, without an error.
  exec("UPDATE harness_sessions SET adapter_state = '{\"schemaVersion\":-1}'");
  EXPECT_EQ(load(), row());
}

TEST_F(HarnessSessionsTest, ProviderSaveKeepsTheStoredActiveTurn) {
  ASSERT_TRUE(save_harness_session(*store, row()).has_value());
  ASSERT_TRUE(set_active_turn(*store, "s1", "turn-1").has_value());

  // The runtime read the row while turn-1 ran; the turn ends before its provider save lands.
  HarnessSessionRow read_earlier = *load();
  ASSERT_TRUE(set_active_turn(*store, "s1", std::nullopt).has_value());
  // read_earlier still carries turn-1 in active_turn_id. The provider save has to ignore that
  // field, or it would bring back a turn that has already ended.
  read_earlier.adapter_state = AdapterState{2, "state"};
  read_earlier.model_id = "m2";
  ASSERT_TRUE(save_harness_provider(*store, read_earlier).has_value());

  HarnessSessionRow expected = row();
  expected.adapter_state = AdapterState{2, "state"};
  expected.model_id = "m2";
  EXPECT_EQ(load(), expected);

  // It also leaves a running turn in place, and creates a row without one.
  ASSERT_TRUE(set_active_turn(*store, "s1", "turn-2").has_value());
  // The reverse of the stale turn above: the passed row now has no turn while the store holds
  // turn-2, so a save that copied the field would wipe it.
  read_earlier.active_turn_id.reset();
  ASSERT_TRUE(save_harness_provider(*store, read_earlier).has_value());
  EXPECT_EQ(load()->active_turn_id, "turn-2");
  HarnessSessionRow fresh = row("s2");
  fresh.active_turn_id = "ignored";
  ASSERT_TRUE(save_harness_provider(*store, fresh).has_value());
  EXPECT_EQ(load("s2")->active_turn_id, std::nullopt);
}

TEST_F(HarnessSessionsTest, ActiveTurnWithoutRowChangesNothing) {
  // With no row to update the call succeeds and inserts nothing, so success doesn't prove that a
  // turn was recorded.
  ASSERT_TRUE(set_active_turn(*store, "s1", "turn-1").has_value());
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(HarnessSessionsTest, WritesToTrashedOrDeletedSessionsAreRefused) {
  create_session("s1");
  ASSERT_TRUE(save_harness_session(*store, row()).has_value());
  // The order matters: the same calls are refused with the Trash message first, and after the
  // purge with the message for a permanent deletion.
  trash("s1");
  EXPECT_EQ(set_active_turn(*store, "s1", "t").error().message, "session is in Trash");
  EXPECT_EQ(save_harness_session(*store, row()).error().message, "session is in Trash");
  EXPECT_EQ(save_harness_provider(*store, row()).error().message, "session is in Trash");
  EXPECT_EQ(replace_empty_harness(*store, row(), "codex").error().message, "session is in Trash");
  EXPECT_TRUE(load().has_value());  // reads are not refused
  EXPECT_TRUE(may_switch());

  ASSERT_TRUE(purge_session(*store, "s1", 1001, "d1", "purge-1", "ok").has_value());
  EXPECT_EQ(save_harness_session(*store, row()).error().message, "session was permanently deleted");
  EXPECT_EQ(save_harness_provider(*store, row()).error().message,
            "session was permanently deleted");
  // Clearing the turn is refused just like setting one.
  EXPECT_EQ(set_active_turn(*store, "s1", std::nullopt).error().message,
            "session was permanently deleted");
}

TEST_F(HarnessSessionsTest, SwitchFollowsStoredItemsAndActiveTurn) {
  create_session("s1");
  EXPECT_TRUE(may_switch());
  item("s1", R"({"id":"a1","kind":"approval","status":"pending"})");
  EXPECT_FALSE(may_switch());
  // Same id as the pending approval, so this settles a1 rather than adding a second item. Once the
  // question is cancelled too, nothing is open and the switch is allowed again.
  item("s1", R"({"id":"a1","kind":"approval","status":"completed"})");
  item("s1", R"({"id":"q1","kind":"question","status":"cancelled"})");
  EXPECT_TRUE(may_switch());
  item("s1", R"({"id":"m1","kind":"message","status":"completed"})");
  EXPECT_FALSE(may_switch());

  // An active turn rules it out before any event is stored.
  ASSERT_TRUE(save_harness_session(*store, row("s2")).has_value());
  ASSERT_TRUE(set_active_turn(*store, "s2", "turn-1").has_value());
  EXPECT_FALSE(may_switch("s2"));
}

TEST_F(HarnessSessionsTest, SwitchFailsOnAPayloadThatIsNoItem) {
  item("s1", R"({"id":"a1","kind":"approval"})");
  auto answer = can_switch_harness(*store, "s1");
  ASSERT_FALSE(answer.has_value());
  // Column 29 is the closing brace of the 29-character payload, where the parser finds that the
  // field never came. The bad payload surfaces as an error instead of being skipped or read as
  // "no".
  EXPECT_EQ(answer.error().message, "missing field `status` at line 1 column 29");
}

TEST_F(HarnessSessionsTest, UnfinishedTurnsAreTheRunningTurnItems) {
  item("s1", R"({"id":"t1","kind":"turn","status":"completed"})");
  item("s1", R"({"id":"t2","kind":"turn","status":"running"})");
  item("s1", R"({"id":"c1","kind":"command","status":"running"})");
  auto ids = unfinished_turn_ids(*store, "s1");
  ASSERT_TRUE(ids.has_value());
  // t1 is left out because it completed, and c1 because it is a command, although it is running.
  EXPECT_EQ(*ids, std::vector<std::string>{"t2"});
}

TEST_F(HarnessSessionsTest, ReplaceEmptyHarnessMovesTheSession) {
  create_session("s1");  // harness "codex"
  auto set = apply_permission_mode_command(
      *store, "s1", "d1", "c1", 0, adapter_protocol::capabilities::PermissionMode::full_access);
  ASSERT_TRUE(set.has_value());
  // Fills the applied-state columns by hand, so that the nulls checked after the replacement prove
  // a reset and not merely columns that were never set.
  exec(
      "UPDATE session_permissions SET effective_mode = 'full_access', applied_revision = 1, "
      "receipt_json = '{}', apply_error = 'e'");
  HarnessSessionRow old_row = row();
  old_row.provider_session_id = "p-old";
  ASSERT_TRUE(save_harness_session(*store, old_row).has_value());

  HarnessSessionRow next = row();
  next.adapter_id = "claude";
  next.model_id = "m1";
  // The last argument is the harness the caller believes is current; it has to match the stored
  // one for the replacement to go through.
  ASSERT_TRUE(replace_empty_harness(*store, next, "codex").has_value());
  // next has no provider session id, so equality also shows that "p-old" didn't survive the move.
  EXPECT_EQ(load(), next);
  EXPECT_EQ(text("SELECT harness FROM session_meta WHERE session_id = 's1'"), "claude");
  // What the old harness reported is cleared, while the user's request stays: requested_mode and
  // its revision 1 are untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions WHERE effective_mode IS NULL AND "
                  "applied_revision IS NULL AND receipt_json IS NULL AND apply_error IS NULL "
                  "AND requested_mode = 'full_access' AND revision = 1"),
            1);
}

TEST_F(HarnessSessionsTest, ReplaceEmptyHarnessRefusals) {
  // Another harness than expected: nothing changes.
  create_session("s1");
  HarnessSessionRow next = row();
  next.adapter_id = "claude";
  // The session is on "codex", so expecting "other" fails. The two checks below show that neither
  // the session's harness nor a harness row was written.
  EXPECT_EQ(replace_empty_harness(*store, next, "other").error().message, kHarnessChanged);
  EXPECT_EQ(text("SELECT harness FROM session_meta WHERE session_id = 's1'"), "codex");
  EXPECT_EQ(load(), std::nullopt);

  // No session row at all.
  EXPECT_EQ(replace_empty_harness(*store, row("s9"), "codex").error().message, kHarnessChanged);

  // An active turn forbids the switch, as does history.
  ASSERT_TRUE(save_harness_session(*store, row()).has_value());
  ASSERT_TRUE(set_active_turn(*store, "s1", "turn-1").has_value());
  // The expected harness is right this time, so the refusal comes from the active turn; the stored
  // row keeps its turn and its adapter.
  EXPECT_EQ(replace_empty_harness(*store, next, "codex").error().message, kSwitchRefused);
  // The escape bytes are the UTF-8 form of the typographic apostrophe. The "t" after them is no
  // hex digit, so it ends the last escape.
  EXPECT_EQ(kSwitchRefused, "Existing sessions can\xe2\x80\x99t switch coding agents yet.");
  EXPECT_EQ(load()->active_turn_id, "turn-1");
  EXPECT_EQ(load()->adapter_id, "codex");
}

}  // namespace
}  // namespace orbivel_agent::store
