/*
 * Drives the update workflow as a state machine: events go in with a time, and effects and a
 * snapshot come out. The fixture plays the host, keeping the latest execute request so that the
 * next answer can carry its token. User actions such as download, install and confirm carry the
 * snapshot's revision instead. The usual path is start, checked, download, downloaded, install,
 * readiness and confirm, and the tests leave it at different points. Time is a plain number that a
 * test moves forward, so expiry needs no waiting.
 */
#include "libclient/update_workflow.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"

namespace libclient::updates {
namespace update_workflow_test {

using support::json::Array;
using support::json::Object;

constexpr std::uint64_t kStart = 1'700'000'000'000;

// The defaults describe a release that can be installed but is not downloaded yet. Prepared
// without installable is a contradiction that the workflow refuses.
Json release(std::string version = "0.5.0", bool installable = true, bool prepared = false) {
  return Json(Object{{"version", Json(version)},
                     {"notes", Json("Fixes")},
                     {"filename", Json("orbivel-" + version + ".tar.gz")},
                     {"installable", Json(installable)},
                     {"prepared", Json(prepared)}});
}

class Updates {
 public:
  // Holds the effects of the last event only. Each successful send replaces them, so a pointer
  // from effect() must not be kept across a send.
  Array effects;
  std::uint64_t now = kStart;

  // The assertion ends only this helper, not the calling test, and leaves the effects of the
  // previous event in place.
  void send(Object event) {
    event.emplace("now_ms", Json(now));
    auto out = workflow.dispatch(Json(std::move(event)));
    ASSERT_TRUE(out) << out.error().message;
    effects = *out->find("effects")->if_array();
    // The request changes only when a new one is executed, so its token outlasts events that
    // execute nothing, such as progress.
    if (const Json* e = effect("execute")) request = *e->find("request");
  }
  // Gives the first match, or null if there is none. The kind is read only when asked for, so
  // effects without a kind can be searched by type alone.
  const Json* effect(std::string_view type, std::string_view kind = {}) const {
    for (const Json& e : effects) {
      if (*e.find("type")->if_string() != type) continue;
      if (!kind.empty() && *e.find("kind")->if_string() != kind) continue;
      return &e;
    }
    return nullptr;
  }
  std::uint64_t token() const { return *request.find("token")->if_u64(); }
  std::string action() const { return *request.find("action")->if_string(); }
  Json snap() const { return workflow.snapshot(); }
  std::uint64_t revision() const { return *snap().find("revision")->if_u64(); }
  std::string text(std::string_view key) const {
    // The copy must stay alive while the pointer found in it is used.
    const Json s = snap();
    const Json* v = s.find(key);
    // A missing key and a value that isn't text both read as an empty string.
    return v && v->if_string() ? *v->if_string() : std::string();
  }
  void start() {
    send(
        {{"type", Json("start")}, {"current_version", Json("0.4.10")}, {"foreground", Json(true)}});
  }
  void checked(const Json& found, bool success = true) {
    Object event{{"type", Json("checked")}, {"token", Json(token())}, {"success", Json(success)}};
    // A null release is left out of the event, which is how a successful check says that there is
    // nothing newer.
    if (!found.is_null()) event.emplace("release", found);
    send(std::move(event));
  }
  // Through download, to a prepared release.
  void prepared() {
    start();
    checked(release());
    send({{"type", Json("download")}, {"revision", Json(revision())}});
    send({{"type", Json("downloaded")}, {"token", Json(token())}, {"success", Json(true)}});
  }
  // Install first asks the host for readiness instead of installing. That send replaces the kept
  // request, so the answer below carries the token of the readiness request and not that of the
  // download.
  void readiness(std::uint64_t windows, std::string_view state) {
    send({{"type", Json("install")}, {"revision", Json(revision())}});
    EXPECT_EQ(action(), "readiness");
    send({{"type", Json("readiness")},
          {"token", Json(token())},
          {"readiness", Json(Object{{"windows", Json(windows)}, {"agent_state", Json(state)}})}});
  }

  UpdateWorkflow workflow;
  Json request;
};

TEST(UpdateWorkflow, AReleaseOutsideItsBoundsIsAFailedCheck) {
  // The first three each break one length: 129 characters of version, 161 of file name, and
  // 262,145 of notes, which is 256 KiB plus one. The last claims to be prepared though it can't be
  // installed.
  const Json bad[] = {
      release(std::string(129, 'v')),
      Json(Object{{"version", Json("1")},
                  {"notes", Json("")},
                  {"filename", Json(std::string(161, 'f'))},
                  {"installable", Json(true)},
                  {"prepared", Json(false)}}),
      Json(Object{{"version", Json("1")},
                  {"notes", Json(std::string(262'145, 'n'))},
                  {"filename", Json("f")},
                  {"installable", Json(true)},
                  {"prepared", Json(false)}}),
      release("1", false, true),
  };
  for (const Json& r : bad) {
    Updates u;
    u.start();
    EXPECT_EQ(u.action(), "check");
    // The check itself is reported as a success, so the error can only come from the release.
    u.checked(r);
    EXPECT_EQ(u.text("phase"), "error");
    EXPECT_EQ(u.text("error"), "Couldn’t check for updates. Check your connection and try again.");
  }
  Updates u;
  u.start();
  u.checked(Json());
  EXPECT_EQ(u.text("message"), "Orbivel is up to date.");
  // The next check is due six hours after this one.
  EXPECT_EQ(*u.effect("schedule", "poll")->find("delay_ms")->if_u64(), 21'600'000u);
}

TEST(UpdateWorkflow, ProgressChangesTheSnapshotInSteps) {
  Updates u;
  u.start();
  u.checked(release());
  u.send({{"type", Json("download")}, {"revision", Json(u.revision())}});
  ASSERT_EQ(u.action(), "download");
  EXPECT_EQ(*u.effect("schedule", "deadline")->find("delay_ms")->if_u64(), 650'000u);
  const std::uint64_t token = u.token();
  // Tells whether the revision moved, which is how a visible change is recognised. The total is
  // left out while it is unknown.
  auto progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    Object event{
        {"type", Json("progress")}, {"token", Json(token)}, {"downloaded_bytes", Json(downloaded)}};
    if (total) event.emplace("total_bytes", Json(*total));
    const std::uint64_t before = u.revision();
    u.send(std::move(event));
    return u.revision() != before;
  };
  int changes = 0;
  // The values run from 1 to 599,001. After the first, there is room for two steps of 262,144
  // bytes, and a third would need more than 786,000.
  for (std::uint64_t b = 1; b <= 600'000; b += 1'000) changes += progress(b, std::nullopt);
  EXPECT_EQ(changes, 3);  // the first value, then each 256 KiB
  // Never backwards.
  EXPECT_FALSE(progress(10, std::nullopt));
  const std::uint64_t total = 100 * 1'048'576;
  // Only 1,000 bytes more than the last value of the loop, but the total is now known, and that
  // alone changes the snapshot.
  EXPECT_TRUE(progress(600'001, total));
  changes = 0;
  // The loop makes 791 calls over 51,828,799 bytes. That span holds 197 steps of 256 KiB, so
  // between 197 and 248 changes are accepted.
  for (std::uint64_t b = 600'001; b <= total / 2; b += 65'536) changes += progress(b, total);
  // Each change is a new whole percent or 256 KiB more; 64 KiB steps alone never change it.
  EXPECT_LE(changes, static_cast<int>((total / 2 - 600'001) / 262'144 + 50 + 1));
  EXPECT_GE(changes, static_cast<int>((total / 2 - 600'001) / 262'144));
  // The last value sent is 52,373,441 of 104,857,600 bytes, or 49.9 percent, and the fraction is
  // dropped.
  EXPECT_EQ(*u.snap().find("percent")->if_u64(), 49u);
}

TEST(UpdateWorkflow, InstallNeedsOneWindowAnIdleAgentAndATimelyConfirmation) {
  {
    Updates u;
    u.prepared();
    EXPECT_EQ(u.text("phase"), "ready");
    // The agent is idle here, so the second window alone blocks the install.
    u.readiness(2, "idle");
    EXPECT_EQ(u.text("error"), "Close the other Orbivel windows before installing this update.");
    EXPECT_FALSE(*u.snap().find("confirmation")->if_bool());
  }
  {
    Updates u;
    u.prepared();
    u.readiness(1, "busy");
    EXPECT_EQ(u.text("error"),
              "Finish running work and answer pending approvals or questions before restarting.");
  }
  {
    Updates u;
    u.prepared();
    u.readiness(1, "idle");
    EXPECT_TRUE(*u.snap().find("confirmation")->if_bool());
    // A confirmation 31 seconds after readiness is too late, while the last block shows that one
    // after 5 seconds is accepted.
    u.now += 31'000;
    u.send({{"type", Json("confirm")}, {"revision", Json(u.revision())}});
    // Looks at the effects and not at action(), because the kept request is still the earlier
    // readiness one.
    EXPECT_FALSE(u.effect("execute"));
    EXPECT_EQ(u.text("error"), "Restart confirmation expired. Check readiness again.");
  }
  {
    Updates u;
    u.prepared();
    // An external agent state allows the restart just as an idle one does.
    u.readiness(1, "external");
    u.now += 5'000;
    u.send({{"type", Json("confirm")}, {"revision", Json(u.revision())}});
    ASSERT_TRUE(u.effect("execute"));
    EXPECT_EQ(u.action(), "install");
    EXPECT_EQ(*u.request.find("release")->find("version")->if_string(), "0.5.0");
  }
}

TEST(UpdateWorkflow, TheNoticeStaysDismissedUntilAnotherVersion) {
  Updates u;
  u.start();
  u.checked(release("0.5.0"));
  EXPECT_TRUE(*u.snap().find("show_notice")->if_bool());
  u.send({{"type", Json("dismiss")}, {"revision", Json(u.revision())}});
  EXPECT_FALSE(*u.snap().find("show_notice")->if_bool());
  // Finding the same version again must not bring the notice back, so the dismissal belongs to the
  // version and not to the check.
  u.send({{"type", Json("check")}, {"revision", Json(u.revision())}});
  u.checked(release("0.5.0"));
  EXPECT_FALSE(*u.snap().find("show_notice")->if_bool());
  u.send({{"type", Json("check")}, {"revision", Json(u.revision())}});
  u.checked(release("0.5.1"));
  EXPECT_TRUE(*u.snap().find("show_notice")->if_bool());
}

TEST(UpdateWorkflow, HidingTheWindowAbandonsACheckAndReturnRedoesIt) {
  Updates u;
  u.start();
  // Saved now because the check after the return replaces the kept request.
  const std::uint64_t first = u.token();
  u.send({{"type", Json("view")}, {"foreground", Json(false)}});
  EXPECT_EQ(u.text("message"), "Check for the latest Orbivel release.");
  // The late answer carries the abandoned token and must be dropped, or it would count as a
  // finished check while the window is hidden.
  u.send({{"type", Json("checked")}, {"token", Json(first)}, {"success", Json(true)}});
  EXPECT_EQ(u.text("phase"), "idle");
  u.send({{"type", Json("view")}, {"foreground", Json(true)}});
  ASSERT_TRUE(u.effect("execute"));
  // A new token keeps a late answer to the first check from being taken for an answer to the
  // second.
  EXPECT_NE(u.token(), first);
  EXPECT_EQ(u.text("message"), "Checking for updates…");
}

}  // namespace update_workflow_test
}  // namespace libclient::updates
