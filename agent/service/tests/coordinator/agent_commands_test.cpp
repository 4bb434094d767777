// Agent commands against a real store and hub: idempotency and replay, session creation,
// rename and read, the Trash commands, start-up restore and expiry.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "coordinator_fixture.hpp"
#include "store/attachment_files.hpp"
#include "store/attachments.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "store/trash.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

namespace fs = std::filesystem;

// The fake adapter, answering the session creation of a runtime start.
harness::HarnessConfig codex(const fs::path& dir) {
  const auto script = dir / "adapter.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before an adapter process can be started on it.
  std::ofstream(script) << R"({"methods":{"create_session":{"result":{"providerSessionId":"p1",)"
                           R"("state":{"schemaVersion":1,"bytes":"s"},"models":[]}},)"
                           R"("list_models":{"result":{"models":[]}}}})";
  harness::HarnessConfig config;
  config.program = ORBIVEL_FAKE_ADAPTER;
  config.args = {script.string()};
  config.working_directory = dir.string();
  config.harness = "codex";
  config.default_workspace = dir.string();
  config.ready = true;
  return config;
}

// A runtime whose stop for Trash fails.
class StubbornRuntime : public FakeRuntime {
 public:
  StubbornRuntime() : FakeRuntime(true) {}
  support::Expected<void, Error> stop_for_trash(std::chrono::steady_clock::duration) override {
    // This text comes back word for word as the message of the "session.stop_failed" refusal in
    // the Trash test.
    return support::unexpected(std::string("session did not stop before the 30-second timeout"));
  }
};

// Runs commands against a real store with a clock that the tests set. Helpers send one command and
// unwrap its acknowledgement, while others read the store directly, so a test can tell what was
// answered from what was changed.
class AgentCommandsTest : public CoordinatorTest {
 protected:
  AgentCommandsTest() {
    // Reads the member at each call, so a test moves time just by adding to it. It has to be set
    // before rebuild() creates the coordinator.
    settings.unix_now = [this] { return now.load(); };
    rebuild();
  }

  // Also used by the restart test, once the store has been reopened. Being a void method, it may
  // use ASSERT_TRUE, which the constructor could not.
  void rebuild() {
    build({{"codex", codex(dir.path())}});
    auto ws = coordinator->open_workspace(dir.path().string());
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_id = ws->id;
  }

  rpc::AgentCommandAck send(const std::string& method, const std::string& payload,
                            const std::string& request_id, const std::string& device = "device-1") {
    auto replies = request(rpc::AgentCommand{request_id, method, payload}, device);
    // A wrong number of replies is recorded as a failure, and an empty acknowledgement keeps the
    // test from reading a reply that is not there.
    if (replies.size() != 1) {
      ADD_FAILURE() << "expected one acknowledgement";
      return {};
    }
    const auto& envelope = replies.front();
    EXPECT_EQ(envelope.protocol_major, rpc::kProtocolMajor);
    EXPECT_EQ(envelope.protocol_minor, rpc::kProtocolMinor);
    return std::get<rpc::AgentCommandAck>(*envelope.body);
  }

  // The extra text is pasted in as raw JSON before the closing brace, so it must bring its own
  // leading comma, as in ,"title":"One".
  std::string create_payload(const std::string& session_id, const std::string& extra = "") {
    return R"({"session_id":")" + session_id + R"(","workspace_id":")" + workspace_id +
           R"(","harness":"codex")" + extra + "}";
  }
  rpc::AgentCommandAck create(const std::string& session_id, const std::string& request_id) {
    return send("session.create", create_payload(session_id), request_id);
  }
  static std::string id_payload(const std::string& session_id, const std::string& extra = "") {
    return R"({"session_id":")" + session_id + "\"" + extra + "}";
  }

  // A missing record and a failed read both come back as nullopt.
  std::optional<std::string> outcome(const std::string& device, const std::string& request) {
    auto stored = store::agent_command_outcome(*store_, device, request);
    return stored ? *stored : std::nullopt;
  }
  std::optional<store::SessionMetaRow> row(const std::string& session_id) {
    auto stored = store::get_session_meta_row(*store_, session_id);
    return stored ? *stored : std::nullopt;
  }

  // An empty code demands that there is no error at all; an empty message leaves the text
  // unchecked. Status and error are tested apart because an Accepted bulk command carries its
  // result in the error field.
  static void expect_ack(const rpc::AgentCommandAck& ack, rpc::ReplyStatus status,
                         const std::string& code = "", const std::string& message = "") {
    EXPECT_EQ(ack.status, status) << (ack.error ? ack.error->code + ": " + ack.error->message : "");
    if (code.empty()) {
      EXPECT_FALSE(ack.error) << ack.error->code;
      return;
    }
    ASSERT_TRUE(ack.error);
    EXPECT_EQ(ack.error->code, code);
    if (!message.empty()) {
      EXPECT_EQ(ack.error->message, message);
    }
  }

  // Counted in seconds: the Trash test expects the purge 2'592'000 later, which is 30 days.
  std::atomic<std::int64_t> now{1'000'000};
  std::string workspace_id;
};

using rpc::ReplyStatus;

TEST_F(AgentCommandsTest, ARecordedOutcomeAnswersEveryRepeatOfItsRequest) {
  expect_ack(create("s1", "r1"), ReplyStatus::Accepted);
  // Stored under the pair of device and request id. The method is no part of the key, which the
  // next two commands rely on.
  EXPECT_EQ(outcome("device-1", "r1"), "ok");
  EXPECT_TRUE(coordinator->hub()->has_session("s1"));
  EXPECT_EQ(row("s1")->title, "s1");  // no title: the id

  // Another method under the same request id is not run: the session is not trashed.
  expect_ack(send("session.trash", id_payload("s1"), "r1"), ReplyStatus::Accepted);
  // A replay and a real run would both be Accepted, so only the row shows that the trash command
  // did not run.
  EXPECT_FALSE(row("s1")->trashed_at);
  // Another device's request of the same id is its own.
  expect_ack(send("session.trash", id_payload("s1"), "r1", "device-2"), ReplyStatus::Accepted);
  EXPECT_TRUE(row("s1")->trashed_at);
}

TEST_F(AgentCommandsTest, StoredOutcomesReplayByTheirForm) {
  struct Case {
    std::string outcome;
    ReplyStatus status;
    std::string code;
    std::string message;
  };
  // The form of the stored text picks the reply. "ok" is plain success, a JSON list is a bulk
  // result, "error:" is a rejection with the rest as its message, and "pending:" names the session
  // still being created. Text of no known form, such as "err" without the colon, becomes an
  // Internal error with the whole text as message. The byte \xff is not valid UTF-8 and is
  // replaced by U+FFFD, whose encoding is EF BF BD.
  const std::vector<Case> cases = {
      {"ok", ReplyStatus::Accepted, "", ""},
      {"[]", ReplyStatus::Accepted, "session.bulk_result", "bulk Trash operation completed"},
      {"error:", ReplyStatus::Rejected, "harness.error", ""},
      {"error:adapter gone", ReplyStatus::Rejected, "harness.error", "adapter gone"},
      {"err", ReplyStatus::Internal, "harness.error", "err"},
      {"error:\xff", ReplyStatus::Rejected, "harness.error", "\xEF\xBF\xBD"},
      {"pending:s9", ReplyStatus::Internal, "harness.create_pending",
       "session creation is still in progress"},
  };
  for (const auto& c : cases) {
    auto ack = rpc::AgentCommandAck{};
    // The outcome is handed in directly, so no stored record is needed and odd forms can be tried.
    auto envelope = coordinator->replay_agent_ack("device-1", "r", c.outcome);
    ack = std::get<rpc::AgentCommandAck>(*envelope.body);
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(ack.status, c.status);
    if (c.code.empty()) {
      EXPECT_FALSE(ack.error);
      continue;
    }
    ASSERT_TRUE(ack.error);
    EXPECT_EQ(ack.error->code, c.code);
    EXPECT_EQ(ack.error->message, c.message);
    if (c.outcome == "[]") {
      // The bulk document travels in the details, unchanged.
      EXPECT_EQ(ack.error->details, "[]");
    }
  }
}

TEST_F(AgentCommandsTest, APendingCreationBecomesOkOnceItsRuntimeIsLive) {
  // Writes the state of a creation that has been recorded but whose runtime has not come up: a
  // session row together with a pending outcome.
  ASSERT_TRUE(store::insert_session_with_outcome(*store_, "s1", workspace_id, "codex", "s1",
                                                 "device-1", "r1", "pending:s1"));
  // The repeat neither starts a second creation nor claims success, as no runtime for "s1" is live
  // yet.
  expect_ack(create("s1", "r1"), ReplyStatus::Internal, "harness.create_pending");
  add_live_session("s1", "codex");
  expect_ack(create("s1", "r1"), ReplyStatus::Accepted);
  // The record itself has moved from "pending:s1" to "ok", so later repeats no longer depend on
  // the runtime.
  EXPECT_EQ(outcome("device-1", "r1"), "ok");
}

TEST_F(AgentCommandsTest, CreationRefusals) {
  expect_ack(send("session.create", "{}", "r0"), ReplyStatus::Invalid, "session.invalid",
             "session.create payload");
  auto unknown_ws = send("session.create",
                         R"({"session_id":"s1","workspace_id":"ws-0","harness":"codex"})", "r1");
  expect_ack(unknown_ws, ReplyStatus::Rejected, "workspace.unknown", "unknown workspace");
  // This refusal leaves neither an outcome nor a session row, so "s1" is still free for the
  // creation under "r3".
  EXPECT_FALSE(outcome("device-1", "r1"));
  EXPECT_FALSE(row("s1"));
  expect_ack(
      send("session.create",
           R"({"session_id":"s1","workspace_id":")" + workspace_id + R"(","harness":"nope"})",
           "r2"),
      ReplyStatus::Unsupported, "protocol.unsupported_method", "unsupported method: nope");

  // An explicit null model is accepted.
  expect_ack(send("session.create", create_payload("s1", R"(,"title":"One","model":null)"), "r3"),
             ReplyStatus::Accepted);
  // Same id, workspace and harness, but "Two" differs from the stored title "One", which makes it
  // a conflict and not a repeat.
  expect_ack(send("session.create", create_payload("s1", R"(,"title":"Two")"), "r4"),
             ReplyStatus::Rejected, "session.exists",
             "session ID already exists with different workspace, harness, or title");
  // The same session again, on a new request: nothing to do.
  expect_ack(send("session.create", create_payload("s1", R"(,"title":"One")"), "r5"),
             ReplyStatus::Accepted);

  // Attached after the other cases, because from here on the refusal stops the creation of new
  // sessions.
  auto managed = std::make_shared<FakeManagedAdapters>();
  managed->coding_refusal = "Update the Agent to version 9.0.0 or later to continue coding.";
  coordinator->attach_managed_adapters(managed);
  expect_ack(create("s2", "r6"), ReplyStatus::Rejected, "agent.update_required");
  // Method names are matched by case. The unknown method is reported as such even while coding is
  // refused.
  expect_ack(send("session.Create", "{}", "r7"), ReplyStatus::Unsupported,
             "protocol.unsupported_method", "unsupported method: session.Create");
}

TEST_F(AgentCommandsTest, ADeletedIdCanNeverBeCreatedAgain) {
  expect_ack(create("s1", "r1"), ReplyStatus::Accepted);
  expect_ack(send("session.trash", id_payload("s1"), "r2"), ReplyStatus::Accepted);
  // Deletion takes two steps: the session has to be in Trash first.
  expect_ack(send("session.delete", id_payload("s1"), "r3"), ReplyStatus::Accepted);
  EXPECT_FALSE(coordinator->hub()->has_session("s1"));
  // Even the request that created it first is refused now.
  for (const auto* request : {"r1", "r4"}) {
    // "r1" has "ok" on record and would replay as Accepted, so the check for a deleted id must
    // come before the replay. "r4" is a new request and meets the same refusal.
    expect_ack(create("s1", request), ReplyStatus::Rejected, "session.deleted",
               "session IDs cannot be reused after deletion");
  }
  // A deleted id stays known as deleted, so a second delete is not answered with
  // "session.unknown".
  expect_ack(send("session.delete", id_payload("s1"), "r5"), ReplyStatus::Rejected,
             "session.deleted", "session was permanently deleted");
}

TEST_F(AgentCommandsTest, RenameEdges) {
  expect_ack(create("s1", "r0"), ReplyStatus::Accepted);
  std::string emoji120;
  // Each emoji is one code point but four bytes in UTF-8, so this title has 120 characters in 480
  // bytes. It is accepted and one more emoji is not, which shows that the limit counts code
  // points.
  for (int i = 0; i < 120; ++i) emoji120 += "\xF0\x9F\x98\x80";
  struct Case {
    std::string title;
    bool accepted;
    std::string stored;
  };
  // Outer white space, Unicode spaces included, is trimmed before the title is stored: "  a  "
  // becomes "a". A title with nothing left after trimming is refused, and so is one with a control
  // character inside.
  const std::vector<Case> cases = {
      {emoji120, true, emoji120},
      {emoji120 + "\xF0\x9F\x98\x80", false, ""},
      {"a\\tb", false, ""},  // a tab, escaped in the JSON text
      {"   ", false, ""},
      {"  a  ", true, "a"},
      {"\xE3\x80\x80x\xE2\x80\x83", true, "x"},  // ideographic and em space trimmed
      {"\xC2\x85", false, ""},                   // NEL is white space: nothing left
      {"a\xC2\x9F", false, ""},                  // a C1 control character
  };
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string payload = R"({"session_id":"s1","title":")" + c.title + "\"}";
    // Each case needs a request id of its own, or a recorded outcome would be replayed in place of
    // running the rename.
    auto ack = send("session.rename", payload, "rename-" + std::to_string(++request));
    if (c.accepted) {
      expect_ack(ack, ReplyStatus::Accepted);
      EXPECT_EQ(row("s1")->title, c.stored);
    } else {
      // The escape is an en dash, so the text must match that character and not a hyphen.
      expect_ack(ack, ReplyStatus::Invalid, "session.invalid",
                 "session name must be 1\u2013120 characters with no control characters");
    }
  }
  expect_ack(send("session.rename", R"({"session_id":"nobody","title":"x"})", "rename-x"),
             ReplyStatus::Rejected, "session.unknown");
  expect_ack(send("session.trash", id_payload("s1"), "t1"), ReplyStatus::Accepted);
  expect_ack(send("session.rename", R"({"session_id":"s1","title":"x"})", "rename-y"),
             ReplyStatus::Rejected, "session.trashed", "session is not editable while in Trash");
  // The session was trashed at 1'000'000 and is due for purging at 3'592'000. The clock now reads
  // 4'000'000, so the refusal changes from trashed to expired although no cleanup has run.
  now += 3'000'000;
  expect_ack(send("session.rename", R"({"session_id":"s1","title":"x"})", "rename-z"),
             ReplyStatus::Rejected, "session.expired");
}

TEST_F(AgentCommandsTest, ReadMarks) {
  expect_ack(create("s1", "r0"), ReplyStatus::Accepted);
  // A new session has nothing to attend to, so 0 is the highest position that can be marked; 1
  // already lies beyond it.
  expect_ack(send("session.read", R"({"session_id":"s1","seq":0})", "a"), ReplyStatus::Accepted);
  expect_ack(send("session.read", R"({"session_id":"s1","seq":1})", "b"), ReplyStatus::Invalid,
             "session.invalid", "read position exceeds latest attention");
  // The payload is strict: an extra key is refused even when both required ones are valid.
  expect_ack(send("session.read", R"({"session_id":"s1","seq":0,"x":1})", "c"),
             ReplyStatus::Invalid, "session.invalid", "session.read requires session_id and seq");
  expect_ack(send("session.read", R"({"session_id":"s9","seq":0})", "d"), ReplyStatus::Rejected,
             "session.unknown");
  EXPECT_FALSE(outcome("device-1", "a"));  // nothing recorded
}

TEST_F(AgentCommandsTest, TrashKeepsItsTimesAndRefusesWhatItMust) {
  expect_ack(create("s1", "r0"), ReplyStatus::Accepted);
  // An active session cannot be deleted directly, which keeps Trash as a compulsory step.
  expect_ack(send("session.delete", id_payload("s1"), "d0"), ReplyStatus::Rejected,
             "session.not_trashed", "only sessions in Trash can be permanently deleted");
  expect_ack(send("session.trash", id_payload("s1"), "t1"), ReplyStatus::Accepted);
  EXPECT_EQ(row("s1")->trashed_at, now.load());
  EXPECT_EQ(row("s1")->purge_after, now.load() + 2'592'000);
  // Kept to compare the whole row after a second trash command ten seconds later. That command is
  // Accepted but must not move the times, or repeating it would put off the purge.
  const auto first = *row("s1");
  now += 10;
  expect_ack(send("session.trash", id_payload("s1"), "t2"), ReplyStatus::Accepted);
  EXPECT_EQ(*row("s1"), first);
  expect_ack(send("session.restore", id_payload("s1"), "t3"), ReplyStatus::Accepted);
  EXPECT_FALSE(row("s1")->trashed_at);
  // Restoring a session that is not in Trash is Accepted and has nothing to undo.
  expect_ack(send("session.restore", id_payload("s1"), "t4"), ReplyStatus::Accepted);
  // An id made of white space counts as missing, not as unknown.
  expect_ack(send("session.trash", id_payload(" "), "t5"), ReplyStatus::Invalid, "session.invalid",
             "session_id is required");
  expect_ack(send("session.trash", id_payload("nobody"), "t6"), ReplyStatus::Rejected,
             "session.unknown", "unknown session");

  // A busy runtime: refused without consent, and a stop that fails changes nothing.
  add_live_session("s1", "codex", true);
  expect_ack(send("session.trash", id_payload("s1"), "t7"), ReplyStatus::Rejected,
             "session.confirm_stop", "confirm stopping this session before moving it to Trash");
  // Takes the place of the busy runtime under the same id, so that the stop is attempted and
  // fails.
  coordinator->register_runtime(
      "s1",
      SessionEntry{std::make_shared<StubbornRuntime>(), {"codex", "0000000000000000"}, nullptr});
  expect_ack(send("session.trash", id_payload("s1", R"(,"stop_if_running":true)"), "t8"),
             ReplyStatus::Rejected, "session.stop_failed",
             "session did not stop before the 30-second timeout");
  // The stop has to succeed before the session is marked. After a failure both the row and the hub
  // still treat it as active.
  EXPECT_FALSE(row("s1")->trashed_at);
  EXPECT_FALSE(coordinator->hub()->lifecycle_error("s1"));
  // A runtime that stops is released with the trashing.
  auto runtime = add_live_session("s1", "codex", true);
  expect_ack(send("session.trash", id_payload("s1", R"(,"stop_if_running":true)"), "t9"),
             ReplyStatus::Accepted);
  // Consent and a working stop lead to three effects together: the runtime is retired, the
  // coordinator drops it, and the hub holds a lifecycle error for the session.
  EXPECT_TRUE(runtime->retired);
  EXPECT_FALSE(coordinator->has_session("s1"));
  EXPECT_TRUE(coordinator->hub()->lifecycle_error("s1"));
}

TEST_F(AgentCommandsTest, BulkAndEmptyTrashDocuments) {
  for (const auto* id : {"a", "b", "c"})
    expect_ack(create(id, std::string("c-") + id), ReplyStatus::Accepted);
  expect_ack(send("session.trash", id_payload("a"), "t1"), ReplyStatus::Accepted);
  expect_ack(send("session.trash", id_payload("b"), "t2"), ReplyStatus::Accepted);

  // The ids are out of order, "a" is given twice and "zz" does not exist. The result is sorted,
  // has one entry for each id, and reports "zz" as unknown without failing the rest.
  auto restored = send("session.trash.restore", R"({"session_ids":["b","a","a","zz"]})", "bulk1");
  // Accepted, yet with an error object: its code marks a bulk result and its details hold the
  // document.
  expect_ack(restored, ReplyStatus::Accepted, "session.bulk_result");
  const std::string document =
      R"([{"session_id":"a","status":"restored"},{"session_id":"b","status":"restored"},)"
      R"({"session_id":"zz","status":"unknown"}])";
  EXPECT_EQ(restored.error->details, document);
  // The replay gives the same bytes.
  EXPECT_EQ(send("session.trash.restore", "{}", "bulk1").error->details, document);
  // Restoring also clears the hub's lifecycle error, which trashing had set.
  EXPECT_FALSE(coordinator->hub()->lifecycle_error("a"));

  expect_ack(send("session.trash", id_payload("a"), "t3"), ReplyStatus::Accepted);
  // Only "a" is in Trash. "c" is active, so it is skipped and reported while "a" is still deleted.
  auto deleted = send("session.trash.delete", R"({"session_ids":["c","a"]})", "bulk2");
  EXPECT_EQ(
      deleted.error->details,
      R"([{"session_id":"a","status":"deleted"},{"session_id":"c","status":"skipped_active"}])");
  EXPECT_FALSE(coordinator->hub()->has_session("a"));
  EXPECT_TRUE(coordinator->hub()->has_session("c"));

  // One blank id spoils the whole list. These are Rejected, whereas a bad payload for emptying the
  // Trash is Invalid.
  for (const auto* bad : {R"({"session_ids":[]})", R"({"session_ids":["x"," "]})", "{}"}) {
    expect_ack(send("session.trash.delete", bad, std::string("bad-") + bad), ReplyStatus::Rejected,
               "session.invalid", "session_ids must be a nonempty list of IDs");
  }
  for (const auto* bad : {"[]", R"({"a":1})", ""}) {
    // The bad payload is made part of the request id, so each case is a request of its own.
    expect_ack(send("session.trash.empty", bad, std::string("e-") + bad), ReplyStatus::Invalid,
               "session.invalid", "session.trash.empty requires an empty object");
  }
  expect_ack(send("session.trash", id_payload("c"), "t4"), ReplyStatus::Accepted);
  // Only "c" is in Trash by now, since "a" was deleted and "b" restored.
  expect_ack(send("session.trash.empty", "{}", "empty1"), ReplyStatus::Accepted);
  EXPECT_FALSE(row("c"));
  EXPECT_FALSE(coordinator->hub()->has_session("c"));
  // Emptying a Trash with nothing in it succeeds; the new request id makes this a real run and not
  // a replay.
  expect_ack(send("session.trash.empty", "{}", "empty2"), ReplyStatus::Accepted);
}

TEST_F(AgentCommandsTest, ExpiryDeletesAHundredPerRunAndTheirAttachments) {
  for (int i = 0; i < 150; ++i) {
    const auto id = fmt::format("s{:03}", i);
    ASSERT_TRUE(store::save_session_meta(*store_, id, workspace_id, "codex", id));
  }
  ASSERT_TRUE(store::save_session_meta(*store_, "kept", workspace_id, "codex", "kept"));
  // Trashed now with 10 seconds to go, so its purge time of 1'000'010 is not reached and it must
  // outlive both runs.
  ASSERT_TRUE(store::trash_session(*store_, "kept", now.load(), 10, "d", "t-kept", "ok"));

  const std::string bytes = "hello";
  // An upload declares its size and hash first, is written to a staged file, and becomes an
  // attachment when published with the same hash. Going through these steps gives "s007" a real
  // file for the cleanup to remove.
  auto upload = store::attachments::begin_attachment_upload(*store_, "s007", "device-1", "k",
                                                            "a.txt", "text/plain", bytes.size(),
                                                            support::encoding::sha256_hex(bytes));
  ASSERT_TRUE(upload) << upload.error().message;
  auto staged = store::attachments::staged_attachment_file(*store_, upload->id);
  ASSERT_TRUE(staged && staged->write(bytes));
  ASSERT_TRUE(store::attachments::publish_attachment_upload(*store_, "s007", "device-1", upload->id,
                                                            std::move(*staged),
                                                            support::encoding::sha256_hex(bytes)));
  auto file = store::attachments::attachment_path(*store_, upload->id);
  // Proves that the file was there, so that its absence after the cleanup means something.
  ASSERT_TRUE(file && fs::exists(*file));
  for (int i = 0; i < 150; ++i) {
    const auto id = fmt::format("s{:03}", i);
    // Trashed at 100 and kept for 10 seconds, so these are due at 110, long before the clock's
    // 1'000'000.
    ASSERT_TRUE(store::trash_session(*store_, id, 100, 10, "d", "t-" + id, "ok"));
  }

  // A failed read counts as 0, which neither of the expected sizes is, so it cannot pass for a
  // result.
  auto remaining = [&] {
    auto rows = store::load_session_meta_rows(*store_);
    return rows ? rows->size() : 0;
  };
  ASSERT_TRUE(coordinator->cleanup_expired_sessions());
  // 150 expired sessions and "kept" make 151 rows. The first run takes 100 and leaves 51; the
  // second takes the last 50 and leaves 1.
  EXPECT_EQ(remaining(), 51u);
  ASSERT_TRUE(coordinator->cleanup_expired_sessions());
  EXPECT_EQ(remaining(), 1u);
  EXPECT_TRUE(row("kept"));
  EXPECT_FALSE(fs::exists(*file));
  // Expiry records its outcomes under a device name of its own, with a request id made of the
  // session id and its purge time, here 100 + 10.
  EXPECT_EQ(outcome("system-expiry", "expiry:s000:110"), "ok");
  // The row is gone, but the id stays marked as deleted, which is what bars its reuse.
  EXPECT_TRUE(*store::session_is_deleted(*store_, "s149"));
}

TEST_F(AgentCommandsTest, RestartRestoresSessionsAndSettlesInterruptedCreations) {
  expect_ack(create("live", "r1"), ReplyStatus::Accepted);
  expect_ack(send("session.rename", R"({"session_id":"live","title":"Renamed"})", "r2"),
             ReplyStatus::Accepted);
  expect_ack(create("binned", "r3"), ReplyStatus::Accepted);
  expect_ack(send("session.trash", id_payload("binned"), "r4"), ReplyStatus::Accepted);
  // Creations the restart cut off whose sessions cannot be restored (their workspace is gone):
  // one with nothing stored, one whose session has history. A third is restored.
  ASSERT_TRUE(store::insert_session_with_outcome(*store_, "kept", workspace_id, "codex", "kept",
                                                 "device-1", "p3", "pending:kept"));
  // This workspace id was never opened here, so the session has nowhere to be restored to.
  ASSERT_TRUE(store::insert_session_with_outcome(*store_, "empty", "ws-elsewhere", "codex", "empty",
                                                 "device-1", "p1", "pending:empty"));
  ASSERT_TRUE(store::insert_session_with_outcome(*store_, "used", "ws-elsewhere", "codex", "used",
                                                 "device-1", "p2", "pending:used"));
  // One stored event is the only difference between "used" and "empty", and it decides below which
  // row survives.
  ASSERT_TRUE(store_->append("used", "note", "{}", std::nullopt));

  // A new agent over the database, reopened from its file.
  coordinator->shutdown();
  // The old coordinator is shut down and destroyed before the store it works on, and the store is
  // closed before its file is opened again.
  coordinator.reset();
  store_.reset();
  auto reopened = store::schema::open_with_attachment_root((dir.path() / "agent.sqlite").string(),
                                                           dir.path() / "attachments");
  ASSERT_TRUE(reopened);
  store_.emplace(std::move(*reopened));
  rebuild();
  // The three are "live", "binned" and "kept". The two sessions without a workspace are not
  // counted.
  EXPECT_EQ(coordinator->restore_sessions(), 3u);
  // A restored session completes its interrupted creation, so the pending record becomes "ok".
  EXPECT_EQ(outcome("device-1", "p3"), "ok");

  EXPECT_TRUE(coordinator->hub()->has_session("live"));
  EXPECT_EQ(row("live")->title, "Renamed");
  EXPECT_TRUE(coordinator->hub()->has_session("binned"));
  // A trashed session comes back into the hub still blocked, as it was before the restart.
  EXPECT_TRUE(coordinator->hub()->lifecycle_error("binned"));
  EXPECT_TRUE(row("binned")->trashed_at);

  // The "error:" prefix matters: on replay it turns into a rejection with the rest as message, as
  // the last creation below shows.
  const std::string interrupted = "error:session creation was interrupted by a restart";
  EXPECT_EQ(outcome("device-1", "p1"), interrupted);
  // With no history there is nothing to keep, so the row of the failed creation is removed.
  EXPECT_FALSE(row("empty"));
  EXPECT_EQ(outcome("device-1", "p2"), interrupted);
  EXPECT_TRUE(row("used"));  // its history is kept
  // This payload names a valid workspace, so a fresh creation could have worked. The refusal
  // therefore comes from the record under "p1".
  expect_ack(create("empty", "p1"), ReplyStatus::Rejected, "harness.error",
             "session creation was interrupted by a restart");
  // Replays of earlier commands still answer from their records.
  expect_ack(send("session.trash", id_payload("live"), "r2"), ReplyStatus::Accepted);
  // "r2" was a rename. Its record outlived the reopening of the database and answers for this
  // trash command, so "live" stays out of Trash.
  EXPECT_FALSE(row("live")->trashed_at);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
