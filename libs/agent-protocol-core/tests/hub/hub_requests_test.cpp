// Every request kind's reply, as one table over a hub with a live, a trashed, an expired and a
// busy session; then the behaviour of repeated Hellos, revocation and delegation.
#include <functional>

#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "hub_fixture.hpp"
#include "support/json/parse.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

namespace error = protocol::error;
using Check = std::function<void(const std::vector<rpc::Envelope>&)>;

// Demands complete silence. Many refusals in the table send no error back, so an empty reply list
// is the expected result there, not a sign that the request was lost.
Check none() {
  return [](const std::vector<rpc::Envelope>& replies) { EXPECT_TRUE(replies.empty()); };
}

// Compares the whole envelope, so versions, status and error text must all match. The expected
// envelope is captured by copy because the check outlives this call. The size is an ASSERT so that
// replies[0] is not read from an empty vector.
Check exactly(rpc::Envelope expected) {
  return [expected](const std::vector<rpc::Envelope>& replies) {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], expected);
  };
}

// Takes the session first, although CommandAck holds the command id first. The default "c1" is the
// id the rows expect when they give command_body no id of their own.
rpc::Envelope ack(std::string session, rpc::ReplyStatus status,
                  std::optional<rpc::Error> err = std::nullopt, std::string command_id = "c1") {
  return env(rpc::CommandAck{std::move(command_id), status, std::move(err), std::move(session)});
}

// Uses the same fixed id "q1" as query(), so a reply can be compared whole with the request it
// answers.
rpc::Envelope query_reply(rpc::ReplyStatus status, std::string payload,
                          std::optional<rpc::Error> err = std::nullopt) {
  return env(rpc::QueryReply{"q1", status, std::move(payload), std::move(err)});
}

rpc::Query query(std::string method, std::string payload) {
  return rpc::Query{"q1", std::move(method), std::move(payload)};
}

// Asks the parser for its own message, so the history row need not repeat the parser's wording.
// The text must fail to parse, since error() is read without a check.
std::string parse_error_of(std::string_view text) {
  return support::json::parse(text).error().message();
}

// One case of the table. Functions take the world as a parameter because the table is built once,
// while each row runs against a world that does not exist yet. Writing "class RequestTable" here
// also declares the type, which is defined further down.
struct Row {
  std::string name;
  std::function<void(class RequestTable&)> setup;  // optional, before the request
  std::string key;
  rpc::Envelope request;
  // Builds the check from the row's world, because some expected replies hold a history page that
  // must be read from that world's store.
  std::function<Check(class RequestTable&)> check;
};

// A plain object rather than a GoogleTest fixture, so that one test can create a new world for
// every row. The accessors are public because the row lambdas are not members.
class RequestTable : public HubWorld {
 public:
  RequestTable() {
    add_session("live");
    add_session("trashed");
    // In Trash since 10 units ago with 100 still to run, so the session can be read but not
    // written.
    hub->set_lifecycle("trashed", clock.now() - 10, clock.now() + 100);
    add_session("expired");
    // The end of retention equals the current time, and the rows below expect this session to be
    // expired. The boundary itself therefore counts as expired.
    hub->set_lifecycle("expired", clock.now() - 10, clock.now());
    add_session("busy");
    hub->set_lifecycle_pending("busy", true);
    // The first event of "live", so it gets seq 1. The detail rows depend on this: they ask for
    // item "m1" at snapshot_seq 1 and expect the text "hi".
    EXPECT_TRUE(
        store
            ->append("live", "harness.item",
                     R"({"id":"m1","kind":"message","status":"completed","body":{"text":"hi"}})",
                     std::nullopt)
            .has_value());
    // Rows under "dev-a" start past the Hello gate. The token for "dev-b" is granted but not yet
    // presented, so rows under that key can test admission itself.
    admit("dev-a");
    authorizer->grant("tok-b", "grant-b", "dev-b");
  }

  // Writes the expected page from the store's current state. It calls value() unchecked, so it
  // must not be used in a row whose setup makes history_page fail.
  std::string page_of(const std::string& session) {
    return history::write_history_page(
        store->history_page(history::HistoryRequest{session, std::nullopt}).value());
  }
  SessionHub& the_hub() { return *hub; }
  MemoryEventStore& the_store() { return *store; }
  FakeAuthorizer& the_authorizer() { return *authorizer; }
};

// Built on the first call and then shared. Rows keep no reference to a world, which is what lets
// the same table serve a new world each time.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    using S = rpc::ReplyStatus;
    // Adapts a check that does not depend on the world to the signature Row::check needs.
    auto fixed = [](Check c) { return [c](RequestTable&) { return c; }; };
    std::vector<Row> t;
    // Admission.
    t.push_back({"hello accepted",
                 {},
                 "dev-b",
                 env(hello_body("tok-b")),
                 fixed(exactly(env(rpc::Welcome{3, 1, protocol::capabilities::default_agent()})))});
    t.push_back({"hello with a bad token", {}, "dev-b", env(hello_body("nope")), fixed(none())});
    // The token is valid but was granted to "dev-a". A Hello must come from the device its token
    // belongs to.
    t.push_back({"hello with another device's token",
                 {},
                 "dev-b",
                 env(hello_body("tok-dev-a")),
                 fixed(none())});
    // The token is good, so only the envelope's major can cause the refusal. Majors 2 and 4 lie on
    // either side of the 3 that the Welcome carries, so neither an older nor a newer one is let
    // in.
    t.push_back(
        {"hello in a major 2 envelope", {}, "dev-b", env(hello_body("tok-b"), 2), fixed(none())});
    t.push_back(
        {"hello in a major 4 envelope", {}, "dev-b", env(hello_body("tok-b"), 4), fixed(none())});
    // Here the envelope keeps its usual major and only the Hello body says 2, which shows that the
    // body's version is checked as well.
    t.push_back({"hello saying major 2", {}, "dev-b", env(hello_body("tok-b", 2)), fixed(none())});
    t.push_back({"hello with an empty key", {}, "", env(hello_body("tok-b")), fixed(none())});
    // The gate and unknown bodies.
    t.push_back({"ping before hello", {}, "dev-b", env(rpc::Ping{7}), fixed(none())});
    t.push_back({"ping", {}, "dev-a", env(rpc::Ping{7}), fixed(exactly(env(rpc::Pong{7})))});
    // The same device gets a Pong in the row above, so the version is checked on every envelope
    // and not just on the Hello.
    t.push_back({"ping in a major 2 envelope", {}, "dev-a", env(rpc::Ping{7}, 2), fixed(none())});
    t.push_back(
        {"envelope without body", {}, "dev-a", rpc::Envelope{3, 1, std::nullopt}, fixed(none())});
    // Welcome and Event are kinds the hub itself sends. Coming from an admitted client they are
    // dropped without an error.
    t.push_back({"welcome from a client", {}, "dev-a", env(rpc::Welcome{}), fixed(none())});
    t.push_back({"event from a client", {}, "dev-a", env(rpc::Event{}), fixed(none())});
    t.push_back(
        {"agent command (not the hub's)", {}, "dev-a", env(rpc::AgentCommand{}), fixed(none())});
    // Commands, in the order of their checks.
    t.push_back({"command without session",
                 {},
                 "dev-a",
                 env(command_body("", "event.append")),
                 fixed(exactly(ack(
                     "", S::Invalid,
                     error::protocol("session.missing_id", "command requires a session_id"))))});
    t.push_back({"command for an unknown session",
                 {},
                 "dev-a",
                 env(command_body("ghost", "event.append")),
                 fixed(exactly(ack("ghost", S::Invalid,
                                   error::rejected("session.unknown", "unknown session"))))});
    t.push_back({"command while a lifecycle change is pending",
                 {},
                 "dev-a",
                 env(command_body("busy", "event.append")),
                 fixed(exactly(ack("busy", S::Rejected,
                                   error::rejected("session.lifecycle_busy",
                                                   "a lifecycle change is in progress"))))});
    // The hub does not serve "turn.start" itself, yet the answer is session.trashed and not
    // Unsupported. The state of the session is thus checked before the method is looked up.
    t.push_back({"command for a session in Trash",
                 {},
                 "dev-a",
                 env(command_body("trashed", "turn.start")),
                 fixed(exactly(ack("trashed", S::Rejected,
                                   error::rejected("session.trashed",
                                                   "session is in Trash and is read-only"))))});
    // This session has a trashed time as well as a passed deadline. The reply names expiry, so
    // expiry takes precedence over Trash.
    t.push_back(
        {"command for an expired session",
         {},
         "dev-a",
         env(command_body("expired", "event.append")),
         fixed(exactly(ack("expired", S::Rejected,
                           error::rejected("session.expired", "session retention has expired"))))});
    t.push_back({"event.append served",
                 {},
                 "dev-a",
                 env(command_body("live", "event.append")),
                 fixed(exactly(ack("live", S::Accepted)))});
    t.push_back({"claim_control served",
                 {},
                 "dev-a",
                 env(command_body("live", "session.claim_control")),
                 fixed(exactly(ack("live", S::Accepted)))});
    t.push_back({"release_control served",
                 {},
                 "dev-a",
                 env(command_body("live", "session.release_control")),
                 fixed(exactly(ack("live", S::Accepted)))});
    // The session is known and writable, so the request passes the session checks and fails on its
    // id. The ack still comes, with the empty id echoed back.
    t.push_back(
        {"event.append without command id",
         {},
         "dev-a",
         env(command_body("live", "event.append", "")),
         fixed(exactly(ack("live", S::Invalid,
                           error::err(rpc::ErrorClass::Protocol, "protocol.empty_command_id",
                                      "command_id required", false),
                           "")))});
    // The client gets the general text "store error". The store's own "disk I/O error" does not
    // reach it, unlike in the history failure row below.
    t.push_back(
        {"library command, store failed",
         [](RequestTable& f) { f.the_store().fail("command_events", "disk I/O error"); }, "dev-a",
         env(command_body("live", "event.append")),
         fixed(exactly(ack("live", S::Internal, error::internal("store.error", "store error"))))});
    // Method names are compared by exact case, so "Event.Append" is not taken for "event.append".
    t.push_back(
        {"other method without delegate (case differs)",
         {},
         "dev-a",
         env(command_body("live", "Event.Append")),
         fixed(exactly(ack("live", S::Unsupported, error::unsupported_method("Event.Append"))))});
    // Queries.
    t.push_back({"session.info of a known session",
                 {},
                 "dev-a",
                 env(query("session.info", "live")),
                 fixed(exactly(query_reply(S::Ok, "live")))});
    t.push_back({"session.info of an unknown session",
                 {},
                 "dev-a",
                 env(query("session.info", "ghost")),
                 fixed(exactly(query_reply(
                     S::Invalid, "", error::rejected("session.unknown", "unknown session"))))});
    t.push_back({"session.info with an empty id",
                 {},
                 "dev-a",
                 env(query("session.info", "")),
                 fixed(exactly(query_reply(
                     S::Invalid, "", error::rejected("session.unknown", "unknown session"))))});
    // The byte 0xff cannot occur in UTF-8. Such an id gets the ordinary unknown-session reply,
    // with an empty payload so that the bad bytes are not echoed.
    t.push_back({"session.info of an id that is not UTF-8",
                 {},
                 "dev-a",
                 env(query("session.info", "liv\xff")),
                 fixed(exactly(query_reply(
                     S::Invalid, "", error::rejected("session.unknown", "unknown session"))))});
    t.push_back({"history served",
                 {},
                 "dev-a",
                 env(query("session.history", R"({"session_id":"live"})")),
                 [](RequestTable& f) { return exactly(query_reply(S::Ok, f.page_of("live"))); }});
    // Trash stops commands but not reading. An explicit null for "before" is accepted and gives
    // the same page as leaving it out.
    t.push_back(
        {"history of a session in Trash is served",
         {},
         "dev-a",
         env(query("session.history", R"({"session_id":"trashed","before":null})")),
         [](RequestTable& f) { return exactly(query_reply(S::Ok, f.page_of("trashed"))); }});
    t.push_back(
        {"history payload not JSON",
         {},
         "dev-a",
         env(query("session.history", "{nope")),
         fixed(exactly(query_reply(
             S::Invalid, "",
             error::rejected("history.invalid", "store io: " + parse_error_of("{nope")))))});
    t.push_back(
        {"history of an expired session",
         {},
         "dev-a",
         env(query("session.history", R"({"session_id":"expired"})")),
         fixed(exactly(query_reply(
             S::Invalid, "",
             error::rejected("history.invalid", "store io: unknown or expired session"))))});
    // An id of the wrong type is not reported as a type error: the number 7 gets the same message
    // as a session that is unknown or expired.
    t.push_back(
        {"history without a session id",
         {},
         "dev-a",
         env(query("session.history", R"({"session_id":7})")),
         fixed(exactly(query_reply(
             S::Invalid, "",
             error::rejected("history.invalid", "store io: unknown or expired session"))))});
    // "before" must not be a bare number. Only the start of the message is compared, because the
    // rest is the reader's own wording.
    t.push_back({"history request the reader refuses",
                 {},
                 "dev-a",
                 env(query("session.history", R"({"session_id":"live","before":5})")),
                 [](RequestTable&) {
                   return [](const std::vector<rpc::Envelope>& replies) {
                     auto r = bodies<rpc::QueryReply>(replies);
                     ASSERT_EQ(r.size(), 1u);
                     EXPECT_EQ(r[0].status, S::Invalid);
                     ASSERT_TRUE(r[0].error.has_value());
                     EXPECT_EQ(r[0].error->code, "history.invalid");
                     EXPECT_TRUE(r[0].error->message.starts_with("store io: invalid type"))
                         << r[0].error->message;
                   };
                 }});
    // A failing store is reported as Invalid with its message passed on after "store io: ", where
    // a failing command gives Internal.
    t.push_back({"history store failure",
                 [](RequestTable& f) { f.the_store().fail("history_page", "database is locked"); },
                 "dev-a", env(query("session.history", R"({"session_id":"live"})")),
                 fixed(exactly(query_reply(
                     S::Invalid, "",
                     error::rejected("history.invalid", "store io: database is locked"))))});
    // The text "hi" fits in one chunk, so next_offset is null. The next row asks the same item for
    // offset 9, which lies past the end of these two characters.
    t.push_back(
        {"detail served",
         {},
         "dev-a",
         env(query("session.history.detail",
                   R"({"session_id":"live","item_id":"m1","snapshot_seq":1,"offset":0})")),
         fixed(exactly(query_reply(
             S::Ok,
             R"({"session_id":"live","item_id":"m1","snapshot_seq":1,"offset":0,"text":"hi","next_offset":null})")))});
    t.push_back({"detail at a bad offset",
                 {},
                 "dev-a",
                 env(query("session.history.detail",
                           R"({"session_id":"live","item_id":"m1","snapshot_seq":1,"offset":9})")),
                 fixed(exactly(query_reply(
                     S::Invalid, "",
                     error::rejected("history.invalid", "store io: invalid detail offset"))))});
    t.push_back({"other query method",
                 {},
                 "dev-a",
                 env(query("adapters.list", "")),
                 fixed(exactly(query_reply(S::Unsupported, "",
                                           error::unsupported_method("adapters.list"))))});
    // Subscriptions.
    t.push_back({"subscribe without target",
                 {},
                 "dev-a",
                 env(rpc::Subscribe{"s", std::nullopt}),
                 fixed(none())});
    t.push_back({"subscribe to an unknown session",
                 {},
                 "dev-a",
                 env(session_subscribe("s", "ghost")),
                 fixed(none())});
    t.push_back({"subscribe to an expired session",
                 {},
                 "dev-a",
                 env(session_subscribe("s", "expired")),
                 fixed(none())});
    // No Subscribed is sent when the catch-up cannot be read, so the client gets silence and not a
    // partial answer.
    t.push_back({"subscribe whose catch-up failed",
                 [](RequestTable& f) { f.the_store().fail("latest_cursor", "disk I/O error"); },
                 "dev-a", env(session_subscribe("s", "live")), fixed(none())});
    // The only subscriber of a live session is told it is "controller". For the session in Trash
    // below, the same device is only a "viewer".
    t.push_back({"subscribe to a session",
                 {},
                 "dev-a",
                 env(session_subscribe("s", "live")),
                 [](RequestTable& f) {
                   rpc::Subscribed s{"s",
                                     rpc::SessionResume{rpc::HistorySnapshot{f.page_of("live")}},
                                     "controller"};
                   return exactly(env(s));
                 }});
    t.push_back({"subscribe to a session in Trash",
                 {},
                 "dev-a",
                 env(session_subscribe("s", "trashed", 0)),
                 [](RequestTable& f) {
                   rpc::Subscribed s{"s",
                                     rpc::SessionResume{rpc::HistorySnapshot{f.page_of("trashed")}},
                                     "viewer"};
                   return exactly(env(s));
                 }});
    // The filter matches none of the world's sessions. The subscription is still confirmed, with
    // an empty list at revision 0.
    t.push_back({"subscribe to a list",
                 {},
                 "dev-a",
                 env(list_subscribe("l", {"elsewhere"})),
                 fixed(exactly(env(rpc::Subscribed{"l", rpc::SessionList{{}, 0}, std::nullopt})))});
    t.push_back({"unsubscribe of nothing",
                 {},
                 "dev-a",
                 env(rpc::Unsubscribe{"nothing"}),
                 fixed(exactly(env(rpc::Unsubscribed{"nothing"})))});
    // Revocation: the entry stays, but nothing is answered.
    for (auto request : {env(rpc::Ping{7}), env(command_body("live", "event.append")),
                         env(query("session.info", "live")), env(list_subscribe("l")),
                         env(rpc::Unsubscribe{"l"})}) {
      // Revokes by grant id after the device was admitted, so authorization must be looked at
      // again on each request. The rows differ only in the request, which covers one of each kind
      // a client may send.
      t.push_back({"after revocation",
                   [](RequestTable& f) { f.the_authorizer().revoke("grant-dev-a"); }, "dev-a",
                   request, fixed(none())});
    }
    return t;
  }();
  return table;
}

// An ASSERT inside a check returns only from that check's lambda, so one failing row does not keep
// the later ones from running. The trace names the row in each failure.
TEST(RequestTable, EveryRequestGetsItsReply) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // Each row on a fresh hub, so that no row leans on another's effects.
    RequestTable world;
    if (row.setup) row.setup(world);
    auto replies = hub_request(world.the_hub(), row.key, row.request);
    // The expected reply is built after the hub has answered, so page_of reads the store as the
    // request left it.
    row.check(world)(replies);
  }
}

class Requests : public HubFixture {
 protected:
  Requests() {
    add_session("live");
    admit("dev-a");
  }
};

TEST_F(Requests, SessionInfoWithoutSessionV1IsUnsupportedWithoutError) {
  // Replaces the fixture's hub with one that offers only "workspace.v1". The new hub knows neither
  // the session nor the device, so both are set up again.
  make_hub({protocol::capabilities::capability("workspace.v1", 1)});
  add_session("live");
  admit("dev-a");
  auto replies = bodies<rpc::QueryReply>(send("dev-a", query("session.info", "live")));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, rpc::ReplyStatus::Unsupported);
  // The requested id comes back as the payload, and the error stays empty. An unknown method
  // differs in both respects.
  EXPECT_EQ(replies[0].payload, "live");
  EXPECT_FALSE(replies[0].error.has_value());
}

TEST_F(Requests, ARefusedHelloKeepsTheEarlierCredentialAndAGoodOneKeepsSubscriptions) {
  ASSERT_EQ(bodies<rpc::Subscribed>(send("dev-a", session_subscribe("s", "live"))).size(), 1u);
  // The refused Hello gets no reply and must not log the connection out, which the Ping that
  // follows proves.
  EXPECT_TRUE(send("dev-a", hello_body("bad")).empty());
  EXPECT_EQ(bodies<rpc::Pong>(send("dev-a", rpc::Ping{1})).size(), 1u);

  authorizer->grant("tok-2", "grant-2", "dev-a");
  EXPECT_EQ(bodies<rpc::Welcome>(send("dev-a", hello_body("tok-2"))).size(), 1u);
  EXPECT_TRUE(hub->matches_credential("dev-a", "tok-2"));
  EXPECT_FALSE(hub->matches_credential("dev-a", "tok-dev-a"));  // valid, but not its credential
  // The new Hello replaced the credential without dropping the transcript subscription made under
  // the old one.
  EXPECT_EQ(hub->transcript_devices("live"), std::vector<std::string>{"dev-a"});
}

// A command the library does not serve, and no owner to take it, meets the same refusals and is
// then Unsupported.
TEST_F(Requests, OtherCommandsMeetTheRefusalsThenAreUnsupported) {
  auto refused = send("dev-a", command_body("", "turn.start", "c9", "payload"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<rpc::CommandAck>(*refused[0].body).error->code, "session.missing_id");
  // No value means that no refusal applies, so the command may go on to whoever serves its method.
  // With nobody to take it, the send below ends as Unsupported.
  EXPECT_EQ(hub->refuse_command(command_body("live", "turn.start", "c9")), std::nullopt);
  auto replies = send("dev-a", command_body("live", "turn.start", "c9", "payload"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], env(rpc::CommandAck{"c9", rpc::ReplyStatus::Unsupported,
                                            error::unsupported_method("turn.start"), "live"}));
}

TEST_F(Requests, ListSubscriptionsReplaceEachOtherAndResetTheirRevision) {
  send("dev-a", list_subscribe("l"));
  hub->update_summary("live", Rename{"renamed"});
  hub->update_summary("live", Rename{"again"});
  // Throws away the two changes already queued for the first subscription, so that the later drain
  // shows only what the second one produced.
  drain("dev-a");
  auto second = bodies<rpc::Subscribed>(send("dev-a", list_subscribe("l")));
  ASSERT_EQ(second.size(), 1u);
  // Revisions belong to the subscription and not to the session. Subscribing again under "l"
  // starts at 0 despite two earlier renames, and the next rename arrives as revision 1.
  EXPECT_EQ(std::get<rpc::SessionList>(*second[0].content).revision, 0u);
  hub->update_summary("live", Rename{"third"});
  auto changes = bodies<rpc::SessionSummaryChanged>(drain("dev-a"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].revision, 1u);

  // A session subscription under the same id replaces the list subscription.
  send("dev-a", session_subscribe("l", "live"));
  hub->update_summary("live", Rename{"fourth"});
  EXPECT_TRUE(bodies<rpc::SessionSummaryChanged>(drain("dev-a")).empty());
}

// Unsubscribed confirms that nothing is left under the id, not that something was there. A client
// can therefore clean up after a silent refusal.
TEST_F(Requests, AnUnsubscribeAfterARefusedSubscribeIsStillAnswered) {
  EXPECT_TRUE(send("dev-a", session_subscribe("s", "ghost")).empty());
  EXPECT_TRUE(hub->transcript_devices("ghost").empty());
  EXPECT_EQ(send("dev-a", rpc::Unsubscribe{"s"}), std::vector{env(rpc::Unsubscribed{"s"})});
}

// The subscription is recorded even though its snapshot could not be read and no Subscribed was
// sent. Once the store is healed, a new event reaches the device without a second Subscribe.
TEST_F(Requests, AFailedCatchUpKeepsTheSubscription) {
  store->fail("history_page", "disk I/O error");
  EXPECT_TRUE(send("dev-a", session_subscribe("s", "live")).empty());
  // The failure stays in force until it is lifted, and the append below needs a working store.
  store->heal();
  append("dev-a", "live", "c1");
  EXPECT_EQ(bodies<rpc::Event>(drain("dev-a")).size(), 1u);
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
