/*
 * Checks three things: reading the provider catalog and its limits, and how ProviderWorkflow turns
 * catalogs into rows, actions and polls. The `Providers` fixture keeps the effects of the last
 * event, and its helpers build the next event from them, such as answering a read with the read's
 * own token. The order of calls matters for that reason: `answer` needs a read effect from the
 * event just before it, and `tick` needs a poll scheduled earlier. Installs and removals are
 * followed from the click, through the `execute` effect, to the catalog that confirms them.
 */
#include "libclient/provider_workflow.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace provider_workflow_test {

using support::json::Array;
using support::json::Object;

// The command id sent with each choice and confirmation. A catalog operation whose `request_id`
// equals it is the result of that very command.
constexpr std::string_view kCommand = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";

Json entry(std::string_view id, Object changes = {}) {
  Object e{{"id", Json(id)},
           {"display_name", Json("Agent " + std::string(id))},
           {"description", Json("A coding agent")},
           {"version", Json("2.0.0")},
           {"available", Json(true)},
           {"ready", Json(true)},
           {"sessions", Json(Object{{"loaded", Json(0)}, {"active", Json(0)}})}};
  for (auto& [k, v] : changes) e.insert_or_assign(k, v);
  return Json(std::move(e));
}

// Returns text, not a Json value, because the reader and the `catalog` event both take the
// document as a string.
std::string catalog(Array entries, bool refreshing = false) {
  return support::json::to_text(
      Json(Object{{"agent_support", Json(Object{{"status", Json("supported")}})},
                  {"entries", Json(std::move(entries))},
                  {"refresh", Json(Object{{"refreshing", Json(refreshing)}})}}));
}

Json operation(std::string_view request_id, std::string_view phase) {
  return Json(Object{{"request_id", Json(request_id)}, {"phase", Json(phase)}});
}

// One bad entry makes the reader refuse the whole document; it does not skip the entry and keep
// the rest.
TEST(ProviderCatalog, BoundsRefuseTheWholeDocument) {
  Array many;
  // The ids differ, so the count is the only thing that changes: 512 entries are accepted and the
  // 513th tips the document over.
  for (int i = 0; i < 512; ++i) many.push_back(entry("a" + std::to_string(i)));
  EXPECT_TRUE(read_provider_catalog(catalog(many)));
  many.push_back(entry("overflow"));
  EXPECT_FALSE(read_provider_catalog(catalog(many)));
  // More active sessions than loaded ones, 2 against 1, which cannot be true.
  const Json sessions(Object{{"loaded", Json(1)}, {"active", Json(2)}});
  // Each document has one defect: a duplicate id, an empty id, an overlong description, impossible
  // session counts, a string for a boolean, a string for a byte count, and no `agent_support`.
  for (const std::string& text : {
           catalog(Array{entry("x"), entry("x")}),
           catalog(Array{entry("")}),
           catalog(Array{entry("x", Object{{"description", Json(std::string(8'193, 'd'))}})}),
           catalog(Array{entry("x", Object{{"sessions", sessions}})}),
           catalog(Array{entry("x", Object{{"ready", Json("yes")}})}),
           catalog(Array{entry(
               "x",
               Object{{"operation",
                       Json(Object{{"request_id", Json("r")},
                                   {"phase", Json("installing")},
                                   {"progress", Json(Object{{"downloaded", Json("ten")}})}})}})}),
           std::string(R"({"entries":[],"refresh":{"refreshing":false}})"),
       }) {
    EXPECT_FALSE(read_provider_catalog(text)) << text.substr(0, 80);
  }
}

// Plays the host around one workflow: it dispatches events, keeps what came back and forms the
// replies a real host would send.
class Providers {
 public:
  // Effects of the latest event alone. Every `send` replaces them, so a value needed later must be
  // copied out first.
  Array effects;

  void send(const Json& event) {
    auto out = workflow.dispatch(event);
    // A failed ASSERT leaves only this helper. The test goes on, with the effects of the previous
    // event still in place.
    ASSERT_TRUE(out) << out.error().message;
    effects = *out->find("effects")->if_array();
    // Remembered separately because the effects of later events overwrite the one that scheduled
    // the poll, while `tick` still needs its token.
    if (effect("schedule", "poll")) poll_token = token("schedule", "poll");
  }
  // The poll timer fires.
  void tick() {
    send(
        Json(Object{{"type", Json("timer")}, {"token", Json(poll_token)}, {"kind", Json("poll")}}));
  }
  void send_text(std::string_view text) { send(*support::json::parse(text)); }
  // Connected, supported and writable throughout; tests vary only whether the page is visible and
  // the app in the foreground.
  void source(bool visible = true, bool foreground = true) {
    send(Json(Object{{"type", Json("source")},
                     {"source", Json(Object{{"scope", Json("local")},
                                            {"connected", Json(true)},
                                            {"supported", Json(true)},
                                            {"writable", Json(true)},
                                            {"visible", Json(visible)},
                                            {"foreground", Json(foreground)}})}}));
  }
  // Finds the first effect of a type, with an empty kind matching any. The pointer leads into
  // `effects`, so it is good only until the next `send`; null means there was no such effect.
  const Json* effect(std::string_view type, std::string_view kind = {}) const {
    for (const Json& e : effects) {
      if (*e.find("type")->if_string() != type) continue;
      if (!kind.empty() && *e.find("kind")->if_string() != kind) continue;
      return &e;
    }
    return nullptr;
  }
  // The effect must be there: a missing one is a null dereference, which is why some tests assert
  // it first.
  std::uint64_t token(std::string_view type, std::string_view kind = {}) const {
    return *effect(type, kind)->find("token")->if_u64();
  }
  // Answers the read in flight with `text`.
  void answer(const std::string& text) {
    // The token is read while the event is being built, before `send` replaces the effects it
    // comes from.
    send(Json(
        Object{{"type", Json("catalog")}, {"token", Json(token("read"))}, {"json", Json(text)}}));
  }
  std::uint64_t poll_delay() const {
    return *effect("schedule", "poll")->find("delay_ms")->if_u64();
  }
  Json snap() const { return workflow.snapshot(); }
  Json row(std::size_t i) const { return (*snap().find("rows")->if_array())[i]; }
  Json action(std::size_t i, std::string_view id) const {
    // The row is kept in a local so that the actions looped over below outlive the call that made
    // them.
    const Json shown = row(i);
    for (const Json& a : *shown.find("actions")->if_array()) {
      if (*a.find("id")->if_string() == id) return a;
    }
    // A null value stands for an action the row does not offer.
    return Json();
  }
  // Takes the key from the current snapshot, so a choice made here is never stale. The test for
  // stale keys has to save an old one itself.
  void choose(std::size_t i, std::string_view action_id) {
    send(Json(Object{{"type", Json("choose")},
                     {"key", *row(i).find("key")},
                     {"action", Json(action_id)},
                     {"command_id", Json(kCommand)}}));
  }

  ProviderWorkflow workflow;
  std::uint64_t poll_token = 0;
};

// Four entries for four states: up to date, outdated with work running, being installed, and not
// available on this computer.
TEST(ProviderWorkflow, RowsShowTheirStatusActionsAndMessages) {
  Providers p;
  p.source();
  const Json busy(Object{{"loaded", Json(2)}, {"active", Json(1)}});
  // 900 of 300 bytes would be 300 percent; the row must stop at 100.
  Object installing{{"request_id", Json("r")},
                    {"phase", Json("installing")},
                    {"progress", Json(Object{{"downloaded", Json(900)}, {"total", Json(300)}})}};
  p.answer(catalog(Array{
      entry("same", Object{{"installed_version", Json("2.0.0")}}),
      entry("old", Object{{"installed_version", Json("1.0.0")}, {"sessions", busy}}),
      entry("new", Object{{"operation", Json(std::move(installing))}}),
      entry("gone", Object{{"available", Json(false)}}),
  }));
  EXPECT_EQ(*p.row(0).find("status")->if_string(), "Ready");
  EXPECT_EQ(*p.action(0, "install").find("label")->if_string(), "Reinstall");
  EXPECT_TRUE(*p.action(0, "remove").find("destructive")->if_bool());
  EXPECT_EQ(*p.action(1, "install").find("label")->if_string(), "Update");
  EXPECT_EQ(*p.row(1).find("message")->if_string(),
            "Finish running work and pending approvals or questions before unloading sessions.");
  // One active session blocks all three, since each would pull the agent out from under running
  // work.
  for (std::string_view id : {"install", "sessions.unload", "remove"}) {
    EXPECT_FALSE(*p.action(1, id).find("enabled")->if_bool()) << id;
  }
  EXPECT_EQ(*p.row(2).find("status")->if_string(), "Installing…");
  EXPECT_EQ(*p.row(2).find("progress")->if_u64(), 100u);
  EXPECT_EQ(*p.row(3).find("status")->if_string(), "Unavailable on this computer");
  // All four entries say `ready`, yet only the two with an installed version count.
  EXPECT_EQ(*p.snap().find("ready_count")->if_u64(), 2u);
  // Something is installing: the poll runs every second.
  EXPECT_EQ(p.poll_delay(), 1'000u);
}

TEST(ProviderWorkflow, AnInstallFinishesOnlyWhenTheCatalogShowsItsRequest) {
  Providers p;
  p.source();
  p.answer(catalog(Array{entry("codex")}));
  EXPECT_EQ(p.poll_delay(), 5'000u);
  p.choose(0, "install");
  // A copy, because the reply below must echo the request after `effects` has been replaced.
  const Json request = *p.effect("execute")->find("request");
  EXPECT_EQ(*request.find("action")->if_string(), "install");
  EXPECT_EQ(*request.find("command_id")->if_string(), kCommand);
  EXPECT_EQ(*p.effect("schedule", "operation")->find("delay_ms")->if_u64(), 300'000u);
  // Accepted means only that the command was taken. The action stays pending, and a read starts at
  // once to look for its result.
  p.send(Json(Object{{"type", Json("reply")}, {"request", request}, {"result", Json("accepted")}}));
  EXPECT_EQ(*p.snap().find("pending")->find("message")->if_string(),
            "Checking the Agent’s result…");
  ASSERT_TRUE(p.effect("read"));
  // Still installing, then installed by another request: the notice stays.
  p.answer(catalog(
      Array{entry("codex", Object{{"operation", Json(operation(kCommand, "installing"))}})}));
  EXPECT_EQ(p.poll_delay(), 1'000u);
  p.tick();
  // The agent is installed, but the operation carries the id `other`, so it does not prove that
  // this command finished.
  p.answer(
      catalog(Array{entry("codex", Object{{"installed_version", Json("2.0.0")},
                                          {"operation", Json(operation("other", "installed"))}})}));
  EXPECT_TRUE(p.snap().find("pending"));
  // The installed version is a fact the composers read again.
  EXPECT_TRUE(p.effect("catalog_changed"));
  p.tick();
  // A finished install keeps the last progress record the agent had, without byte counts.
  Object installed{
      {"request_id", Json(kCommand)},
      {"phase", Json("installed")},
      {"progress",
       Json(Object{{"id", Json("codex")}, {"phase", Json("ready")}, {"version", Json("2.0.0")}})}};
  // Now the phase is `installed` and the request id is the command's own, which settles the
  // pending action. The version was already 2.0.0 in the previous catalog, so no second
  // `catalog_changed` follows.
  p.answer(catalog(Array{entry("codex", Object{{"installed_version", Json("2.0.0")},
                                               {"operation", Json(std::move(installed))}})}));
  EXPECT_FALSE(p.snap().find("error"));
  EXPECT_FALSE(p.snap().find("pending"));
  EXPECT_EQ(*p.row(0).find("status")->if_string(), "Ready");
  EXPECT_FALSE(p.effect("catalog_changed"));
}

TEST(ProviderWorkflow, RemoveAsksFirstAndAStaleKeyIsIgnored) {
  Providers p;
  p.source();
  p.answer(catalog(Array{entry("codex", Object{{"installed_version", Json("2.0.0")}})}));
  p.choose(0, "remove");
  // Choosing remove only opens the confirmation; nothing may run before `confirm` arrives.
  EXPECT_FALSE(p.effect("execute"));
  const Json confirmation = *p.snap().find("confirmation");
  EXPECT_EQ(*confirmation.find("title")->if_string(), "Remove Agent codex?");
  EXPECT_TRUE(*confirmation.find("can_confirm")->if_bool());
  // The row changed since it was shown: the confirmation goes, a click on the old key does nothing.
  const Json old_key = *p.row(0).find("key");
  p.tick();
  // Going from 2.0.0 to 2.0.1 changes the row, so the user would be confirming something other
  // than what was shown.
  p.answer(catalog(Array{entry("codex", Object{{"installed_version", Json("2.0.1")}})}));
  EXPECT_FALSE(p.snap().find("confirmation"));
  p.send(Json(Object{{"type", Json("confirm")}, {"key", old_key}, {"command_id", Json(kCommand)}}));
  EXPECT_FALSE(p.effect("execute"));
  p.choose(0, "remove");
  p.send(Json(Object{
      {"type", Json("confirm")}, {"key", *p.row(0).find("key")}, {"command_id", Json(kCommand)}}));
  EXPECT_EQ(*p.effect("execute")->find("request")->find("action")->if_string(), "remove");
}

TEST(ProviderWorkflow, PollsFollowVisibilityAndFailuresKeepTheLastCatalog) {
  Providers p;
  p.source(false);
  p.answer(catalog(Array{entry("codex")}));
  // Not visible but still in the foreground: polling goes on, slowed from 5 seconds to 30.
  EXPECT_EQ(p.poll_delay(), 30'000u);
  // In the background as well, it neither reads nor polls.
  p.source(false, false);
  EXPECT_FALSE(p.effect("read"));
  EXPECT_FALSE(p.effect("schedule", "poll"));
  p.source(true, true);
  // A `catalog` event without `json` reports a failed read. The old rows stay and are marked as
  // cached, and the next try comes after 5 seconds.
  p.send(Json(Object{{"type", Json("catalog")}, {"token", Json(p.token("read"))}}));
  EXPECT_EQ(*p.snap().find("error")->if_string(),
            "Can’t load coding agents. Check your connection and try again.");
  EXPECT_TRUE(*p.snap().find("cached")->if_bool());
  EXPECT_EQ(p.snap().find("rows")->if_array()->size(), 1u);
  EXPECT_EQ(p.poll_delay(), 5'000u);
}

TEST(ProviderWorkflow, AnInterruptionNeverResendsTheCommand) {
  Providers p;
  p.source();
  p.answer(catalog(Array{entry("codex")}));
  p.choose(0, "install");
  // The connection drops before any reply, so nobody knows whether the command ran. Sending it
  // again could run it twice.
  p.send_text(R"({"type":"reset_transport"})");
  EXPECT_EQ(*p.snap().find("pending")->find("message")->if_string(),
            "Connection interrupted. Reconnect to check the action’s result; it will not be sent "
            "again automatically.");
  p.source();
  EXPECT_FALSE(p.effect("execute"));
  // On reconnecting, the workflow reads the catalog to learn the outcome instead of repeating the
  // command.
  ASSERT_TRUE(p.effect("read"));
}

// A bad member costs only itself: the Hourly window loses its zero length, its 101 percent and its
// check time but keeps the reset time. A window with only a status, or without a group, is dropped
// entirely.
TEST(ProviderLimits, WindowsKeepOnlyValidMembers) {
  auto out = provider_limits(
      R"({"supported":true,"limits":{"windows":[)"
      R"({"group":"Weekly","windowMinutes":1440,"usedPercent":42.5,"resetsAt":1900000000,"status":"rejected"},)"
      R"({"group":"Hourly","windowMinutes":0,"usedPercent":101,"resetsAt":1700000000,"checkedAt":253402300800},)"
      R"({"group":"Empty","status":"allowed_warning"},)"
      R"({"usedPercent":3}]}})");
  ASSERT_TRUE(out);
  EXPECT_EQ(
      support::json::to_text(*out),
      R"({"supported":true,"windows":[{"group":"Weekly","resets_at":1900000000,"status":"rejected",)"
      R"("used_percent":42.5,"window_minutes":1440},{"group":"Hourly","resets_at":1700000000}]})");
  // An unsupported provider is a valid answer, unlike a wrongly typed `supported` or a document
  // that is not an object.
  EXPECT_TRUE(provider_limits(R"({"supported":false})"));
  EXPECT_FALSE(provider_limits(R"({"supported":"yes"})"));
  EXPECT_FALSE(provider_limits("[]"));
}

}  // namespace provider_workflow_test
}  // namespace libclient
