// History on the client: first pages from resumes, older pages and details from queries.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace agent_protocol_core::multi::manager::testing {
namespace {

namespace me = manager_event;

// Each test starts from this window and shares its subscription id, which further resumes must
// carry to be accepted.
class History : public ManagerTest {
 protected:
  // Session "s1" with a window of snapshot 50 holding items first recorded at 40 to 42.
  void SetUp() override {
    sub_ = subscription_of(manager_.subscribe_session("s1", std::nullopt));
    // The page's cursor is at 40, where its first item begins, so older history can be requested
    // from that boundary.
    ASSERT_EQ(deliver(history_resume(sub_, write(page("s1", 50, first_items(), 40)), "controller")),
              ManagerEvent(me::History{"s1"}));
  }

  static std::vector<history::HistoryItem> first_items() {
    // The items are in order of their first sequence. "b" runs from 41 to 45 and so overlaps "c"
    // at 42.
    return {item("a", 40, 40), item("b", 41, 45), item("c", 42, 42)};
  }
  static std::string write(const history::HistoryPage& p) { return history::write_history_page(p); }

  // Sends the older-page request and answers it with `reply`.
  ManagerEvent answer_older(rpc::QueryReply reply) {
    // The manager creates the request id, so it is known only after sending. The reply's own id is
    // overwritten with it below.
    auto sent = manager_.request_older_history("s1");
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(sent);
    reply.request_id = std::get<rpc::Query>(*sent->body).request_id;
    return deliver(reply);
  }

  // The request id is left empty for the caller to fill in. A reply that keeps it matches no
  // request.
  static rpc::QueryReply ok(std::string payload) {
    return rpc::QueryReply{"", rpc::ReplyStatus::Ok, std::move(payload), std::nullopt};
  }

  std::string sub_;
};

TEST_F(History, ASnapshotInstallsTheWindowAndTakesTheRole) {
  const HistoryWindow* window = manager_.window("s1");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->items.size(), 3u);
  // The cursor comes from the snapshot's 50 and not from the items, the last of which ends at 45.
  EXPECT_EQ(manager_.view("s1")->cursor, 50u);
  EXPECT_EQ(manager_.latest_seen("s1"), 50u);
  EXPECT_EQ(manager_.roles().at("s1"), "controller");
}

TEST_F(History, AnUnusableSnapshotChangesNothing) {
  // 52 leaves 51 missing, so there is a buffered event and an open replay request that a failed
  // snapshot could wrongly clear.
  deliver(event(52));
  const SessionManager before = manager_;
  auto bad_item = page("s1", 60, {item("", 1, 1)}, std::nullopt);
  // The first two payloads fail while being read, with the position in the message. The other two
  // can be read but are refused for their content: a foreign session and an item with an empty id.
  // Column 19 is the closing brace of the first text, which is 19 characters long.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"session_id\":\"s1\"}", "missing field `snapshot_seq` at line 1 column 19"},
      {"not json", "expected ident at line 1 column 2"},
      {write(page("s2", 60, {}, std::nullopt)), std::string(kOtherSession)},
      {write(bad_item), std::string(kInvalidHistoryItem)},
  };
  for (const auto& [payload, message] : cases) {
    // Every bad resume also offers the role "viewer". The role must stay "controller", so a resume
    // is checked before any part of it is applied.
    EXPECT_EQ(deliver(history_resume(sub_, payload, "viewer")),
              ManagerEvent(me::HistoryFailed{"s1", message}))
        << payload;
  }
  EXPECT_EQ(manager_.window("s1")->snapshot_seq, 50u);
  EXPECT_EQ(manager_.roles().at("s1"), "controller");
  EXPECT_EQ(manager_.replay_requested("s1"), before.replay_requested("s1"));
  EXPECT_EQ(manager_.buffered("s1")->size(), 1u);
}

TEST_F(History, AnOlderPageGrowsTheWindow) {
  auto sent = manager_.request_older_history("s1");
  ASSERT_TRUE(sent);
  const auto& query = std::get<rpc::Query>(*sent->body);
  EXPECT_EQ(query.method, "session.history");
  // The boundary is copied from the window's cursor: snapshot 50 and everything before 40.
  EXPECT_EQ(query.payload,
            "{\"session_id\":\"s1\",\"before\":{\"session_id\":\"s1\",\"snapshot_seq\":50,"
            "\"before_seq\":40}}");
  ASSERT_EQ(manager_.pending_history().size(), 1u);

  // "z" ends at 30, below the boundary of 40, so it fits in front. The page has no cursor of its
  // own, and the window takes that over, which ends paging.
  rpc::QueryReply reply = ok(write(page("s1", 50, {item("z", 30, 30)}, std::nullopt)));
  reply.request_id = query.request_id;
  EXPECT_EQ(deliver(reply), ManagerEvent(me::History{"s1"}));
  EXPECT_EQ(manager_.window("s1")->items.size(), 4u);
  EXPECT_FALSE(manager_.window("s1")->before);
  EXPECT_TRUE(manager_.pending_history().empty());
  EXPECT_FALSE(manager_.request_older_history("s1"));      // nothing older remains
  // The first delivery used up the pending request, so the same reply now matches nothing.
  EXPECT_EQ(deliver(reply), ManagerEvent(me::Ignored{}));  // answered already
}

TEST_F(History, FailedRepliesSayWhyAndChangeNothing) {
  const HistoryWindow window = *manager_.window("s1");
  // An error with an empty message is reported as it is. The general text is used when the reply
  // has no error at all.
  rpc::Error empty_message{"history.invalid", "", rpc::ErrorClass::Product, false, ""};
  rpc::Error store_error{"history.invalid", "store io: disk", rpc::ErrorClass::Product, false, ""};
  struct Case {
    rpc::QueryReply reply;
    std::string message;
  };
  // The first four replies fail by status, the fifth can't be read, and the last two don't fit the
  // window: one is from snapshot 49 instead of 50, and the other has an item at 40, which must lie
  // strictly below the boundary of 40.
  const Case cases[] = {
      {{"", rpc::ReplyStatus::Invalid, "", store_error}, "store io: disk"},
      {{"", rpc::ReplyStatus::Internal, "", empty_message}, ""},
      {{"", rpc::ReplyStatus::Rejected, "", std::nullopt}, std::string(kHistoryLoadFailed)},
      {{"", rpc::ReplyStatus::Unspecified, "", std::nullopt}, std::string(kHistoryLoadFailed)},
      {ok("[]"),
       "invalid length 0, expected struct HistoryPage with 5 elements at line 1 column 2"},
      {ok(write(page("s1", 49, {}, std::nullopt))), std::string(kOtherSnapshot)},
      {ok(write(page("s1", 50, {item("late", 40, 40)}, std::nullopt))), std::string(kNotPreceding)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_older(c.reply), ManagerEvent(me::HistoryFailed{"s1", c.message}))
        << c.reply.payload;
    // A failure also ends the request, and the window keeps its boundary. That is why the next
    // round can send the same request again.
    EXPECT_TRUE(manager_.pending_history().empty());
    EXPECT_EQ(*manager_.window("s1"), window);
  }
}

TEST_F(History, AReplyForAReplacedWindowIsDropped) {
  auto sent = manager_.request_older_history("s1");
  ASSERT_TRUE(sent);
  // Reinstalling clears what was asked of the old window...
  ASSERT_EQ(deliver(history_resume(sub_, write(page("s1", 60, first_items(), 41)))),
            ManagerEvent(me::History{"s1"}));
  EXPECT_TRUE(manager_.pending_history().empty());
  rpc::QueryReply reply = ok(write(page("s1", 50, {item("z", 30, 30)}, std::nullopt)));
  // This id belongs to the request made for the window of snapshot 50, which the reinstall has
  // forgotten.
  reply.request_id = std::get<rpc::Query>(*sent->body).request_id;
  EXPECT_EQ(deliver(reply), ManagerEvent(me::Ignored{}));

  // ...and a request whose boundary no longer matches is stale whatever its reply says.
  auto again = manager_.request_older_history("s1");
  ASSERT_TRUE(again);
  // The merge bypasses the request and moves the boundary from 41 to 35, while the pending request
  // still stands for 41.
  manager_.merge_history(page("s1", 60, {item("y", 35, 35)}, 35)).value();
  reply.request_id = std::get<rpc::Query>(*again->body).request_id;
  reply.status = rpc::ReplyStatus::Internal;
  const HistoryWindow window = *manager_.window("s1");
  // The boundary is compared before the status is considered, so even an Internal reply gives
  // History and not HistoryFailed. The window stays as it was and the request is done.
  EXPECT_EQ(deliver(reply), ManagerEvent(me::History{"s1"}));
  EXPECT_EQ(*manager_.window("s1"), window);
  EXPECT_TRUE(manager_.pending_history().empty());
}

TEST_F(History, MergeNeedsALoadedWindow) {
  // Merging reports the missing window as an error, while a request for older pages just returns
  // nothing to send.
  EXPECT_EQ(manager_.merge_history(page("s9", 50, {}, std::nullopt)).error(), kHistoryNotLoaded);
  EXPECT_FALSE(manager_.request_older_history("s9"));
}

TEST_F(History, DetailRepliesAreRead) {
  // Snapshot and offset come from the caller and go into the query as given. Unlike an older-page
  // request, this one returns an envelope in every case.
  auto sent = manager_.request_history_detail("s1", "b", 50, 0);
  const auto& query = std::get<rpc::Query>(*sent.body);
  EXPECT_EQ(query.method, "session.history.detail");
  EXPECT_EQ(query.payload,
            "{\"session_id\":\"s1\",\"item_id\":\"b\",\"snapshot_seq\":50,\"offset\":0}");
  const history::DetailChunk chunk{"s1", "b", 50, 0, "full text", std::nullopt};
  rpc::QueryReply reply = ok(history::write_detail_chunk(chunk));
  reply.request_id = query.request_id;
  EXPECT_EQ(deliver(reply), ManagerEvent(me::HistoryDetail{chunk}));

  auto bad = manager_.request_history_detail("s1", "b", 50, 0);
  reply = ok("{\"session_id\":\"s1\"}");
  // The broken reply doesn't name its item, but the request id is enough to find the session that
  // HistoryFailed reports.
  reply.request_id = std::get<rpc::Query>(*bad.body).request_id;
  EXPECT_EQ(deliver(reply),
            ManagerEvent(me::HistoryFailed{"s1", "missing field `item_id` at line 1 column 19"}));

  auto refused = manager_.request_history_detail("s1", "b", 50, 7);
  reply = rpc::QueryReply{std::get<rpc::Query>(*refused.body).request_id, rpc::ReplyStatus::Invalid,
                          "", std::nullopt};
  EXPECT_EQ(deliver(reply), ManagerEvent(me::HistoryFailed{"s1", std::string(kHistoryLoadFailed)}));
  // All three detail requests are finished, whether their replies were usable, unreadable or
  // refused.
  EXPECT_TRUE(manager_.pending_history().empty());
}

}  // namespace
}  // namespace agent_protocol_core::multi::manager::testing
