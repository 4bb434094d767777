/*
 * Feeds JSON events to an AccessWorkflow and checks two outputs: the effects that dispatch returns
 * and the state that snapshot shows. A listing event supplies computers and requests, a perform
 * event starts a command that goes out as an execute effect with a token, and a completed or
 * devices_loaded event with that token ends it. Order matters, because a command is judged against
 * the last listing and token numbers count up from 1 within one workflow. The expected JSON is
 * compared as text, so key order and spacing are part of what is checked. The last test also goes
 * through Registry, where events and answers are strings.
 */
#include "libclient/access_workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace access_workflow_test {

// A parse failure is recorded but does not stop the test; the caller goes on with an empty Json.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// Returns the effects as JSON text. A refused event fails the test and gives an empty string,
// which differs from "[]", the text of an accepted event that asks for nothing. A successful
// dispatch must contain "effects", since the pointer is dereferenced unchecked.
std::string send(AccessWorkflow& workflow, std::string_view event) {
  auto result = workflow.dispatch(parse(event));
  EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
  return result ? text(*result->find("effects")) : "";
}

// Each record except c2 has one thing that rules out a new request: c1 and c0 have a profile, c3
// has access version 2, c4 is suspended, and c5 is the computer that request() names. Changing a
// field here shifts the expectations of several tests.
const std::string kComputers = R"([
  {"id":"c1","epoch":"e1","name":"Office","state":"active","access_version":1,"profile_id":"s1"},
  {"id":"c2","epoch":"e2","name":"Studio","state":"active","access_version":1},
  {"id":"c3","epoch":"e3","name":"Old","state":"active","access_version":2},
  {"id":"c4","epoch":"e4","name":"Sleeping","state":"suspended","access_version":1},
  {"id":"c5","epoch":"e5","name":"Asked","state":"active","access_version":1},
  {"id":"c0","epoch":"e0","name":"Here","state":"active","access_version":1,"profile_id":"local"}])";

// Both arguments are spliced in as raw JSON, so they must already be complete arrays. Only s1
// counts as a saved profile.
std::string listing(const std::string& requests, const std::string& computers = kComputers) {
  return R"({"type":"listing","saved_profile_ids":["s1"],"computers":)" + computers +
         R"(,"requests":)" + requests + "}";
}

// Builds a request for c5 at epoch e5, matching kComputers, so the registration epoch agrees with
// the listing. The grant id follows from the id: "p" gives "g-p". Nothing is escaped, and extra
// must begin with a comma because it lands just before the closing brace.
std::string request(std::string_view id, std::string_view state, bool cancel,
                    std::string_view profile = "", std::string_view extra = "") {
  std::string fact = R"({"id":")" + std::string(id) + R"(","computer_id":"c5","name":"Asked",)" +
                     R"("code":"123456","state":")" + std::string(state) + R"(","grant_id":"g-)" +
                     std::string(id) + R"(","registration_epoch":"e5",)" +
                     R"("cancel_requested":)" + (cancel ? "true" : "false");
  // With no profile the key is left out altogether, which is a different input from an empty
  // profile id.
  if (!profile.empty()) fact += R"(,"profile_id":")" + std::string(profile) + "\"";
  return fact + std::string(extra) + "}";
}

// The result points into the snapshot passed in. With a temporary snapshot it may be used only
// within the same full expression, as the callers below do. Both the list and each item's id must
// exist.
const Json* view(const Json& snapshot, std::string_view list, std::string_view id) {
  for (const auto& item : *snapshot.find(list)->if_array()) {
    if (*item.find("id")->if_string() == id) return &item;
  }
  return nullptr;
}

// Flattens a field to text so that one string comparison covers every kind of value: strings come
// back bare, others as JSON such as "false" or "[]", and a missing field as "-".
std::string member(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value ? (value->if_string() ? *value->if_string() : text(*value)) : "-";
}

// Checks how one request's state, cancel flag, profile, epoch and error together decide the texts
// and actions shown for it.
TEST(AccessWorkflow, RequestViews) {
  // Expected values are in the form member() produces, so "-" means the field must be absent and
  // "[]" means it is present but empty.
  struct Case {
    const char* name;
    std::string fact;
    std::string status, actions, details, code, hidden, connect;
  };
  const std::string pending_details = "Compare this code on Asked, then approve this device there.";
  const std::string kept =
      "Approval completed while cancellation was pending. Keep access or revoke this request’s "
      "exact grant.";
  const std::string lan = "Both devices need direct LAN connectivity to code.";
  // Expected in two situations: the profile is not among the saved ids (s9), or the request's
  // epoch differs from the listed one (e0 against e1 for c1), even though s1 is saved.
  const std::string unsaved =
      "This connection is not saved here. Dismiss this request before requesting access again.";
  // A reachable request names c1, which this desktop reaches through saved profile s1.
  const std::vector<Case> cases = {
      {"pending", request("p", "pending", false), "Waiting for approval on the computer",
       R"(["cancel"])", pending_details, "123456", "false", "-"},
      {"pending, cancel asked", request("pc", "pending", true),
       "Cancellation pending. We’ll retry when account services are available.", "[]", "-", "-",
       "false", "-"},
      {"approved, cancel asked", request("ac", "approved", true),
       "Approved · waiting for the computer to apply access", R"(["keep","revoke"])", kept, "-",
       "false", "-"},
      {"ready, not saved here", request("rn", "ready", false, "s9"), "Approved", R"(["dismiss"])",
       unsaved, "-", "false", "-"},
      {"ready, no profile", request("r0", "ready", false), "Approved", "[]", lan, "-", "false",
       "-"},
      {"ready, reachable",
       R"({"id":"rr","computer_id":"c1","name":"Office","code":"1","state":"ready","profile_id":"s1",)"
       R"("grant_id":"g","registration_epoch":"e1","cancel_requested":false})",
       "Approved", R"(["dismiss"])", lan, "-", "true", "s1"},
      {"ready, reachable but failing",
       R"({"id":"rf","computer_id":"c1","name":"Office","code":"1","state":"ready","profile_id":"s1",)"
       R"("grant_id":"g","registration_epoch":"e1","cancel_requested":false,"error":"Oops."})",
       "Approved", R"(["dismiss"])", lan, "-", "false", "s1"},
      {"ready at another epoch",
       R"({"id":"re","computer_id":"c1","name":"Office","code":"1","state":"ready","profile_id":"s1",)"
       R"("grant_id":"g","registration_epoch":"e0","cancel_requested":false})",
       "Approved", R"(["dismiss"])", unsaved, "-", "false", "-"},
      {"rejected", request("rj", "rejected", false), "Rejected on the computer", R"(["dismiss"])",
       "-", "-", "false", "-"},
      {"missing", request("m", "missing", false),
       "This request is no longer available. Dismiss it to request access again.", R"(["dismiss"])",
       "-", "-", "false", "-"},
      {"unavailable", request("u", "unavailable", false),
       "Could not refresh this request. Its credentials have been retained; try refreshing again.",
       "[]", "-", "-", "false", "-"},
      {"active", request("a", "active", false), "Active", "[]", "-", "-", "false", "-"},
      {"strange", request("x", "glorious", false),
       "Unknown access status. Refresh to check the existing request.", "[]", "-", "-", "false",
       "-"},
  };
  // A new workflow for each case keeps requests and tokens of one row from affecting the next.
  for (const auto& c : cases) {
    AccessWorkflow workflow;
    send(workflow, listing("[" + c.fact + "]"));
    // Kept in a named variable because the reference taken next points into it.
    const Json snapshot = workflow.snapshot();
    const Json& v = (*snapshot.find("requests")->if_array())[0];
    EXPECT_EQ(member(v, "status"), c.status) << c.name;
    EXPECT_EQ(member(v, "actions"), c.actions) << c.name;
    EXPECT_EQ(member(v, "details"), c.details) << c.name;
    EXPECT_EQ(member(v, "code"), c.code) << c.name;
    // Among these cases only the ready, reachable request without an error is hidden. Adding an
    // error to the same request makes it visible again while its connect profile stays s1.
    EXPECT_EQ(member(v, "hidden"), c.hidden) << c.name;
    EXPECT_EQ(member(v, "connect_profile_id"), c.connect) << c.name;
  }
}

// The listing includes a pending request for c5, so c5 is ruled out by that request rather than by
// its own record.
TEST(AccessWorkflow, OnlyAnActiveFirstVersionComputerWithoutProfileOrRequestCanBeRequested) {
  AccessWorkflow workflow;
  send(workflow, listing("[" + request("p", "pending", false) + "]"));
  const Json snapshot = workflow.snapshot();
  // Collects the ids of all requestable computers in one string, so a second permitted computer
  // would show up as extra text after "c2".
  std::string allowed;
  for (const auto& computer : *snapshot.find("computers")->if_array()) {
    if (*computer.find("can_request")->if_bool()) allowed += *computer.find("id")->if_string();
  }
  EXPECT_EQ(allowed, "c2");
  // A command that is not permitted is still a valid event: dispatch succeeds and returns no
  // effects instead of an error.
  EXPECT_EQ(send(workflow, R"({"type":"perform","command":{"type":"request","computer_id":"c3"}})"),
            "[]");
}

// Follows two commands through their tokens, with a competing command and stale completions in
// between.
TEST(AccessWorkflow, OneCommandAtATimeMatchedByToken) {
  AccessWorkflow workflow;
  send(workflow, listing("[" + request("p", "pending", false) + "]"));
  EXPECT_EQ(send(workflow, R"({"type":"perform","command":{"type":"request","computer_id":"c2"}})"),
            R"([{"command":{"computer_id":"c2","type":"request"},"token":1,"type":"execute"}])");
  EXPECT_TRUE(workflow.is_current(1));
  // The whole snapshot is compared as text, including its revision, so the refused cancel must not
  // even count as a change.
  const std::string busy = text(workflow.snapshot());
  EXPECT_EQ(send(workflow, R"({"type":"perform","command":{"type":"cancel","request_id":"p"}})"),
            "[]");
  EXPECT_EQ(text(workflow.snapshot()), busy);
  const Json snapshot = workflow.snapshot();
  EXPECT_EQ(member(snapshot, "busy"), "true");
  // While a command runs, the pending request loses its cancel action and c2 can no longer be
  // requested, though neither record changed.
  EXPECT_EQ(member(*view(snapshot, "requests", "p"), "actions"), "[]");
  EXPECT_EQ(member(*view(snapshot, "computers", "c2"), "can_request"), "false");

  // Token 2 has not been issued yet, so this completion matches nothing and token 1 stays in
  // progress.
  EXPECT_EQ(send(workflow, R"({"type":"completed","token":2})"), "[]");
  // A failed command also asks for a new listing, and its error text is kept for the snapshot.
  EXPECT_EQ(
      send(workflow, R"({"type":"completed","token":1,"error":"Couldn’t complete this action."})"),
      R"([{"type":"refresh_listing"}])");
  EXPECT_EQ(member(workflow.snapshot(), "error"), "Couldn’t complete this action.");
  // Token 1 was used up by the first completion, so repeating it does not trigger a second
  // refresh.
  EXPECT_EQ(send(workflow, R"({"type":"completed","token":1})"), "[]");

  // The next command clears the error; a cancel that completes removes its request.
  EXPECT_EQ(send(workflow, R"({"type":"perform","command":{"type":"cancel","request_id":"p"}})"),
            R"([{"command":{"request_id":"p","type":"cancel"},"token":2,"type":"execute"}])");
  // The error disappears when the next command starts, before its outcome is known.
  EXPECT_EQ(member(workflow.snapshot(), "error"), "-");
  EXPECT_EQ(send(workflow, R"({"type":"completed","token":2})"), R"([{"type":"refresh_listing"}])");
  // The request is gone as soon as the cancel completes; no new listing has been sent in between.
  EXPECT_EQ(view(workflow.snapshot(), "requests", "p"), nullptr);
}

// A completed revoke_request is only the start: the request stays pending until a listing reports
// it as revoked.
TEST(AccessWorkflow, ARevokedRequestWaitsForTheComputer) {
  AccessWorkflow workflow;
  send(workflow, listing("[" + request("ac", "approved", true) + "]"));
  send(workflow, R"({"type":"perform","command":{"type":"revoke_request","request_id":"ac"}})");
  send(workflow, R"({"type":"completed","token":1})");
  EXPECT_EQ(member(*view(workflow.snapshot(), "requests", "ac"), "status"),
            "Revocation pending · waiting for the computer");
  // This listing still says approved and no longer has the cancel flag. The workflow must remember
  // the revocation itself, or the request would look approved again.
  send(workflow, listing("[" + request("ac", "approved", false) + "]"));
  EXPECT_EQ(member(*view(workflow.snapshot(), "requests", "ac"), "status"),
            "Revocation pending · waiting for the computer");
  EXPECT_EQ(member(*view(workflow.snapshot(), "requests", "ac"), "actions"), R"(["dismiss"])");
  send(workflow, listing("[" + request("ac", "revoked", false) + "]"));
  EXPECT_EQ(member(*view(workflow.snapshot(), "requests", "ac"), "status"), "Access revoked");
}

// The tokens run from 1 to 5 through this test, so adding or removing an accepted command shifts
// the later expectations.
TEST(AccessWorkflow, DevicesPanelLoadsRevokesAndRefreshes) {
  AccessWorkflow workflow;
  send(workflow, listing("[]"));
  // The effect carries the epoch from the listing, which ties the load to that registration of c1.
  EXPECT_EQ(
      send(workflow, R"({"type":"perform","command":{"type":"devices","computer_id":"c1"}})"),
      R"([{"command":{"computer_id":"c1","type":"devices"},"epoch":"e1","token":1,"type":"execute"}])");
  // The panel exists as soon as the command starts, with an empty list and loading set, before any
  // answer arrives.
  EXPECT_EQ(text(*workflow.snapshot().find("devices")),
            R"({"computer_id":"c1","devices":[],"epoch":"e1","loading":true,"name":"Office"})");
  send(workflow, R"({"type":"devices_loaded","token":1,"devices":[
      {"id":"d1","name":"Phone","state":"active"},{"id":"d2","name":"Tablet","state":"revoked"}]})");
  Json devices = *workflow.snapshot().find("devices");
  EXPECT_EQ(text(*devices.find("devices")),
            R"([{"can_revoke":true,"id":"d1","name":"Phone","status":"Active"},)"
            R"({"can_revoke":false,"id":"d2","name":"Tablet","status":"Access revoked"}])");
  // d2 is already revoked, so nothing is executed and no token is spent; the next revoke gets
  // token 2.
  EXPECT_EQ(
      send(workflow, R"({"type":"perform","command":{"type":"revoke_device","device_id":"d2"}})"),
      "[]");

  // A revoke that completes lists the devices again at once.
  send(workflow, R"({"type":"perform","command":{"type":"revoke_device","device_id":"d1"}})");
  EXPECT_EQ(send(workflow, R"({"type":"completed","token":2})"),
            R"([{"command":{"type":"refresh_devices"},"epoch":"e1","token":3,"type":"execute"}])");
  // A failed load keeps the list, marks the revoked device, and shows the sentence.
  send(workflow,
       R"({"type":"devices_loaded","token":3,"devices":[],"error":"Can’t load devices."})");
  devices = *workflow.snapshot().find("devices");
  EXPECT_EQ(member(devices, "error"), "Can’t load devices.");
  EXPECT_EQ(member((*devices.find("devices")->if_array())[0], "status"),
            "Revocation pending · waiting for the computer");

  // A load for a panel that was closed, or a listing that no longer names the computer at its
  // epoch, leaves nothing behind.
  send(workflow, R"({"type":"perform","command":{"type":"refresh_devices"}})");
  // Closing the panel abandons the refresh running under token 4, so its late answer must neither
  // reopen the panel nor leave the workflow busy.
  send(workflow, R"({"type":"close_devices"})");
  EXPECT_EQ(
      send(
          workflow,
          R"({"type":"devices_loaded","token":4,"devices":[{"id":"d9","name":"X","state":"active"}]})"),
      "[]");
  EXPECT_EQ(workflow.snapshot().find("devices"), nullptr);
  EXPECT_EQ(member(workflow.snapshot(), "busy"), "false");
  send(workflow, R"({"type":"perform","command":{"type":"devices","computer_id":"c1"}})");
  std::string moved = kComputers;
  // The four replaced characters include the quotes, so only the epoch value "e1" matches. c1
  // keeps its id but now has epoch e7.
  moved.replace(moved.find("\"e1\""), 4, "\"e7\"");
  send(workflow, listing("[]", moved));
  EXPECT_EQ(workflow.snapshot().find("devices"), nullptr);
  // Token 5 belonged to the load started for the old epoch, so it is dropped together with the
  // panel.
  EXPECT_FALSE(workflow.is_current(5));
}

// The first half checks errors as the Registry returns them, the second checks a closed workflow
// directly.
TEST(AccessWorkflow, CloseIgnoresEverythingAfterAndTheBoundaryRefusesOddEvents) {
  Registry registry(module_classes(), module_functions());
  ASSERT_EQ(registry.create("AccessWorkflow", ""), R"({"handle":1})");
  EXPECT_EQ(
      registry.call(1, "dispatch", R"({"type":"listing","computers":[]})"),
      R"({"code":"invalid_argument","error":"listing: computers, requests and saved_profile_ids must be lists"})");
  EXPECT_EQ(registry.call(1, "dispatch", R"({"type":"perform","command":{"type":"fly"}})"),
            R"({"code":"invalid_argument","error":"perform: unknown command \"fly\""})");
  // Revision 0 and empty lists show that the two refused events left no trace.
  EXPECT_EQ(registry.call(1, "snapshot", ""),
            R"({"busy":false,"computers":[],"requests":[],"revision":0})");

  AccessWorkflow workflow;
  send(workflow, listing("[]"));
  send(workflow, R"({"type":"perform","command":{"type":"request","computer_id":"c2"}})");
  send(workflow, R"({"type":"close"})");
  EXPECT_FALSE(workflow.is_current(1));
  EXPECT_EQ(send(workflow, R"({"type":"completed","token":1})"), "[]");
  EXPECT_EQ(send(workflow, listing("[]")), "[]");
  // Six computers were listed before the close, so the empty list shows that closing cleared them
  // and that the later listing was ignored.
  EXPECT_EQ(text(*workflow.snapshot().find("computers")), "[]");
}

}  // namespace access_workflow_test
}  // namespace libclient
