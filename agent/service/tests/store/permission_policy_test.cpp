/*
 * Checks how a session's permission mode is requested, applied and read back, against a real
 * store. A command names the revision it expects; if that matches, the requested mode changes, the
 * revision goes up by one, and an event and a stored outcome are written with it. Receipts and
 * errors reported later fill in the applied side of the same row, and an invalidation empties it
 * again. Tests create the session first, because that also creates its policy row, and then look
 * at the tables directly to see what was or was not written.
 */
#include "store/permission_policy.hpp"

#include <gtest/gtest.h>

#include "store/session_rows.hpp"
#include "store/trash.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

namespace json = support::json;
namespace outcome = permission_outcome;
using adapter_protocol::capabilities::PermissionMode;

// Only the mode varies, so a test can tell from the mode which of two receipts was kept.
PermissionPolicyReceipt receipt(PermissionMode mode = PermissionMode::full_access) {
  return PermissionPolicyReceipt{mode, "prov", "1.0", "workspace", "never"};
}

TEST(PermissionPolicyJson, EveryKeyIsWrittenInBothOrders) {
  PermissionPolicyRow bare;
  EXPECT_EQ(json::write_text(bare),
            R"({"requestedMode":"ask","effectiveMode":null,"revision":0,"appliedRevision":null,)"
            R"("receipt":null,"applyError":null})");
  // The event payload sorts its keys by name, while write_text above puts requestedMode first.
  // Both write null for an empty field instead of leaving the key out.
  EXPECT_EQ(permission_policy_payload(bare),
            R"({"appliedRevision":null,"applyError":null,"effectiveMode":null,"receipt":null,)"
            R"("requestedMode":"ask","revision":0})");

  // The fields are positional: requested mode, effective mode, revision, applied revision,
  // receipt, error.
  PermissionPolicyRow applied{
      PermissionMode::full_access, PermissionMode::full_access, 2, 2, receipt(), "late"};
  // The sorting reaches into the nested receipt too.
  EXPECT_EQ(permission_policy_payload(applied),
            R"({"appliedRevision":2,"applyError":"late","effectiveMode":"full_access",)"
            R"("receipt":{"approvalBehavior":"never","executionScope":"workspace",)"
            R"("mode":"full_access","providerId":"prov","providerVersion":"1.0"},)"
            R"("requestedMode":"full_access","revision":2})");
}

class PermissionPolicyTest : public testing::StoreTest {
 protected:
  // A session as the coordinator creates it: with its default policy row.
  void create_session(std::string_view session) {
    auto saved = save_session_meta(*store, session, "w1", "codex", "Title");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  // Sends the command as device d1. The expected value is the revision the caller believes is
  // current. A failed call is reported and gives a default outcome, so the test carries on.
  PermissionModeOutcome apply(std::string_view command, std::uint64_t expected,
                              PermissionMode mode = PermissionMode::full_access,
                              std::string_view session = "s1") {
    auto applied = apply_permission_mode_command(*store, session, "d1", command, expected, mode);
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
    return applied ? *applied : PermissionModeOutcome();
  }

  // Unwraps two layers, the read and the row. If either is missing the test fails, and the default
  // row stands in for the result.
  PermissionPolicyRow policy(std::string_view session = "s1") {
    auto read = permission_policy(*store, session);
    EXPECT_TRUE(read.has_value() && read->has_value());
    return read && *read ? **read : PermissionPolicyRow{};
  }

  // Reports an apply for s1, either with a receipt for success or with an error and no receipt.
  // False means the report was ignored, for instance as outdated; that is not a failure of the
  // call.
  bool record(std::int64_t revision, std::optional<PermissionPolicyReceipt> r,
              std::optional<std::string> error = std::nullopt) {
    auto recorded = record_permission_policy_apply(*store, "s1", revision, r, error);
    EXPECT_TRUE(recorded.has_value()) << recorded.error().message;
    return recorded && *recorded;
  }
};

TEST_F(PermissionPolicyTest, FirstCommandAppliesWithItsExactEvent) {
  create_session("s1");
  // A completed message takes sequence 1, so the policy event below gets 2 and the log is not
  // empty when the marks are read.
  item("s1", R"({"id":"m1","kind":"message","status":"completed"})");
  // COALESCE is needed because joining a NULL turn id would turn the whole text into NULL, and the
  // comparison would show nothing.
  const auto attention_before = text(
      "SELECT latest_attention_seq || ':' || last_activity_at || ':' || "
      "COALESCE(activity_turn_id, '') FROM session_attention WHERE session_id = 's1'");
  PermissionModeOutcome first = apply("c1", 0);
  auto* applied = std::get_if<outcome::Applied>(&first);
  ASSERT_NE(applied, nullptr);
  // The revision goes from 0 to 1. The effective mode stays empty, since nothing has reported
  // applying the request yet.
  EXPECT_EQ(applied->policy, (PermissionPolicyRow{PermissionMode::full_access, std::nullopt, 1}));
  EXPECT_EQ(applied->event.seq, 2u);
  EXPECT_EQ(applied->event.event_id, "s1:2");
  EXPECT_EQ(applied->event.kind, "session.permission_policy");
  EXPECT_EQ(applied->event.command_id, "c1");
  EXPECT_EQ(applied->event.session_id, "s1");
  EXPECT_EQ(applied->event.payload,
            R"({"appliedRevision":null,"applyError":null,"effectiveMode":null,"receipt":null,)"
            R"("requestedMode":"full_access","revision":1})");
  // The stored outcome is the sequence of the event as decimal text, which lets a repeat find the
  // event again.
  EXPECT_EQ(text("SELECT CAST(outcome AS TEXT) FROM commands WHERE command_id = 'c1'"), "2");
  // The cast above would hide a value stored as text, so the storage class is checked on its own.
  EXPECT_EQ(count("SELECT typeof(outcome) = 'blob' FROM commands WHERE command_id = 'c1'"), 1);
  // The policy event stays out of the transcript and the attention marks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions WHERE seq = 2"), 0);
  EXPECT_EQ(text("SELECT latest_attention_seq || ':' || last_activity_at || ':' || "
                 "COALESCE(activity_turn_id, '') FROM session_attention WHERE session_id = 's1'"),
            attention_before);

  // The repeat replays the first event, whatever it asks for now.
  PermissionModeOutcome repeat = apply("c1", 7, PermissionMode::ask);
  // The repeat expects revision 7 while the row is at 1. It still replays, so the stored outcome
  // is consulted before the revision is compared.
  auto* replayed = std::get_if<outcome::Replayed>(&repeat);
  ASSERT_NE(replayed, nullptr);
  EXPECT_EQ(replayed->event, applied->event);
  EXPECT_EQ(policy().requested_mode, PermissionMode::full_access);
}

TEST_F(PermissionPolicyTest, AppliedKeepsTheAppliedStateAndClearsTheError) {
  create_session("s1");
  ASSERT_TRUE(std::holds_alternative<outcome::Applied>(apply("c1", 0)));
  ASSERT_TRUE(record(1, receipt()));
  // The error is for revision 1, which is still current, so it is stored next to the receipt
  // already there.
  ASSERT_TRUE(record(1, std::nullopt, "adapter failed"));
  PermissionModeOutcome second = apply("c2", 1, PermissionMode::ask);
  auto* applied = std::get_if<outcome::Applied>(&second);
  ASSERT_NE(applied, nullptr);
  // The request moves to ask at revision 2, while the effective mode, applied revision 1 and the
  // receipt still describe what was last applied. Only the error is dropped.
  EXPECT_EQ(applied->policy, (PermissionPolicyRow{PermissionMode::ask, PermissionMode::full_access,
                                                  2, 1, receipt(), std::nullopt}));
  EXPECT_EQ(applied->event.payload, permission_policy_payload(applied->policy));
}

TEST_F(PermissionPolicyTest, ConflictAndUnknownSessionWriteNothing) {
  create_session("s1");
  // Sets the revision directly, without commands, so the event and command counts below start from
  // zero.
  exec("UPDATE session_permissions SET revision = 4");
  // 3 does not match the stored 4, and the refusal hands back the current policy so that the
  // caller can see the real revision.
  PermissionModeOutcome conflict = apply("c1", 3);
  auto* refused = std::get_if<outcome::RevisionConflict>(&conflict);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->policy.revision, 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 0);
  // Refused commands are judged again when repeated.
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(apply("c1", 4)));

  // The empty braces give a zero-valued mode; it plays no part, because the session is not found.
  EXPECT_TRUE(std::holds_alternative<outcome::UnknownSession>(apply("c9", 0, {}, "nobody")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions WHERE session_id = 'nobody'"), 0);
}

TEST_F(PermissionPolicyTest, CommandSeedsAMissingPolicyRow) {
  create_session("s1");
  // Leaves a session without a policy row, which the command then has to create.
  exec("DELETE FROM session_permissions");
  // The seeded row starts at revision 0, so expecting 5 conflicts. The row stays even though the
  // command is refused.
  PermissionModeOutcome conflict = apply("c1", 5);
  ASSERT_TRUE(std::holds_alternative<outcome::RevisionConflict>(conflict));
  EXPECT_EQ(std::get<outcome::RevisionConflict>(conflict).policy, PermissionPolicyRow{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions"), 1);
}

TEST_F(PermissionPolicyTest, OutcomeWithoutEventFailsTheRepeat) {
  create_session("s1");
  // One outcome points at sequence 9, which is not in the log, and the other is not a number. Both
  // end in the same error, and the command is not run afresh.
  exec(
      "INSERT INTO commands VALUES ('s1', 'd1', 'c1', CAST('9' AS BLOB)), "
      "('s1', 'd1', 'c2', CAST('x' AS BLOB))");
  for (const char* command : {"c1", "c2"}) {
    auto repeated =
        apply_permission_mode_command(*store, "s1", "d1", command, 0, PermissionMode::ask);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "stored policy command has no committed event");
  }
  auto locked = store->lock();
  // The loader gives the same message when asked directly for an event in an empty log.
  auto missing = harness_sessions::load_event_at(locked.connection(), "s1", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, kNoCommittedEvent);
}

TEST_F(PermissionPolicyTest, FailureBeforeCommitLeavesNoTrace) {
  create_session("s1");
  // Makes the insert of the outcome fail inside the command. ABORT undoes only the failing
  // statement, so the command's other writes disappear only if its whole transaction is rolled
  // back.
  exec(
      "CREATE TRIGGER refuse_outcome BEFORE INSERT ON commands "
      "BEGIN SELECT RAISE(ABORT, 'outcome refused'); END");
  auto failed =
      apply_permission_mode_command(*store, "s1", "d1", "c1", 0, PermissionMode::full_access);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "outcome refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(policy(), PermissionPolicyRow{});

  exec("DROP TRIGGER refuse_outcome");
  // Expecting revision 0 still works, which shows that the failed attempt did not advance it.
  EXPECT_TRUE(std::holds_alternative<outcome::Applied>(apply("c1", 0)));
}

TEST_F(PermissionPolicyTest, TrashedAndDeletedSessionsRefuseEveryWrite) {
  create_session("s1");
  ASSERT_TRUE(trash_session(*store, "s1", 1000, 2'592'000, "d1", "r1", "ok").has_value());
  // Revision 0 is the right one here, so the refusal comes from the session's state and not from a
  // conflict.
  auto command = apply_permission_mode_command(*store, "s1", "d1", "c1", 0, PermissionMode::ask);
  EXPECT_EQ(command.error().message, "session is in Trash");
  EXPECT_EQ(record_permission_policy_apply(*store, "s1", 0, receipt(), {}).error().message,
            "session is in Trash");
  EXPECT_EQ(invalidate_permission_policy_apply(*store, "s1").error().message,
            "session is in Trash");
  ASSERT_TRUE(purge_session(*store, "s1", 1001, "d1", "r2", "ok").has_value());
  // The same command now gets a different text, because a purged session is told apart from one in
  // Trash.
  command = apply_permission_mode_command(*store, "s1", "d1", "c1", 0, PermissionMode::ask);
  EXPECT_EQ(command.error().message, "session was permanently deleted");
  // The purge leaves the policy row, and reads still answer.
  EXPECT_TRUE(permission_policy(*store, "s1")->has_value());
}

TEST_F(PermissionPolicyTest, ReceiptsOnlyMoveForward) {
  create_session("s1");
  // Revision 4 leaves room for receipts below, at and above the current request.
  exec("UPDATE session_permissions SET revision = 4");
  EXPECT_TRUE(record(3, receipt()));
  EXPECT_FALSE(record(2, receipt(PermissionMode::ask)));  // older than the applied one
  EXPECT_FALSE(record(3, receipt(PermissionMode::ask)));  // not newer
  EXPECT_FALSE(record(5, receipt()));                     // ahead of the request
  // The applied side still holds revision 3 with full_access, so none of the three refused
  // receipts left anything behind.
  EXPECT_EQ(policy(), (PermissionPolicyRow{PermissionMode::ask, PermissionMode::full_access, 4, 3,
                                           receipt(), std::nullopt}));
  // The column keeps the receipt with mode first, not in the sorted order of the event payload.
  EXPECT_EQ(text("SELECT receipt_json FROM session_permissions"),
            R"({"mode":"full_access","providerId":"prov","providerVersion":"1.0",)"
            R"("executionScope":"workspace","approvalBehavior":"never"})");

  // Errors belong to the current revision only and leave the applied state alone.
  EXPECT_FALSE(record(3, std::nullopt, "stale"));
  EXPECT_TRUE(record(4, std::nullopt, "failed"));
  EXPECT_EQ(policy().apply_error, "failed");
  EXPECT_EQ(policy().applied_revision, 3u);
  // 4 is newer than the applied 3 and not ahead of the request, so the receipt is accepted and
  // clears the error.
  EXPECT_TRUE(record(4, receipt()));
  EXPECT_EQ(policy().apply_error, std::nullopt);

  ASSERT_TRUE(invalidate_permission_policy_apply(*store, "s1").has_value());
  // Invalidation empties the effective mode, applied revision, receipt and error, but keeps the
  // request and its revision 4.
  EXPECT_EQ(policy(), (PermissionPolicyRow{PermissionMode::ask, std::nullopt, 4}));
}

TEST_F(PermissionPolicyTest, SessionsWithoutRowAreNoFailure) {
  // No session was created here, so there is no row to update; the report is ignored without an
  // error.
  EXPECT_FALSE(record(0, receipt()));
  EXPECT_TRUE(invalidate_permission_policy_apply(*store, "s1").has_value());
  auto read = permission_policy(*store, "s1");
  // The read succeeds and its row is empty, which is how a missing policy differs from a failed
  // read.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(PermissionPolicyTest, StoredTextsReadLeniently) {
  create_session("s1");
  exec(
      "UPDATE session_permissions SET requested_mode = 'FULL_ACCESS', effective_mode = 'root', "
      "revision = -3, applied_revision = -1, receipt_json = '{not json'");
  // Mode texts must match exactly: FULL_ACCESS falls back to ask, and the unknown effective mode
  // becomes empty. Negative revisions read as 0, and the broken receipt is dropped.
  EXPECT_EQ(policy(), (PermissionPolicyRow{PermissionMode::ask, std::nullopt, 0, 0}));
  // This receipt is valid JSON but lacks the other keys, so it is dropped as well. The negative
  // revisions are still in the row and again read as 0.
  exec(
      "UPDATE session_permissions SET requested_mode = 'full_access', effective_mode = 'ask', "
      "receipt_json = '{\"mode\":\"ask\"}'");
  EXPECT_EQ(policy(),
            (PermissionPolicyRow{PermissionMode::full_access, PermissionMode::ask, 0, 0}));

  // A column of the wrong storage class is a failure, not a default.
  exec("UPDATE session_permissions SET revision = 'four'");
  // SQLite keeps text that is not a number as text even in an integer column, so the read meets a
  // value of the wrong type.
  auto read = permission_policy(*store, "s1");
  EXPECT_FALSE(read.has_value());
}

}  // namespace
}  // namespace orbivel_agent::store
