/*
 * Drives ConnectionsWorkflow with JSON events and ConnectionsModel with direct calls, then checks
 * what each reports back. An event goes through send(), which returns the effects as short texts,
 * while field() and names() read the snapshot that results. Discoveries, polls and connection
 * attempts each carry their own running number, and most cases turn on whether a late number is
 * ignored. The expected numbers depend on the exact order of events since construction, so adding
 * or moving one event shifts the numbers after it. Some cases also go through Registry, where
 * arguments and answers are JSON text.
 */
#include "libclient/connections_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace connections_workflow_test {

// A failed parse is recorded with EXPECT because gtest's ASSERT macros work only in functions
// returning void. The caller then gets an empty Json instead of reading a missing value.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

// An effect in short: its type, then kind, token or attempt, profile and delay where present.
std::string brief(const Json& effect) {
  // The type is read without a check, so an effect lacking a text type would dereference null
  // here. The fields below are optional.
  std::string text = *effect.find("type")->if_string();
  // The order of this list fixes the order of words in every expected text. A schedule effect with
  // kind poll, token 1 and delay_ms 5000 becomes "schedule poll 1 5000", whatever order its JSON
  // members have.
  for (const char* field : {"kind", "token", "attempt", "profile_id", "delay_ms"}) {
    const Json* value = effect.find(field);
    if (!value) continue;
    // Texts are added bare, without JSON quotes; numbers go through to_text.
    text += " " + (value->if_string() ? *value->if_string() : support::json::to_text(*value));
  }
  return text;
}

using Briefs = std::vector<std::string>;

// A refused event fails the test with its error message and yields an empty list. An accepted
// event without effects also yields an empty list, so comparing with Briefs{} checks both that the
// event was accepted and that nothing was asked for.
Briefs send(ConnectionsWorkflow& workflow, std::string_view event) {
  auto result = workflow.dispatch(parse(event));
  EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
  Briefs briefs;
  if (!result) return briefs;
  for (const auto& effect : *result->find("effects")->if_array()) briefs.push_back(brief(effect));
  return briefs;
}

// A snapshot member as text; "null" when it is absent.
std::string field(const ConnectionsWorkflow& workflow, std::string_view name) {
  // find returns a pointer, so the snapshot is kept in a local until the value has been turned
  // into text.
  const Json snapshot = workflow.snapshot();
  const Json* value = snapshot.find(name);
  // A text keeps its JSON quotes here, which is why expectations read R"("s1")" for a profile but
  // plain null for none.
  return value ? support::json::to_text(*value) : "null";
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the merging.
std::vector<std::string> names(const ConnectionsWorkflow& workflow) {
  std::vector<std::string> out;
  const Json snapshot = workflow.snapshot();
  for (const auto& row : *snapshot.find("computers")->if_array()) {
    out.push_back(*row.find("id")->if_string() + "=" + *row.find("name")->if_string());
  }
  return out;
}

// The json delimiter is needed because "Office (saved)" contains a parenthesis followed by a
// quote, which would end a plain raw string. The token is 1, so the answer fits just the first
// discovery of a workflow.
constexpr std::string_view kFinishedOffice =
    R"json({"type":"discovery_finished","token":1,"result":{
  "saved":[{"id":"s1","name":"Office (saved)"},{"id":"s2","name":"Laptop"}],
  "account":[{"computer_id":"c1","name":"office","profile_id":"s1","online":true},
             {"computer_id":"c0","name":"me","profile_id":"local","online":true},
             {"computer_id":"c2","name":"Build box","profile_id":null,"online":false}],
  "saved_error":false,"account_error":false}})json";

// Visible, with the first discovery answered: rows local, c1 (s1), c2, s2.
void start(ConnectionsWorkflow& workflow) {
  // Must come first and on a fresh workflow: becoming visible starts discovery 1, the one the next
  // event answers.
  send(workflow, R"({"type":"set_visible","visible":true})");
  send(workflow, kFinishedOffice);
}

TEST(ConnectionsWorkflow, MergesTheSourcesIntoOneListWithoutRepeats) {
  ConnectionsWorkflow workflow(true);
  start(workflow);
  // The account computer carrying a saved profile shows the saved name, once; the account's
  // own entry for this computer is the local row.
  EXPECT_EQ(names(workflow), (std::vector<std::string>{"local=This computer", "c1=Office (saved)",
                                                       "c2=Build box", "s2=Laptop"}));
  // Copies the list out, since the snapshot it comes from is a temporary that is gone after this
  // statement.
  const Json rows = *workflow.snapshot().find("computers");
  // A null profile_id is left out of the row, while the next row, known only from the saved list,
  // has no online member because no source reported one.
  EXPECT_EQ(support::json::to_text((*rows.if_array())[2]),
            R"({"id":"c2","is_local":false,"name":"Build box","online":false})");
  EXPECT_EQ(support::json::to_text((*rows.if_array())[3]),
            R"({"id":"s2","is_local":false,"name":"Laptop","profile_id":"s2"})");
  EXPECT_EQ(field(workflow, "loading"), "false");

  // With no local row to stand for this computer, the account entry c0 is listed under its own
  // name, in its place between c1 and c2.
  ConnectionsWorkflow without_local(false);
  start(without_local);
  EXPECT_EQ(names(without_local),
            (std::vector<std::string>{"c1=Office (saved)", "c0=me", "c2=Build box", "s2=Laptop"}));
}

TEST(ConnectionsWorkflow, DiscoverySentences) {
  // The first argument says that the saved list failed, the second that the account list failed.
  // With neither there is no sentence at all, rather than an empty one.
  EXPECT_EQ(discovery_sentence(false, false), std::nullopt);
  EXPECT_EQ(discovery_sentence(false, true),
            "Account computers could not be loaded. Saved connections are still available.");
  EXPECT_EQ(discovery_sentence(true, false), "Saved computers could not be loaded.");
  EXPECT_EQ(discovery_sentence(true, true), "Could not load computers. Try again.");
}

TEST(ConnectionsWorkflow, ASavedOnlyTimeoutKeepsTheOldAccountRows) {
  ConnectionsWorkflow workflow(true);
  start(workflow);
  // The deadline is scheduled before the discovery is asked for. A refresh by event shows loading,
  // unlike the quiet rounds that polling starts.
  EXPECT_EQ(send(workflow, R"({"type":"refresh"})"),
            (Briefs{"schedule discovery 2 5000", "discover 2"}));
  EXPECT_EQ(field(workflow, "loading"), "true");
  // Only the saved half of the answer arrives, with s1 renamed from "Office (saved)" to "Office".
  // After the deadline, c1 shows the new name although its row comes from the earlier account
  // list, so the merge is done again from both.
  send(workflow, R"({"type":"discovery_saved","token":2,"failed":false,
                     "saved":[{"id":"s1","name":"Office"},{"id":"s2","name":"Laptop"}]})");
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"discovery","token":2})"),
            (Briefs{"cancel_discovery 2"}));
  EXPECT_EQ(field(workflow, "discovery_error"),
            R"("Account computers could not be loaded. Saved connections are still available.")");
  EXPECT_EQ(field(workflow, "loading"), "false");
  EXPECT_EQ(names(workflow), (std::vector<std::string>{"local=This computer", "c1=Office",
                                                       "c2=Build box", "s2=Laptop"}));
  // The late answer of that discovery changes nothing.
  const std::string before = support::json::to_text(workflow.snapshot());
  // Swaps the nine characters of "token":1 for token 2, the number of the discovery that timed
  // out. Applying this answer would bring back the name "Office (saved)", so the comparison below
  // would notice it.
  EXPECT_EQ(send(workflow, std::string(kFinishedOffice)
                               .replace(kFinishedOffice.find("\"token\":1"), 9, "\"token\":2")),
            Briefs{});
  EXPECT_EQ(support::json::to_text(workflow.snapshot()), before);

  // Neither list in time: both count as failed. A refresh clears the sentence at once.
  send(workflow, R"({"type":"refresh"})");
  EXPECT_EQ(field(workflow, "discovery_error"), "null");
  // The refresh above took number 3, and no discovery_saved event came for it, so this deadline
  // finds both lists missing.
  send(workflow, R"({"type":"timer_fired","kind":"discovery","token":3})");
  EXPECT_EQ(field(workflow, "discovery_error"), R"("Could not load computers. Try again.")");
}

TEST(ConnectionsWorkflow, ConnectDeadlinesAndUnknownProfiles) {
  struct Case {
    const char* profile;
    Briefs effects;
  };
  // Opening this computer gets 95000 ms and other profiles 30000 ms. A profile that is not in the
  // list gives no effects, so neither a timer nor an attempt is started.
  const std::vector<Case> cases = {
      {"local", {"schedule connect 1 95000", "open 1 local"}},
      {"s2", {"schedule connect 1 30000", "open 1 s2"}},
      {"s1", {"schedule connect 1 30000", "open 1 s1"}},
      {"nowhere", {}},
  };
  // Each case gets its own workflow, so the attempt number is 1 every time.
  for (const auto& c : cases) {
    ConnectionsWorkflow workflow(true);
    start(workflow);
    EXPECT_EQ(
        send(workflow, std::string(R"({"type":"connect","profile_id":")") + c.profile + "\"}"),
        c.effects)
        << c.profile;
  }
}

TEST(ConnectionsWorkflow, ReadyBeforeOpenedWaitsForTheOpening) {
  ConnectionsWorkflow workflow(true);
  start(workflow);
  send(workflow, R"({"type":"connect","profile_id":"local"})");
  // A ready transport alone does not finish the attempt: the profile stays connecting until the
  // opened event arrives.
  EXPECT_EQ(send(workflow, R"({"type":"transport_changed","attempt":1,"status":"ready"})"),
            Briefs{});
  EXPECT_EQ(field(workflow, "active_profile_id"), "null");
  EXPECT_EQ(field(workflow, "connecting_profile_id"), R"("local")");
  // The opening counts the ready it already saw; this computer's row is listed again, quietly.
  EXPECT_EQ(
      send(workflow, R"({"type":"opened","authenticated":false,"attempt":1,"status":"ready"})"),
      (Briefs{"cancel_timer connect 1", "schedule discovery 2 5000", "discover 2"}));
  EXPECT_EQ(field(workflow, "active_profile_id"), R"("local")");
  EXPECT_EQ(field(workflow, "connecting_profile_id"), "null");
  // Discovery 2 is running at this point, yet loading stays false because it was started in the
  // background and not by the user.
  EXPECT_EQ(field(workflow, "loading"), "false");
  EXPECT_EQ(field(workflow, "reconnecting"), "false");

  // Without any ready, an opening leaves the attempt connecting.
  send(workflow, R"({"type":"connect","profile_id":"s2"})");
  send(workflow, R"({"type":"opened","authenticated":false,"attempt":2,"status":"connecting"})");
  EXPECT_EQ(field(workflow, "connecting_profile_id"), R"("s2")");
  // The reverse order: here the opening came first, so the ready status completes the attempt.
  // Unlike the local profile above, s2 causes no new discovery.
  EXPECT_EQ(send(workflow, R"({"type":"transport_changed","attempt":2,"status":"ready"})"),
            (Briefs{"cancel_timer connect 2"}));
  EXPECT_EQ(field(workflow, "active_profile_id"), R"("s2")");
  EXPECT_EQ(field(workflow, "previous_profile_id"), R"("local")");
}

TEST(ConnectionsWorkflow, StaleAndCurrentDeadlines) {
  ConnectionsWorkflow workflow(true);
  start(workflow);
  send(workflow, R"({"type":"connect","profile_id":"s2"})");
  // Cancelling also uses up a number: attempt 1 is cancelled, and the next connect below is
  // attempt 3, not 2. This makes the late deadline of attempt 1 stale.
  EXPECT_EQ(send(workflow, R"({"type":"cancel"})"),
            (Briefs{"cancel_timer connect 1", "release 1"}));
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"connect","token":1})"), Briefs{});
  EXPECT_EQ(field(workflow, "connection_error"), "null");

  // A replaced attempt's deadline is stale; the current one's fails the attempt.
  EXPECT_EQ(send(workflow, R"({"type":"connect","profile_id":"s1"})"),
            (Briefs{"schedule connect 3 30000", "open 3 s1"}));
  // Replacing an attempt releases it but sends no cancel_timer for its deadline. The timer of
  // attempt 3 may therefore still fire, and its number is what makes it harmless.
  EXPECT_EQ(send(workflow, R"({"type":"connect","profile_id":"s2"})"),
            (Briefs{"release 3", "schedule connect 4 30000", "open 4 s2"}));
  EXPECT_FALSE(workflow.is_connect_current(3));
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"connect","token":3})"), Briefs{});
  EXPECT_EQ(
      send(workflow, R"({"type":"opened","authenticated":true,"attempt":3,"status":"ready"})"),
      Briefs{});
  // The deadline that fires is cancelled as well, because a failed attempt gives the same two
  // effects whatever made it fail.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"connect","token":4})"),
            (Briefs{"cancel_timer connect 4", "release 4"}));
  EXPECT_EQ(field(workflow, "connection_error"),
            R"("The computer did not become ready. Try again.")");
  EXPECT_EQ(field(workflow, "connecting_profile_id"), "null");
}

TEST(ConnectionsWorkflow, FailuresSwitchingAndALostConnection) {
  ConnectionsWorkflow workflow(true);
  start(workflow);
  send(workflow, R"({"type":"connect","profile_id":"s1"})");
  send(workflow, R"({"type":"opened","authenticated":true,"attempt":1,"status":"ready"})");
  EXPECT_EQ(field(workflow, "active_profile_id"), R"("s1")");

  // Switching away keeps the computer left behind on offer, also when the new attempt fails.
  send(workflow, R"({"type":"connect","profile_id":"s2"})");
  // The previous profile is set as soon as the switch begins, before the outcome of attempt 2 is
  // known.
  EXPECT_EQ(field(workflow, "previous_profile_id"), R"("s1")");
  EXPECT_EQ(send(workflow, R"({"type":"connect_failed","attempt":2,"message":"No route."})"),
            (Briefs{"cancel_timer connect 2", "release 2"}));
  EXPECT_EQ(field(workflow, "connection_error"), R"("No route.")");
  EXPECT_EQ(field(workflow, "previous_profile_id"), R"("s1")");
  EXPECT_EQ(field(workflow, "active_profile_id"), "null");

  send(workflow, R"({"type":"connect","profile_id":"s1"})");
  // Starting a new attempt clears the error of the last one. This attempt is number 3, since a
  // failure, unlike a cancel, uses up no number.
  EXPECT_EQ(field(workflow, "connection_error"), "null");
  send(workflow, R"({"type":"opened","authenticated":true,"attempt":3,"status":"ready"})");
  send(workflow, R"({"type":"transport_changed","attempt":3,"status":"reconnecting"})");
  EXPECT_EQ(field(workflow, "reconnecting"), "true");
  send(workflow, R"({"type":"transport_changed","attempt":3,"status":"ready"})");
  EXPECT_EQ(field(workflow, "reconnecting"), "false");
  // Losing an established connection still gives cancel_timer for attempt 3, although its opening
  // was finished long before.
  EXPECT_EQ(send(workflow, R"({"type":"transport_changed","attempt":3,"status":"disconnected"})"),
            (Briefs{"cancel_timer connect 3", "release 3"}));
  EXPECT_EQ(field(workflow, "active_profile_id"), "null");
  EXPECT_EQ(field(workflow, "connection_error"), R"("Connection lost. Try connecting again.")");

  // An opening that reports a failed transport fails with its message, or the sentence.
  send(workflow, R"({"type":"connect","profile_id":"local"})");
  // The event carries no message, so the fixed sentence is shown.
  send(workflow, R"({"type":"opened","authenticated":false,"attempt":4,"status":"failed"})");
  EXPECT_EQ(field(workflow, "connection_error"), R"("Could not connect to this computer.")");
}

TEST(ConnectionsWorkflow, PollsOnlyWhileShownAndInTheForeground) {
  ConnectionsWorkflow workflow(true);
  // Nothing starts while the list is not visible. A new workflow already counts as being in the
  // foreground, since the other tests get a discovery from set_visible alone.
  EXPECT_EQ(send(workflow, R"({"type":"set_foreground","foreground":true})"), Briefs{});
  // The poll number is still 0 here. Showing the list cancels that number before it schedules poll
  // 1, even though no poll has run yet.
  EXPECT_EQ(send(workflow, R"({"type":"set_visible","visible":true})"),
            (Briefs{"cancel_timer poll 0", "schedule discovery 1 5000", "discover 1",
                    "schedule poll 1 5000"}));
  EXPECT_EQ(field(workflow, "loading"), "true");
  // A poll while a discovery runs only waits for the next round.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"poll","token":1})"),
            (Briefs{"schedule poll 1 5000"}));
  send(workflow, kFinishedOffice);
  // The poll is scheduled again under the same number 1, while the discovery it starts gets a new
  // number. The number of a poll changes on hiding and showing, not on each round.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"poll","token":1})"),
            (Briefs{"schedule discovery 2 5000", "discover 2", "schedule poll 1 5000"}));
  EXPECT_EQ(field(workflow, "loading"), "false");

  // Hidden: the poll and the discovery stop, and a late timer starts nothing.
  EXPECT_EQ(send(workflow, R"({"type":"set_foreground","foreground":false})"),
            (Briefs{"cancel_timer poll 1", "cancel_discovery 2", "cancel_timer discovery 2"}));
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"poll","token":1})"), Briefs{});
  // Hiding moved the poll number from 1 to 2, so 2 is the present number. It is still refused,
  // which shows that being shown is checked in addition to the number.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"poll","token":2})"), Briefs{});
  EXPECT_FALSE(workflow.is_effect_current(parse(R"({"type":"schedule","kind":"poll","token":2})")));
  EXPECT_FALSE(workflow.is_effect_current(parse(R"({"type":"discover","token":2})")));

  // Shown again: a discovery at once, with loading, and a new poll.
  EXPECT_EQ(send(workflow, R"({"type":"set_foreground","foreground":true})"),
            (Briefs{"cancel_timer poll 2", "schedule discovery 3 5000", "discover 3",
                    "schedule poll 3 5000"}));
  // Showing the list again counts as a visible load even though rows from before are still there.
  EXPECT_EQ(field(workflow, "loading"), "true");
  EXPECT_TRUE(workflow.is_effect_current(parse(R"({"type":"schedule","kind":"poll","token":3})")));
  EXPECT_TRUE(workflow.is_discovery_current(3));
  EXPECT_EQ(send(workflow, R"({"type":"set_visible","visible":false})"),
            (Briefs{"cancel_timer poll 3", "cancel_discovery 3", "cancel_timer discovery 3"}));
}

TEST(ConnectionsWorkflow, CloseEndsEverythingAndNothingFollows) {
  ConnectionsWorkflow workflow(true);
  send(workflow, R"({"type":"set_visible","visible":true})");
  // The local profile can be opened before any discovery has been answered, so discovery, poll and
  // attempt are all running when close arrives.
  send(workflow, R"({"type":"connect","profile_id":"local"})");
  EXPECT_EQ(send(workflow, R"({"type":"close"})"),
            (Briefs{"cancel_discovery 1", "cancel_timer discovery 1", "cancel_timer poll 1",
                    "cancel_timer connect 1", "release 1"}));
  // Later events are accepted without an error, but they give no effects and leave the revision
  // alone.
  const auto revision = workflow.revision();
  EXPECT_EQ(send(workflow, R"({"type":"refresh"})"), Briefs{});
  EXPECT_EQ(send(workflow, R"({"type":"connect","profile_id":"local"})"), Briefs{});
  EXPECT_EQ(workflow.revision(), revision);
  EXPECT_FALSE(workflow.is_connect_current(1));
  EXPECT_FALSE(workflow.is_effect_current(parse(R"({"type":"open","attempt":1})")));
  // Effects that clean up stay current after close, while open does not. If they counted as stale,
  // a caller that checks before carrying out an effect would skip the release.
  EXPECT_TRUE(workflow.is_effect_current(parse(R"({"type":"release","attempt":1})")));
  EXPECT_TRUE(
      workflow.is_effect_current(parse(R"({"type":"cancel_timer","kind":"poll","token":1})")));
}

TEST(ConnectionsWorkflow, RevisionMovesOnlyWithTheSnapshot) {
  ConnectionsWorkflow workflow(true);
  EXPECT_EQ(workflow.revision(), 0u);
  send(workflow, R"({"type":"set_visible","visible":true})");
  EXPECT_EQ(workflow.revision(), 1u);
  // Discovery 1 is still running, so this poll only schedules itself again. That is an effect but
  // no change to the snapshot, and the revision stays at 1, as it does for an unknown profile.
  send(workflow, R"({"type":"timer_fired","kind":"poll","token":1})");
  send(workflow, R"({"type":"connect","profile_id":"nowhere"})");
  EXPECT_EQ(workflow.revision(), 1u);
}

TEST(ConnectionsWorkflow, TheBoundaryRefusesWhatItCannotRead) {
  Registry registry(module_classes(), module_functions());
  EXPECT_EQ(
      registry.create("ConnectionsWorkflow", ""),
      R"json({"code":"invalid_argument","error":"ConnectionsWorkflow needs include_local (a boolean)"})json");
  // An ASSERT, because the calls below rely on handle 1. The refused create above used up no
  // handle.
  ASSERT_EQ(registry.create("ConnectionsWorkflow", "true"), R"({"handle":1})");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"connect"})"),
            R"({"code":"invalid_argument","error":"connect: profile_id must be a text"})");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"teleport"})"),
            R"({"code":"unknown_event","error":"unknown event \"teleport\""})");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"opened","attempt":1,"status":"up"})"),
            R"({"code":"invalid_argument","error":"opened: status must be a transport status"})");
  // The refused events changed nothing: the first discovery gets token 1 and the revision becomes
  // 1. The list was never made visible, so a refresh works without that, but no poll is scheduled.
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"refresh"})"),
            R"({"effects":[{"delay_ms":5000,"kind":"discovery","token":1,"type":"schedule"},)"
            R"({"token":1,"type":"discover"}],"revision":1})");
  EXPECT_EQ(registry.call(1, "is_discovery_current", "1"), "true");
  EXPECT_EQ(registry.call(1, "is_connect_current", "1"), "false");
}

// Follows the same conventions as field(): texts keep their quotes, and an absent member reads as
// null.
std::string model_field(const ConnectionsModel& model, std::string_view name) {
  const Json snapshot = model.snapshot();
  const Json* value = snapshot.find(name);
  return value ? support::json::to_text(*value) : "null";
}

TEST(ConnectionsModel, RefreshesConnectsAndLosesCallByCall) {
  ConnectionsModel model(true);
  // Two refreshes overlap. The result for the first token is dropped and loading stays true until
  // the second one is answered.
  const auto first = model.begin_refresh();
  EXPECT_EQ(model_field(model, "loading"), "true");
  const auto second = model.begin_refresh();
  ConnectionsModel::Result stale{{{"s9", "Stale"}}, {}, false, false};
  model.finish_refresh(first, stale);
  EXPECT_EQ(model_field(model, "loading"), "true");
  model.finish_refresh(second,
                       {{{"s1", "Office"}, {"s2", "Laptop"}},
                        {{"c1", "office", "s1", true}, {"c2", "Studio", std::nullopt, true}},
                        false,
                        true});
  // The account source failed: its (empty) list is kept and the sentence shows.
  EXPECT_EQ(model_field(model, "discovery_error"),
            R"("Account computers could not be loaded. Saved connections are still available.")");
  // The rows are local, s1 and s2. Had the account list been applied despite its error flag, c1
  // would take the place of s1 and c2 would be added, making four.
  EXPECT_EQ(model.snapshot().find("computers")->if_array()->size(), 3u);

  EXPECT_EQ(model.begin_connect("nowhere"), std::nullopt);
  // The optional is dereferenced directly, which is valid only because the refresh above listed
  // s1.
  const auto a = *model.begin_connect("s1");
  EXPECT_TRUE(model.is_connect_pending(a));
  model.finish_connect(a, std::nullopt);
  EXPECT_EQ(model_field(model, "active_profile_id"), R"("s1")");
  const auto b = *model.begin_connect("s2");
  model.finish_connect(b, "No route.");
  // An attempt ends once. This second, successful finish of b is ignored, so the error remains and
  // s2 does not become active.
  model.finish_connect(b, std::nullopt);
  EXPECT_EQ(model_field(model, "connection_error"), R"("No route.")");
  EXPECT_EQ(model_field(model, "previous_profile_id"), R"("s1")");
  EXPECT_EQ(model_field(model, "active_profile_id"), "null");

  const auto c = *model.begin_connect("s1");
  model.finish_connect(c, std::nullopt);
  model.transport_changed("s1", true, false);
  EXPECT_EQ(model_field(model, "reconnecting"), "true");
  // The model matches transport changes by profile, not by attempt number. The loss of s2 is
  // ignored because s1 is the active one.
  model.transport_changed("s2", false, true);
  EXPECT_EQ(model_field(model, "active_profile_id"), R"("s1")");
  model.transport_changed("s1", false, true);
  EXPECT_EQ(model_field(model, "connection_error"), R"("Connection lost. Try connecting again.")");
  EXPECT_EQ(model_field(model, "reconnecting"), "false");

  const auto d = *model.begin_connect("local");
  // After a cancel the token is no longer pending, so the successful finish below does not make
  // the profile active. The error left by the lost connection is gone too.
  model.cancel_connect();
  EXPECT_FALSE(model.is_connect_pending(d));
  model.finish_connect(d, std::nullopt);
  EXPECT_EQ(model_field(model, "active_profile_id"), "null");
  EXPECT_EQ(model_field(model, "connection_error"), "null");

  Registry registry(module_classes(), module_functions());
  ASSERT_EQ(registry.create("ConnectionsModel", R"({"include_local":false})"), R"({"handle":1})");
  // Without a local row, "local" is an unknown profile, and the empty optional becomes null in
  // JSON.
  EXPECT_EQ(registry.call(1, "begin_connect", R"({"profile_id":"local"})"), "null");
  EXPECT_EQ(registry.call(1, "begin_refresh", ""), "1");
  EXPECT_EQ(registry.call(1, "finish_refresh",
                          R"({"token":1,"result":{"saved":[{"id":"s1","name":"Office"}],)"
                          R"("account":[],"saved_error":false,"account_error":false}})"),
            "null");
  // The refused attempt used up no number, and attempts are counted apart from refreshes, so this
  // is 1 although the refresh was also 1.
  EXPECT_EQ(registry.call(1, "begin_connect", R"({"profile_id":"s1"})"), "1");
  EXPECT_EQ(registry.call(1, "is_connect_pending", "1"), "true");
  // A missing flag is refused by name instead of being taken as false.
  EXPECT_EQ(
      registry.call(1, "transport_changed", R"({"profile_id":"s1"})"),
      R"({"code":"invalid_argument","error":"transport_changed: reconnecting must be a boolean"})");
}

}  // namespace connections_workflow_test
}  // namespace libclient
