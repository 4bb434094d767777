/*
 * Drives a LibraryWorkflow by hand: events go in as JSON, and the tests compare the effects that
 * come back with the state the workflow then reports. The workflow asks for timers and fetches as
 * effects and nothing here runs them, so a test plays the outside world by sending `timer_fired`
 * or `catalog_loaded` with the token the effect carried. Tokens therefore depend on the order of
 * events, and an extra event early in a test shifts the numbers expected later. Most checks go
 * through `send`, which dispatches one event and shortens its effects to strings.
 */
#include "libclient/library_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_core/framing.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace library_workflow_test {

// Bad JSON fails the test but does not stop it: the caller gets a null value and carries on.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// An effect in short: its type, then kind, token and delay where present.
std::string brief(const Json& effect) {
  // `type` is read without a check, so an effect lacking it would crash the test instead of
  // failing an expectation.
  std::string out = *effect.find("type")->if_string();
  for (const char* field : {"kind", "token", "delay_ms"}) {
    // `text` writes JSON, so strings keep their quotes and numbers do not: a deadline effect
    // becomes `schedule "deadline" 1 15000`. This is why the expected strings contain escaped
    // quotes.
    if (const Json* value = effect.find(field)) out += " " + text(*value);
  }
  // Kind and target are taken as plain strings here, without quotes. An empty target leaves a bare
  // colon, as in `fetch_directory browse:`.
  if (const Json* operation = effect.find("operation"))
    out +=
        " " + *operation->find("kind")->if_string() + ":" + *operation->find("target")->if_string();
  return out;
}

using Briefs = std::vector<std::string>;

// What one event produced: the effects in short form for comparing, and the whole reply for tests
// that need other fields, such as `operation`.
struct Sent {
  Briefs effects;
  Json transition;
};

Sent send(LibraryWorkflow& workflow, std::string_view event) {
  auto result = workflow.dispatch(parse(event));
  EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
  Sent sent;
  // After a refused event both members stay empty, so later checks fail without reading a missing
  // result.
  if (!result) return sent;
  sent.transition = *result;
  for (const auto& effect : *result->find("effects")->if_array())
    sent.effects.push_back(brief(effect));
  return sent;
}

// `sessions` and `extra` are pasted in as raw JSON. `extra` lands right after the last field of
// `source`, so it has to begin with a comma.
std::string source(bool connected, std::string_view sessions = "[]", std::string_view extra = "") {
  return std::string(R"({"type":"update","source":{"workspaces":[],"sessions":)") +
         std::string(sessions) + R"(,"visibility_supported":true,"connected":)" +
         (connected ? "true" : "false") +
         R"(,"writable":true,"trash_supported":true,"creating":false,"busy_session_ids":[],"loading":false)" +
         std::string(extra) + "}}";
}

// The answer to the first fetch of a fresh workflow, hence token 1. Both workspaces are visible;
// tests for later fetches change the token through `with_token`.
constexpr std::string_view kCatalog =
    R"({"type":"catalog_loaded","token":1,"workspaces":[{"id":"w1","name":"Orbivel","path":"/src/orbivel","hidden":false},{"id":"w2","name":"Garden","path":"/src/garden","hidden":false}]})";

std::string with_token(std::string_view event, int token) {
  std::string out(event);
  // Finds the first token field and swaps its 9 characters, `"token":1`, for the new number. The
  // text must contain that field, since `replace` throws when the position is not found.
  const auto at = out.find("\"token\":1");
  return out.replace(at, 9, "\"token\":" + std::to_string(token));
}

// Tokens count up across fetches and polls: fetch 1 and its deadline share token 1, the follow-up
// fetch takes 2, the poll after it 3, and the fetch that poll starts takes 4.
TEST(LibraryWorkflow, LoadsPollsAndFoldsNotificationsIntoOneMoreFetch) {
  LibraryWorkflow workflow;
  EXPECT_EQ(send(workflow, source(true)).effects,
            (Briefs{"schedule \"deadline\" 1 15000", "fetch_catalog 1"}));
  EXPECT_TRUE(*workflow.snapshot().find("loading")->if_bool());
  // A notification while the fetch runs starts nothing now, and one fetch after it.
  EXPECT_TRUE(
      send(workflow, R"({"type":"notification","kind":"workspaces.changed"})").effects.empty());
  EXPECT_TRUE(
      send(workflow, R"({"type":"notification","kind":"adapters.changed"})").effects.empty());
  // The two notifications are folded into one fetch, which starts as soon as fetch 1 is answered
  // and takes the place of the poll.
  EXPECT_EQ(
      send(workflow, kCatalog).effects,
      (Briefs{"cancel_timer \"deadline\" 1", "schedule \"deadline\" 2 15000", "fetch_catalog 2"}));
  const Json snapshot = workflow.snapshot();
  EXPECT_EQ(snapshot.find("registered_workspaces")->if_array()->size(), 2u);
  EXPECT_FALSE(*snapshot.find("loading")->if_bool());  // a later fetch is not the first load
  // No notification came in during fetch 2, so this time the workflow goes idle and arms the
  // 30-second poll.
  EXPECT_EQ(send(workflow, with_token(kCatalog, 2)).effects,
            (Briefs{"cancel_timer \"deadline\" 2", "schedule \"poll\" 3 30000"}));
  EXPECT_TRUE(send(workflow, with_token(kCatalog, 2)).effects.empty());  // stale
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"poll","token":3})").effects,
            (Briefs{"schedule \"deadline\" 4 15000", "fetch_catalog 4"}));
}

TEST(LibraryWorkflow, AFailedFirstLoadReportsAndRetriesAfterFiveSeconds) {
  LibraryWorkflow workflow;
  send(workflow, source(true));
  // The deadline ends the load just as a failure would: the fetch is cancelled and the poll comes
  // after 5 seconds, not the usual 30.
  EXPECT_EQ(send(workflow, R"({"type":"timer_fired","kind":"deadline","token":1})").effects,
            (Briefs{"cancel_fetch 1", "cancel_timer \"deadline\" 1", "schedule \"poll\" 2 5000"}));
  EXPECT_EQ(*workflow.snapshot().find("error")->if_string(), kCatalogLoadFailed);
  send(workflow, R"({"type":"timer_fired","kind":"poll","token":2})");
  // The poll with token 2 started fetch 3. Its success has to clear the error left by the first
  // load.
  send(workflow, with_token(kCatalog, 3));
  EXPECT_FALSE(workflow.snapshot().find("error"));
}

TEST(LibraryWorkflow, AHiddenPageDoesNotPollAndRefreshesOnReturn) {
  LibraryWorkflow workflow;
  send(workflow, source(true));
  send(workflow, kCatalog);  // poll 2 armed
  // Leaving the foreground cancels the armed poll. The next three events prove the page stays
  // quiet: a late firing of that poll, a refresh request and a repeated `false` all yield no
  // effects.
  EXPECT_EQ(send(workflow, R"({"type":"foreground","value":false})").effects,
            (Briefs{"cancel_timer \"poll\" 2"}));
  EXPECT_TRUE(send(workflow, R"({"type":"timer_fired","kind":"poll","token":2})").effects.empty());
  EXPECT_TRUE(send(workflow, R"({"type":"refresh"})").effects.empty());
  EXPECT_TRUE(send(workflow, R"({"type":"foreground","value":false})").effects.empty());
  // Returning fetches at once instead of arming a new poll, so the user does not wait out an
  // interval for fresh data.
  EXPECT_EQ(send(workflow, R"({"type":"foreground","value":true})").effects,
            (Briefs{"schedule \"deadline\" 3 15000", "fetch_catalog 3"}));
  // A transport reset stops the fetch; reconnecting loads again.
  EXPECT_EQ(send(workflow, R"({"type":"reset_transport"})").effects,
            (Briefs{"cancel_fetch 3", "cancel_timer \"deadline\" 3"}));
  // After the reset nothing can be opened until a new `source` reports the connection again.
  EXPECT_FALSE(*workflow.snapshot().find("can_open")->if_bool());
  EXPECT_EQ(send(workflow, source(true)).effects,
            (Briefs{"schedule \"deadline\" 4 15000", "fetch_catalog 4"}));
}

TEST(LibraryWorkflow, AHideIsConfirmedByTheNextCatalogOrFailsWithIt) {
  // Both outcomes share the steps up to the confirming fetch; `arrives` picks whether that fetch
  // brings a catalog or fails.
  for (const bool arrives : {true, false}) {
    LibraryWorkflow workflow;
    send(workflow, source(true));
    send(workflow, kCatalog);
    Sent begun = send(workflow, R"({"type":"begin","kind":"hide","target":"w1"})");
    const Json operation = *begun.transition.find("operation");
    // The operation has token 1 although the catalog side has already used 1 and 2, so operations
    // are numbered separately.
    EXPECT_EQ(text(operation), R"({"hidden":true,"kind":"hide","target":"w1","token":1})");
    const std::string confirm = R"({"type":"confirm","operation":)" + text(operation) + "}";
    EXPECT_EQ(
        send(workflow, confirm).effects,
        (Briefs{"cancel_timer \"poll\" 2", "schedule \"deadline\" 3 15000", "fetch_catalog 3"}));
    // Confirming is not yet success. The hide counts only once a catalog fetched after it shows
    // the workspace as hidden.
    EXPECT_FALSE(workflow.operation_succeeded(*library_operation_of(operation)));
    send(
        workflow,
        arrives
            ? std::string(
                  R"({"type":"catalog_loaded","token":3,"workspaces":[{"id":"w1","name":"Orbivel","path":"/src/orbivel","hidden":true}]})")
            : std::string(R"({"type":"catalog_failed","token":3})"));
    EXPECT_EQ(workflow.operation_succeeded(*library_operation_of(operation)), arrives);
    const Json snapshot = workflow.snapshot();
    if (arrives) {
      // This catalog has w1 as hidden and no longer lists w2, so no visible workspace remains.
      EXPECT_TRUE(snapshot.find("workspaces")->if_array()->empty());
      EXPECT_FALSE(snapshot.find("error"));
      // The successful hide lets a follow-up start from it once.
      const std::string follow = R"({"type":"continue","previous":)" + text(operation) +
                                 R"(,"kind":"workspace","target":"w1"})";
      EXPECT_TRUE(send(workflow, follow).transition.find("operation"));
      // The first `continue` used up the success, so the same request again starts no operation.
      // Without this a repeated event could open the workspace twice.
      EXPECT_FALSE(send(workflow, follow).transition.find("operation"));
    } else {
      EXPECT_EQ(*snapshot.find("error")->if_string(), kHideFailed);
    }
  }
}

// A patch is asked for with the revision the caller already holds. The test walks through the
// cases in order, and each step takes its base revision from the header of an earlier patch.
TEST(LibraryWorkflow, NavigationPatchesCarryOnlyWhatChanged) {
  LibraryWorkflow workflow;
  send(
      workflow,
      source(
          true,
          R"([{"id":"s1","workspace_id":"w1","title":"A","status":"idle","last_activity_at":2,"needs_input":false,"responding":false,"unread":false,"cached":false}])"));
  send(workflow, kCatalog);
  // With no base revision the patch is a full one, marked `reset`, from which a view can be built
  // from nothing.
  const Json full = workflow.navigation_patch(std::nullopt);
  EXPECT_TRUE(*full.find("reset")->if_bool());
  EXPECT_EQ(full.find("workspaces")->if_array()->size(), 2u);
  EXPECT_EQ(text(*full.find("workspace_order")), R"(["w1","w2"])");
  std::uint64_t revision = *full.find("header")->find("revision")->if_u64();
  // The caller is up to date, so there is no patch at all, not an empty one.
  EXPECT_TRUE(workflow.navigation_patch(revision).is_null());

  // A header-only change: the refresh slot of an operation.
  send(workflow, R"({"type":"begin","kind":"refresh","target":""})");
  Json header_only = workflow.navigation_patch(revision);
  EXPECT_FALSE(*header_only.find("reset")->if_bool());
  EXPECT_TRUE(header_only.find("workspaces")->if_array()->empty());
  // Absent lists mean unchanged. A present but empty list would tell the view to clear what it
  // shows.
  EXPECT_FALSE(header_only.find("workspace_order") || header_only.find("registered_workspaces") ||
               header_only.find("orphan_sessions"));
  revision = *header_only.find("header")->find("revision")->if_u64();

  // Only the selected workspace changes: the two rows whose `selected` flipped, no order.
  send(
      workflow,
      source(
          true,
          R"([{"id":"s1","workspace_id":"w1","title":"A","status":"idle","last_activity_at":2,"needs_input":false,"responding":false,"unread":false,"cached":false}])",
          R"(,"selected_workspace_id":"w2")"));
  Json rows = workflow.navigation_patch(revision);
  EXPECT_FALSE(*rows.find("reset")->if_bool());
  EXPECT_EQ(rows.find("workspaces")->if_array()->size(), 2u);
  EXPECT_EQ(*rows.find("header")->find("selected_workspace_id")->if_string(), "w2");
  EXPECT_FALSE(rows.find("workspace_order") || rows.find("registered_workspaces") ||
               rows.find("orphan_sessions"));
  const std::uint64_t latest = *rows.find("header")->find("revision")->if_u64();

  send(workflow, R"({"type":"search","query":"orbivel"})");
  Json searched = workflow.navigation_patch(latest);
  // The search leaves only w1. The row that drops out is named in `removed_workspaces`, and the
  // order is sent again because it went from two entries to one.
  EXPECT_EQ(text(*searched.find("removed_workspaces")), R"(["w2"])");
  EXPECT_EQ(text(*searched.find("workspace_order")), R"(["w1"])");
  // An old revision is no base: everything comes again.
  EXPECT_TRUE(*workflow.navigation_patch(revision).find("reset")->if_bool());
}

// Directory requests have their own token count: the first is 1 although the catalog has used 1
// and 2. Opening takes 1, the browse to `/home/me/src` 2 and the browse to `/tmp` 3.
TEST(LibraryWorkflow, TheFolderBrowserListsTheCurrentPath) {
  LibraryWorkflow workflow;
  send(workflow, source(true));
  send(workflow, kCatalog);
  Sent opened = send(workflow, R"({"type":"open_browser"})");
  EXPECT_EQ(opened.effects,
            (Briefs{"schedule \"directory_deadline\" 1 15000", "fetch_directory browse:"}));
  EXPECT_TRUE(workflow.model().browser_snapshot().open);
  const std::string listed =
      R"({"type":"directories_finished","operation":{"token":1,"kind":"browse","target":""},"listing":{"path":"/home/me","parent_path":"/home","entries":[{"name":"src","path":"/home/me/src"}]}})";
  // The answer settles the request, so its deadline is cancelled too; otherwise it would fire
  // later against a listing that had already arrived.
  EXPECT_EQ(send(workflow, listed).effects,
            (Briefs{"cancel_directory 1", "cancel_timer \"directory_deadline\" 1"}));
  EXPECT_EQ(workflow.model().browser_snapshot().directory_path, "/home/me");
  EXPECT_TRUE(send(workflow, listed).effects.empty());  // already settled

  send(workflow, R"({"type":"browse","path":"/home/me/src"})");
  // Typing another path makes the running request pointless, so it is cancelled at once. No new
  // listing starts until the next `browse`.
  EXPECT_EQ(send(workflow, R"({"type":"path_changed","path":"/tmp"})").effects,
            (Briefs{"cancel_directory 2", "cancel_timer \"directory_deadline\" 2"}));
  send(workflow, R"({"type":"browse","path":"/tmp"})");
  // Here no answer comes and the deadline fires, which must both set the error and end the loading
  // state.
  send(workflow, R"({"type":"timer_fired","kind":"directory_deadline","token":3})");
  EXPECT_EQ(workflow.model().browser_snapshot().directory_error, std::string(kListFailed));
  EXPECT_FALSE(workflow.model().browser_snapshot().directory_loading);

  send(workflow, R"({"type":"close"})");
  // After `close` even an explicit refresh has no effect.
  EXPECT_TRUE(send(workflow, R"({"type":"refresh"})").effects.empty());
  EXPECT_FALSE(workflow.model().browser_snapshot().open);
}

TEST(LibraryWorkflow, RefusesMalformedEventsNamingTheType) {
  LibraryWorkflow workflow;
  auto result = workflow.dispatch(parse(R"({"type":"update","source":{"workspaces":3}})"));
  // Has to be an ASSERT, since the next line reads the error, which exists only when dispatch
  // refused the event.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("LibraryEvent"), std::string::npos);
  // An event without a `type` is refused as well, not ignored.
  EXPECT_FALSE(workflow.dispatch(parse(R"({"kind":"x"})")));
}

// Builds real wire bytes with the protocol's own encoder, so the test covers the decoding too. The
// encoded result is used unchecked because these envelopes are expected to encode.
std::vector<std::uint8_t> notification_frame(std::uint32_t major, std::string kind) {
  agent_protocol_contracts::rpc::Envelope envelope;
  envelope.protocol_major = major;
  envelope.protocol_minor = 1;
  envelope.body = agent_protocol_contracts::rpc::AgentNotification{std::move(kind), ""};
  return *agent_protocol_core::framing::encode(envelope);
}

TEST(LibraryWorkflow, OnlyAWorkspacesChangedFrameInvalidatesTheCatalog) {
  // Major version and kind must both match: version 3 with `workspaces.changed` counts, while
  // another kind or major 2 does not.
  EXPECT_TRUE(workspace_catalog_invalidated(notification_frame(3, "workspaces.changed")));
  EXPECT_FALSE(workspace_catalog_invalidated(notification_frame(3, "adapters.changed")));
  EXPECT_FALSE(workspace_catalog_invalidated(notification_frame(2, "workspaces.changed")));
  auto other_family = notification_frame(3, "workspaces.changed");
  // Changing just the first byte of a frame that would otherwise count is enough to have it
  // rejected.
  other_family[0] = 2;
  EXPECT_FALSE(workspace_catalog_invalidated(other_family));
  // Empty input is simply not a match and must not be read past its end.
  EXPECT_FALSE(workspace_catalog_invalidated({}));

  LibraryWorkflow workflow;
  send(workflow, source(true));
  send(workflow, kCatalog);
  Json frame(support::json::Array{});
  // Inside an event a frame travels as a JSON array of byte values.
  for (auto byte : notification_frame(3, "workspaces.changed")) frame.push_back(Json(byte));
  Json event;
  event["type"] = Json("agent_frame");
  event["frame"] = frame;
  auto result = workflow.dispatch(event);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("effects")->if_array()->size(), 3u);  // cancel poll, deadline, fetch
}

}  // namespace library_workflow_test
}  // namespace libclient
