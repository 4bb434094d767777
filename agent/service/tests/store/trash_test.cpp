/*
 * Takes sessions through Trash (trashed, restored, purged, singly and in bulk) with the time
 * passed in as a number, so no test waits on a clock. The fixture's helpers call the store
 * functions with a fixed device, and the tests compare both the returned value and what the tables
 * then hold. Rows in agent_commands matter throughout: a stored outcome is what a repeated request
 * gets back, while a refused single call stores none and leaves its request id free. Calls within
 * a test build on each other, so their order, times and request ids matter.
 */
#include "store/trash.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/harness_sessions.hpp"
#include "store/permission_policy.hpp"
#include "store/session_rows.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

namespace outcome = lifecycle_outcome;

// Thirty days in seconds: 30 * 86,400.
constexpr std::int64_t kRetention = 2'592'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TrashTimeline, Arithmetic) {
  // Input is in seconds and the third value is the same moment in milliseconds: 1000 + 2,592,000 =
  // 2,593,000, and 1000 * 1000 = 1,000,000.
  EXPECT_EQ(trash_timeline(1000, kRetention), (TrashTimeline{1000, 2'593'000, 1'000'000}));
  // Both the sum and the product would overflow here, so each stops at the largest int64 instead
  // of wrapping to a negative time.
  EXPECT_EQ(trash_timeline(kMax - 10, kRetention), (TrashTimeline{kMax - 10, kMax, kMax}));

  const TrashStamps trashed{1000, 2'593'000};
  // The second of purge_after already counts as expired; the second before it does not.
  EXPECT_FALSE(is_expired(trashed, 2'592'999));
  EXPECT_TRUE(is_expired(trashed, 2'593'000));
  // Expiry needs both stamps: without a purge time even kMax is not late enough, and a purge time
  // of 5 alone has not expired at 10.
  EXPECT_FALSE(is_expired(TrashStamps{1000, std::nullopt}, kMax));
  EXPECT_FALSE(is_expired(TrashStamps{std::nullopt, 5}, 10));
}

TEST(TrashTimeline, BulkOutcomeText) {
  EXPECT_EQ(bulk_outcome_text({}), "[]");
  // The quote inside the second id must come out escaped, or the outcome would not be valid JSON.
  const std::vector<BulkEntry> entries{{"s1", BulkStatus::restored},
                                       {"s\"2", BulkStatus::skipped_active}};
  EXPECT_EQ(bulk_outcome_text(entries), R"([{"session_id":"s1","status":"restored"},)"
                                        R"({"session_id":"s\"2","status":"skipped_active"}])");
}

// Wraps the store calls so that tests compare plain values. A store error is reported as a test
// failure without ending the test; the helper then returns Unknown or an empty value.
class TrashTest : public testing::StoreTest {
 protected:
  void create(std::string_view session) {
    ASSERT_TRUE(save_session_meta(*store, session, "w1", "codex", "Title").has_value());
  }

  LifecycleMutation trash(std::string_view session, std::int64_t now, std::string_view request) {
    // The outcome text is fixed at "ok", which is what a later Replayed carries. The error in the
    // next line is read only if the expectation fails, because gtest evaluates the streamed
    // message only then.
    auto result = trash_session(*store, session, now, kRetention, "d1", request, "ok");
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? *result : LifecycleMutation(outcome::Unknown{});
  }
  LifecycleMutation restore(std::string_view session, std::int64_t now, std::string_view request) {
    auto result = restore_session(*store, session, now, "d1", request, "ok");
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? *result : LifecycleMutation(outcome::Unknown{});
  }
  LifecycleMutation purge(std::string_view session, std::int64_t now, std::string_view request) {
    auto result = purge_session(*store, session, now, "d1", request, "ok");
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? *result : LifecycleMutation(outcome::Unknown{});
  }
  // A replay gets a prefix, so one string comparison tells a fresh run from a repeat that returns
  // the same outcome.
  std::string bulk(std::vector<std::string> ids, bool restore_mode, std::int64_t now,
                   std::string_view request) {
    auto result = bulk_trash(*store, ids, restore_mode, now, "d1", request);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    if (!result) return "";
    if (auto* applied = std::get_if<bulk_outcome::Applied>(&*result)) return applied->outcome;
    return "replayed:" + std::get<bulk_outcome::Replayed>(*result).outcome;
  }
  // A purged session gives nullopt because its row is gone; an active one gives stamps that are
  // both empty.
  std::optional<TrashStamps> stamps(std::string_view session = "s1") {
    auto read = lifecycle(*store, session);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::nullopt;
  }
  // Counts rows of all devices and requests, so the difference between two calls shows whether an
  // outcome was stored.
  std::int64_t outcomes() { return count("SELECT COUNT(*) FROM agent_commands"); }
};

// Expected result of a call that took effect; two nullopts mean that the session is active
// afterwards.
LifecycleMutation applied(std::optional<std::int64_t> trashed_at,
                          std::optional<std::int64_t> purge_after) {
  return outcome::Applied{TrashStamps{trashed_at, purge_after}};
}

TEST_F(TrashTest, Timeline) {
  create("s1");
  EXPECT_EQ(trash("s1", 1000, "r1"), applied(1000, 2'593'000));
  EXPECT_EQ(count("SELECT updated_at FROM session_meta"), 1'000'000);
  EXPECT_EQ(stamps(), (TrashStamps{1000, 2'593'000}));

  // Again while in Trash: the first stamps stay, the new request's outcome is stored.
  EXPECT_EQ(trash("s1", 5000, "r2"), applied(1000, 2'593'000));
  EXPECT_EQ(outcomes(), 2);
  // The repeat at 5000 did not move this to 5,000,000.
  EXPECT_EQ(count("SELECT updated_at FROM session_meta"), 1'000'000);

  // Expiry falls at the exact second of purge_after.
  EXPECT_EQ(trash("s1", 2'593'000, "r3"), LifecycleMutation(outcome::Expired{}));
  // A refusal stores no outcome, which is why r4 can be used again below and still take effect.
  EXPECT_EQ(restore("s1", 2'593'000, "r4"), LifecycleMutation(outcome::Expired{}));
  EXPECT_EQ(bulk({"s1"}, true, 2'593'000, "r5"), R"([{"session_id":"s1","status":"expired"}])");
  EXPECT_EQ(outcomes(), 3);  // only the bulk call stored one
  // One second before purge_after the restore goes through, as the time is whatever the caller
  // passes.
  EXPECT_EQ(restore("s1", 2'592'999, "r4"), applied(std::nullopt, std::nullopt));
  EXPECT_EQ(stamps(), TrashStamps{});
  // Restoring leaves updated_at as trashing set it.
  EXPECT_EQ(count("SELECT updated_at FROM session_meta"), 1'000'000);

  // Restoring an active session is applied too.
  EXPECT_EQ(restore("s1", 3'000'000, "r6"), applied(std::nullopt, std::nullopt));
  // Stored by now: r1, r2, r5, r4 and r6.
  EXPECT_EQ(outcomes(), 5);
}

TEST_F(TrashTest, StampsSaturate) {
  create("s1");
  EXPECT_EQ(trash("s1", kMax - 10, "r1"), applied(kMax - 10, kMax));
  EXPECT_EQ(count("SELECT updated_at FROM session_meta"), kMax);
}

// A row with trashed_at but no purge_after is written by SQL, because the trash helper sets both.
// Each restore clears the stamps, so the state is set up again before the next call.
TEST_F(TrashTest, TrashedWithoutPurgeTimeNeverExpires) {
  create("s1");
  exec("UPDATE session_meta SET trashed_at = 10, purge_after = NULL");
  EXPECT_EQ(bulk({"s1"}, true, kMax, "r1"), R"([{"session_id":"s1","status":"restored"}])");
  exec("UPDATE session_meta SET trashed_at = 10, purge_after = NULL");
  EXPECT_EQ(restore("s1", kMax, "r2"), applied(std::nullopt, std::nullopt));
  exec("UPDATE session_meta SET trashed_at = 10, purge_after = NULL");
  // Unlike a repeat on a fully stamped session, this one starts anew: trashed_at moves from 10 to
  // 2000 and purge_after becomes 2,594,000.
  EXPECT_EQ(trash("s1", 2000, "r3"), applied(2000, 2000 + kRetention));
}

TEST_F(TrashTest, PurgeAndTombstone) {
  create("s1");
  HarnessSessionRow harness{"s1", "codex", "/p"};
  ASSERT_TRUE(save_harness_session(*store, harness).has_value());
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  // An outcome that has nothing to do with the session, to show below that the purge leaves it in
  // place.
  exec("INSERT INTO agent_commands VALUES ('d0', 'create', CAST('ok' AS BLOB))");

  EXPECT_EQ(purge("s1", 1000, "r1"), LifecycleMutation(outcome::NotTrashed{}));
  // Still just the row inserted by hand: the refused purge stored nothing.
  EXPECT_EQ(outcomes(), 1);
  trash("s1", 1000, "r2");
  // Purged although expired.
  EXPECT_EQ(purge("s1", 9'999'999, "r3"), applied(1000, 2'593'000));

  EXPECT_EQ(stamps(), std::nullopt);
  EXPECT_TRUE(*session_is_deleted(*store, "s1"));
  EXPECT_FALSE(*session_is_deleted(*store, "s2"));
  EXPECT_EQ(count("SELECT deleted_at FROM deleted_sessions"), 9'999'999);
  // Counts cannot be negative, so a sum of zero proves each of these tables empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM commands) + "
                  "(SELECT COUNT(*) FROM harness_sessions) + (SELECT COUNT(*) FROM session_meta) "
                  "+ (SELECT COUNT(*) FROM session_attention) + "
                  "(SELECT COUNT(*) FROM transcript_items) + "
                  "(SELECT COUNT(*) FROM transcript_versions)"),
            0);
  // What the purge keeps: the policy row and the agent-level outcomes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions"), 1);
  // The hand-made row, r2 and r3.
  EXPECT_EQ(outcomes(), 3);

  // The tombstone answers whatever the time is, and keeps a purged id (Deleted) apart from one
  // that never existed (Unknown).
  EXPECT_EQ(purge("s1", 1, "r4"), LifecycleMutation(outcome::Deleted{}));
  EXPECT_EQ(trash("s1", 1, "r5"), LifecycleMutation(outcome::Deleted{}));
  EXPECT_EQ(restore("s1", 1, "r6"), LifecycleMutation(outcome::Deleted{}));
  EXPECT_EQ(restore("s9", 1, "r7"), LifecycleMutation(outcome::Unknown{}));
  EXPECT_EQ(outcomes(), 3);
  EXPECT_TRUE(trashed_session_ids(*store)->empty());
}

// If one of these writers skipped the tombstone check, it could bring rows of a purged session
// back. All must fail with the same message, whatever their other arguments are.
TEST_F(TrashTest, TombstonedSessionsRefuseEveryWrite) {
  create("s1");
  trash("s1", 1000, "r1");
  // Purging does not wait for expiry: 1001 is far below the purge time of 2,593,000.
  purge("s1", 1001, "r2");
  const std::string deleted = "session was permanently deleted";
  EXPECT_EQ(store->append("s1", "harness.item", "{}", std::nullopt).error().message, deleted);
  EXPECT_EQ(save_session_meta(*store, "s1", "w", "h", "t").error().message, deleted);
  EXPECT_EQ(rename_session_with_outcome(*store, "s1", "t", "d", "r", "ok").error().message,
            deleted);
  EXPECT_EQ(save_harness_session(*store, HarnessSessionRow{"s1", "h", "/p"}).error().message,
            deleted);
  EXPECT_EQ(set_active_turn(*store, "s1", "t").error().message, deleted);
  EXPECT_EQ(
      apply_permission_mode_command(*store, "s1", "d", "c", 0, PermissionMode::ask).error().message,
      deleted);
  EXPECT_EQ(invalidate_permission_policy_apply(*store, "s1").error().message, deleted);
  EXPECT_EQ(record_permission_policy_apply(*store, "s1", 0, std::nullopt, "e").error().message,
            deleted);
  EXPECT_EQ(store->apply_event_command("s1", "d", "c", "k", "{}").error().message, deleted);
  EXPECT_EQ(insert_session_with_outcome(*store, "s1", "w", "h", "t", "d", "r", "p").error().message,
            deleted);
  const HarnessSessionRow row{"s1", "h", "/p"};
  EXPECT_EQ(save_harness_provider(*store, row).error().message, deleted);
  EXPECT_EQ(replace_empty_harness(*store, row, "codex").error().message, deleted);
}

TEST_F(TrashTest, RepeatsReplayTheFirstOutcome) {
  create("s1");
  trash("s1", 1000, "r1");
  restore("s1", 1001, "r2");
  EXPECT_EQ(trash("s1", 1002, "r1"), LifecycleMutation(outcome::Replayed{"ok"}));
  EXPECT_EQ(stamps(), TrashStamps{});  // the repeat changed nothing
  // Request r2 belonged to a restore, yet the purge replays it: the stored outcome is found before
  // the operation or the session's state (active, so otherwise NotTrashed) is considered.
  EXPECT_EQ(purge("s1", 1002, "r2"), LifecycleMutation(outcome::Replayed{"ok"}));
}

// Setup for one id per status: a is purged, b is active again, c is in Trash until 2,593,000, d
// expires at 1500, and zz was never created.
TEST_F(TrashTest, BulkOutcomesAreExactAndReplay) {
  for (const char* id : {"a", "b", "c", "d"}) create(id);
  trash("a", 1000, "ta");
  trash("c", 1000, "tc");
  trash("d", 1000, "td");
  exec("UPDATE session_meta SET purge_after = 1500 WHERE session_id = 'd'");
  trash("b", 1000, "tb");
  restore("b", 1000, "rb");
  purge("a", 1000, "pa");  // tombstoned

  // Ids are handled in order and each sees the effect of those before it, so the second c is
  // already restored. At 2000, d is past its 1500.
  const std::string restored = bulk({"a", "b", "c", "c", "d", "zz"}, true, 2000, "bulk1");
  EXPECT_EQ(restored, R"([{"session_id":"a","status":"already_deleted"},)"
                      R"({"session_id":"b","status":"already_restored"},)"
                      R"({"session_id":"c","status":"restored"},)"
                      R"({"session_id":"c","status":"already_restored"},)"
                      R"({"session_id":"d","status":"expired"},)"
                      R"({"session_id":"zz","status":"unknown"}])");
  EXPECT_EQ(text("SELECT CAST(outcome AS TEXT) FROM agent_commands WHERE request_id = 'bulk1'"),
            restored);
  // Another list and another mode still give the first outcome: the device and request decide, not
  // the arguments.
  EXPECT_EQ(bulk({}, false, 3000, "bulk1"), "replayed:" + restored);

  trash("c", 2000, "tc2");
  // With restore_mode false the call deletes. Expiry does not protect d here, while b is skipped
  // because it is active.
  EXPECT_EQ(bulk({"b", "c", "c", "d"}, false, 2000, "bulk2"),
            R"([{"session_id":"b","status":"skipped_active"},)"
            R"({"session_id":"c","status":"deleted"},)"
            R"({"session_id":"c","status":"already_deleted"},)"
            R"({"session_id":"d","status":"deleted"}])");
  // An empty list is a request like others: its outcome is stored too.
  EXPECT_EQ(bulk({}, true, 2000, "bulk3"), "[]");
  EXPECT_EQ(text("SELECT CAST(outcome AS TEXT) FROM agent_commands WHERE request_id = 'bulk3'"),
            "[]");
}

TEST_F(TrashTest, FailedBulkUndoesEarlierIds) {
  for (const char* id : {"a", "b"}) create(id);
  trash("a", 1000, "ta");
  trash("b", 1000, "tb");
  // Text where a time belongs makes the call fail at b, after a was dealt with.
  exec("UPDATE session_meta SET purge_after = 'later' WHERE session_id = 'b'");
  auto failed = bulk_trash(*store, std::vector<std::string>{"a", "b"}, true, 2000, "d1", "bulk");
  ASSERT_FALSE(failed.has_value());
  // Still in Trash: the restore of a was rolled back together with the stored outcome, so nothing
  // is left half done.
  EXPECT_EQ(stamps("a"), (TrashStamps{1000, 2'593'000}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_commands WHERE request_id = 'bulk'"), 0);
}

TEST_F(TrashTest, EmptyTrash) {
  for (const char* id : {"a", "b", "c"}) create(id);
  trash("a", 1000, "ta");
  trash("b", 1000, "tb");
  auto listed = trashed_session_ids(*store);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));
  restore("b", 1001, "rb");  // restored after the list was read

  std::vector<std::string> ids = *listed;
  ids.push_back("c");
  ids.push_back("zz");
  // Each id is checked again at this point, so a list that has gone stale does no harm: b is
  // active again, c was never trashed and zz is unknown, which leaves a.
  auto emptied = empty_trash(*store, ids, 9'999'999, "d1", "empty1", "ok");
  ASSERT_TRUE(emptied.has_value());
  ASSERT_TRUE(std::holds_alternative<empty_trash_outcome::Purged>(*emptied));
  EXPECT_EQ(std::get<empty_trash_outcome::Purged>(*emptied).session_ids,
            std::vector<std::string>{"a"});
  EXPECT_TRUE(*session_is_deleted(*store, "a"));
  EXPECT_EQ(stamps("b"), TrashStamps{});

  // Puts b back in Trash so that running the request again would purge it; the replay must leave
  // it alone.
  trash("b", 2000, "tb2");
  emptied = empty_trash(*store, std::vector<std::string>{"b"}, 3000, "d1", "empty1", "ok");
  ASSERT_TRUE(emptied.has_value());
  ASSERT_TRUE(std::holds_alternative<empty_trash_outcome::Replayed>(*emptied));
  EXPECT_EQ(std::get<empty_trash_outcome::Replayed>(*emptied).outcome, "ok");
  EXPECT_FALSE(*session_is_deleted(*store, "b"));
}

}  // namespace
}  // namespace orbivel_agent::store
