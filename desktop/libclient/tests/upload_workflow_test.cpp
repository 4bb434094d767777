/*
 * Plays the page and storage around the upload workflow, sending JSON events and reading back
 * effects and a snapshot. A copied file becomes a row, the list is saved, and only the
 * acknowledged save lets the upload go through begin and put to ready. Answers repeat the request
 * they belong to, so its token separates live steps from stale ones. Other tests leave this path
 * through refused files, drafts, removal, lost connections, failed saves and stored lists. The
 * last test checks the validity rules of a file record directly, without a workflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libclient/attachment_workflows.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace upload_workflow_test {

// Text that doesn't parse marks the test failed and yields a null value, so the caller goes on.
Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

// Given a JSON string, this also adds the quotes and escapes. A reference or a stored document,
// itself JSON text, is put inside an event that way.
std::string text(const Json& value) {
  return support::json::to_text(value);
}

// As long as a SHA-256 digest in hex. The parentheses matter: braces would make a string of two
// characters.
const std::string kSha(64, 'a');

// The values are inserted without escaping, so an id or name must not contain quotes or
// backslashes.
std::string file_json(const std::string& id, const std::string& mime = "image/png",
                      std::uint64_t bytes = 1025, std::uint64_t w = 16, std::uint64_t h = 16,
                      const std::string& name = "shot.png") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","mime":")" + mime + R"(","bytes":)" +
         std::to_string(bytes) + R"(,"sha256":")" + kSha + R"(","width":)" + std::to_string(w) +
         R"(,"height":)" + std::to_string(h) + "}";
}

struct Limits {
  // Higher than the ten files the workflow itself allows, so that its own bound is the one tested.
  std::uint64_t max_files = 50;
  std::uint64_t max_pixels = 0;  // absent in the capabilities
  // Well above 20 MiB, so a file refused for its size is refused by the workflow's own bound.
  std::uint64_t max_file_bytes = 50'000'000;
};

class Uploads {
 public:
  Uploads() : instance(*make_upload_workflow(Json())) {}

  // Returns a copy of the effects, which stays valid after later dispatches. A refused event marks
  // the test failed and gives a null value.
  Json send(const Json& event) {
    auto result = instance->call("dispatch", event);
    EXPECT_TRUE(result) << text(event) << ": " << (result ? "" : result.error().message);
    return result ? *result->find("effects") : Json{};
  }
  Json send(const std::string& event) { return send(parse(event)); }

  // Reports where the attachments belong and what the agent accepts. The document is raw JSON:
  // "null" stands for no stored list, and a stored one is passed as a quoted string. Calling it
  // again with another connected value is how a test makes the connection come or go.
  Json source(bool draft = false, bool connected = true, std::string_view document = "null",
              Limits limits = {}, std::string key = "k1") {
    return send(
        R"({"type":"source","source":{"key":")" + key + R"(","session_id":"s-1","is_draft":)" +
        (draft ? "true" : "false") + R"(,"connected":)" + (connected ? "true" : "false") +
        R"(,"can_edit":true,"supported":true,"mime_types":["image/png","text/plain"],)" +
        R"("max_files":)" + std::to_string(limits.max_files) + R"(,"max_file_bytes":)" +
        std::to_string(limits.max_file_bytes) + R"(,"max_total_bytes":100000000,"max_pixels":)" +
        std::to_string(limits.max_pixels) + R"(},"document":)" + std::string(document) + "}");
  }

  Json snapshot() const { return *instance->call("snapshot", Json()); }
  std::uint64_t revision() const { return *snapshot().find("revision")->if_u64(); }
  // Asks whether an effect still belongs to the present step, as opposed to one that has since
  // been finished or cancelled.
  bool current(const Json& effect) {
    return *instance->call("is_effect_current", effect)->if_bool();
  }

  // Copies a file the way the controller does; answers the effects of "copied".
  Json copy(const std::string& file) {
    // Starting a selection creates the copy token that the copied event must repeat. The key is
    // fixed, so this helper only suits sources that use "k1".
    send(std::string(R"({"type":"begin_selection","key":"k1"})"));
    const Json state = snapshot();
    const Json* token = state.find("copy_token");
    EXPECT_TRUE(token && token->if_u64());
    return send(R"({"type":"copied","key":"k1","token":)" + text(*token) + R"(,"file":)" + file +
                "}");
  }

  // Acknowledges the last save among `effects`, answering what that gives.
  Json saved(const Json& effects, bool ok = true) {
    // Repeats the key and token of that save so that the answer matches it. With ok false it plays
    // a storage failure.
    const Json* save = find(effects, "save");
    EXPECT_NE(save, nullptr) << text(effects);
    if (!save) return Json{};
    return send(R"({"type":"saved","key":)" + text(*save->find("key")) + R"(,"token":)" +
                text(*save->find("token")) + R"(,"ok":)" + (ok ? "true" : "false") + "}");
  }

  // Gives the last effect of the type, or null. The pointer leads into the list passed in, so it
  // must not outlive that list.
  static const Json* find(const Json& effects, std::string_view type) {
    const Json* last = nullptr;
    for (const auto& effect : *effects.if_array())
      if (*effect.find("type")->if_string() == type) last = &effect;
    return last;
  }

  std::string phase(std::size_t row = 0) const {
    const Json state = snapshot();
    return *(*state.find("rows")->if_array())[row].find("phase")->if_string();
  }
  // The message for the whole attachment list, empty when there is none. Errors of a single upload
  // are on its row instead.
  std::string error() const {
    const Json state = snapshot();
    const Json* error = state.find("error");
    return error->if_string() ? *error->if_string() : std::string();
  }
  std::string row_error(std::size_t row = 0) const {
    const Json state = snapshot();
    const Json* error = (*state.find("rows")->if_array())[row].find("error");
    return error->if_string() ? *error->if_string() : std::string();
  }

  std::unique_ptr<Instance> instance;
};

// Returns JSON text and not an object, because events and stored rows hold the reference as a
// string. Callers wrap it once more with text(Json(...)) to quote it.
std::string reference(const std::string& id, std::uint64_t size) {
  Json value;
  value["id"] = Json(id);
  value["name"] = Json("shot.png");
  value["mimeType"] = Json("image/png");
  value["sizeBytes"] = Json(size);
  return text(value);
}

TEST(UploadWorkflow, SessionFileIsSavedAnnouncedPutAndReady) {
  Uploads u;
  u.source();
  Json effects = u.copy(file_json("f-1"));
  EXPECT_EQ(u.phase(), "queued");
  EXPECT_TRUE(*u.snapshot().find("saving")->if_bool());
  // Nothing starts before the list holding the file is saved.
  EXPECT_EQ(Uploads::find(effects, "begin"), nullptr);
  // The acknowledged save is what releases the upload, so the stored list names the file before
  // anything is sent.
  effects = u.saved(effects);
  const Json* begin = Uploads::find(effects, "begin");
  ASSERT_NE(begin, nullptr) << text(effects);
  EXPECT_EQ(*begin->find("request")->find("file")->find("id")->if_string(), "f-1");
  EXPECT_EQ(*Uploads::find(effects, "schedule")->find("delay_ms")->if_u64(), kStepDeadlineMs);
  EXPECT_TRUE(u.current(*begin));
  // The effect is kept: the next dispatch replaces the list it points into.
  const Json began = *begin;
  const Json request = *began.find("request");

  effects = u.send(R"({"type":"begun","request":)" + text(request) + R"(,"remote_id":"att-1"})");
  // The begun answer moved the row on to put, so the begin effect no longer applies.
  EXPECT_FALSE(u.current(began));
  const Json* put = Uploads::find(effects, "put");
  ASSERT_NE(put, nullptr) << text(effects);
  EXPECT_EQ(*put->find("request")->find("remote_id")->if_string(), "att-1");
  const Json put_request = *put->find("request");
  u.send(R"({"type":"progress","request":)" + text(put_request) + R"(,"loaded":512})");
  // 512 of 1,025 bytes is 49.95 percent, rounded down.
  EXPECT_EQ(*(*u.snapshot().find("rows")->if_array())[0].find("progress")->if_u64(), 49u);
  effects = u.send(R"({"type":"uploaded","request":)" + text(put_request) + R"(,"reference":)" +
                   text(Json(reference("att-1", 1025))) + "}");
  EXPECT_EQ(u.phase(), "ready");
  // The row is ready at once, but the new reference still has to be stored, so a second save
  // follows.
  ASSERT_NE(Uploads::find(effects, "save"), nullptr);
  u.saved(effects);
  const Json snapshot = u.snapshot();
  EXPECT_TRUE(*snapshot.find("all_ready")->if_bool());
  const Json& file = (*snapshot.find("files")->if_array())[0];
  EXPECT_TRUE(*file.find("ready")->if_bool());
  EXPECT_EQ(*file.find("reference")->if_string(), reference("att-1", 1025));
}

TEST(UploadWorkflow, ReferenceOffByOneByteFails) {
  Uploads u;
  u.source();
  Json effects = u.saved(u.copy(file_json("f-1")));
  Json request = *Uploads::find(effects, "begin")->find("request");
  effects = u.send(R"({"type":"begun","request":)" + text(request) + R"(,"remote_id":"att-1"})");
  request = *Uploads::find(effects, "put")->find("request");
  // The reference claims 1,026 bytes for a file recorded with 1,025. Id, name and type are as in
  // the passing test, so the size alone causes the failure.
  effects = u.send(R"({"type":"uploaded","request":)" + text(request) + R"(,"reference":)" +
                   text(Json(reference("att-1", 1026))) + "}");
  EXPECT_EQ(u.phase(), "failed");
  EXPECT_EQ(u.row_error(), "The uploaded file doesn’t match its metadata. Try again.");
  EXPECT_NE(Uploads::find(effects, "release"), nullptr);
  // The row stays in the list after the mismatch, so the user can retry without selecting the file
  // again.
  EXPECT_TRUE(*(*u.snapshot().find("rows")->if_array())[0].find("can_retry")->if_bool());
}

TEST(UploadWorkflow, RefusedFilesGiveTheirSentences) {
  Uploads u;
  u.source();
  // The page's inspection refuses a file over 20 MiB or an unreadable image: no file comes.
  u.send(std::string(R"({"type":"begin_selection","key":"k1"})"));
  u.send(R"({"type":"copied","key":"k1","token":)" + text(*u.snapshot().find("copy_token")) +
         R"(,"file":null})");
  EXPECT_EQ(u.error(),
            "Can’t copy this file. Check that it is available and under 20 MB, then select it "
            "again.");
  // A record over the bound, a type the agent does not take, and an image over the pixel cap.
  const std::string cant_add =
      "Can’t add this file. Check the file type, size and attachment limit, then try again.";
  // In order: 20 MiB plus one byte, a type missing from the source's mime_types, and 10,000 by
  // 4,001, which is 40,010,000 pixels.
  for (const std::string& file :
       {file_json("big", "text/plain", 20'971'521, 0, 0), file_json("svg", "image/svg+xml"),
        file_json("huge", "image/png", 1025, 10'000, 4'001)}) {
    Json effects = u.copy(file);
    EXPECT_EQ(u.error(), cant_add) << file;
    // A refused file has already been copied, so the workflow asks for it to be forgotten though
    // it never became a row.
    EXPECT_NE(Uploads::find(effects, "forget"), nullptr) << file;
  }
  EXPECT_EQ(u.snapshot().find("rows")->if_array()->size(), 0u);
  // Without a pixel limit from the coding agent, the 40 million cap holds, not zero.
  Json effects = u.copy(file_json("fine", "image/png", 1025, 10'000, 4'000));
  // 10,000 by 4,000 is exactly 40,000,000 pixels, so the cap itself is still allowed.
  EXPECT_EQ(u.snapshot().find("rows")->if_array()->size(), 1u);
  // Adding a good file also clears the message left by the refused ones.
  EXPECT_EQ(u.error(), "");
  (void)effects;
}

TEST(UploadWorkflow, EleventhFileIsRefusedEvenWhenTheAgentAllowsMore) {
  Uploads u;
  u.source(true);  // a draft: the files stay local
  for (int i = 0; i < 10; ++i) {
    // Each save is acknowledged before the next copy, so no unsaved change is pending when the
    // eleventh file comes.
    u.saved(u.copy(file_json("f" + std::to_string(i), "text/plain", 100, 0, 0,
                             "n" + std::to_string(i) + ".txt")));
  }
  EXPECT_EQ(u.snapshot().find("rows")->if_array()->size(), 10u);
  // Ids count from zero, so f10 is the eleventh file. The source allows 50, which leaves the
  // workflow's own limit of ten as the reason for the refusal.
  u.copy(file_json("f10", "text/plain", 100, 0, 0, "n10.txt"));
  EXPECT_EQ(u.snapshot().find("rows")->if_array()->size(), 10u);
  EXPECT_EQ(u.error(),
            "Can’t add this file. Check the file type, size and attachment limit, then try again.");
}

TEST(UploadWorkflow, DraftFilesStayLocalUntilPrepared) {
  Uploads u;
  u.source(true, true, "null", {}, "draft");
  // The selection is written out here because copy() always uses the key "k1".
  u.send(std::string(R"({"type":"begin_selection","key":"draft"})"));
  Json effects =
      u.send(R"({"type":"copied","key":"draft","token":)" + text(*u.snapshot().find("copy_token")) +
             R"(,"file":)" + file_json("f-1") + "}");
  EXPECT_EQ(u.phase(), "local");
  effects = u.saved(effects);
  EXPECT_EQ(Uploads::find(effects, "begin"), nullptr);
  // In a draft a local file is as far as it can get, so it counts as ready. Once the source is a
  // session, the same phase no longer does.
  EXPECT_TRUE(*u.snapshot().find("all_ready")->if_bool());
  // The draft becomes a session: the rows move, then upload once prepared.
  effects = u.send(std::string(R"({"type":"move","from":"draft","to":"k1"})"));
  const Json* save = Uploads::find(effects, "save");
  ASSERT_NE(save, nullptr);
  // The moved rows are saved under the new key, or the session would have no stored list of its
  // own.
  EXPECT_EQ(*save->find("key")->if_string(), "k1");
  u.saved(effects);
  // The null document doesn't wipe the rows that were just moved: the file is still there, and
  // still local.
  u.source(false, true, "null");
  EXPECT_EQ(u.phase(), "local");
  EXPECT_FALSE(*u.snapshot().find("all_ready")->if_bool());
  // Preparing turns local rows into queued ones. The upload then waits for a save, just as with a
  // newly added file.
  effects = u.send(std::string(R"({"type":"prepare","key":"k1"})"));
  EXPECT_EQ(u.phase(), "queued");
  effects = u.saved(effects);
  ASSERT_NE(Uploads::find(effects, "begin"), nullptr) << text(effects);
  EXPECT_EQ(u.phase(), "begin");
}

TEST(UploadWorkflow, RemovingTheRunningRowCancelsItAndForgetsAfterTheSave) {
  Uploads u;
  u.source();
  Json effects = u.saved(u.copy(file_json("f-1")));
  const Json begin = *Uploads::find(effects, "begin");
  effects = u.send(R"({"type":"begun","request":)" + text(*begin.find("request")) +
                   R"(,"remote_id":"att-1"})");
  const Json put = *Uploads::find(effects, "put");
  effects = u.send(R"({"type":"remove","key":"k1","id":"f-1","revision":)" +
                   std::to_string(u.revision()) + "}");
  const Json* release = Uploads::find(effects, "release");
  ASSERT_NE(release, nullptr);
  // The release carries the token of the running put, which tells the host which request to end.
  EXPECT_EQ(*release->find("token"), *put.find("request")->find("token"));
  EXPECT_TRUE(u.current(*release));
  // With the row gone, the put effect is outdated, while the release above still applies.
  EXPECT_FALSE(u.current(put));
  // The copies may go only after the shorter list is stored. Otherwise a failed save would leave a
  // stored list naming a file that no longer exists.
  EXPECT_EQ(Uploads::find(effects, "forget"), nullptr);
  effects = u.saved(effects);
  const Json* forget = Uploads::find(effects, "forget");
  ASSERT_NE(forget, nullptr);
  // The forget effect names both the remote and the local id, since by then the row that held them
  // is gone.
  EXPECT_EQ(*forget->find("remote_id")->if_string(), "att-1");
  EXPECT_EQ(*forget->find("id")->if_string(), "f-1");
}

TEST(UploadWorkflow, StepFailuresAndInterruptions) {
  struct Case {
    std::string event;
    std::string sentence;
  };
  // The events lack their braces so that the request can be appended below. The third is an answer
  // to begin whose remote id contains a space, which counts as a failed start.
  for (const Case& c :
       {Case{R"("type":"failure","kind":"network")",
             "Couldn’t upload this file. Check your connection and try again."},
        Case{R"("type":"deadline")", "Upload took too long. Reconnect and try again."},
        Case{R"("type":"begun","remote_id":"bad id")", "Couldn’t start this upload. Try again."}}) {
    Uploads u;
    u.source();
    Json effects = u.saved(u.copy(file_json("f-1")));
    const Json request = *Uploads::find(effects, "begin")->find("request");
    u.send("{" + c.event + R"(,"request":)" + text(request) + "}");
    EXPECT_EQ(u.phase(), "failed") << c.event;
    EXPECT_EQ(u.row_error(), c.sentence);
  }
  // A stale answer changes nothing; a lost transport fails the step and the queue.
  Uploads u;
  u.source();
  Json effects = u.saved(u.copy(file_json("f-1")));
  const Json request = *Uploads::find(effects, "begin")->find("request");
  // The second file stays queued behind the first, so the reset below meets one running row and
  // one waiting row, each with its own sentence.
  u.copy(file_json("f-2", "text/plain", 10, 0, 0, "b.txt"));
  Json stale = request;
  // Everything but the token matches the running request, so the token alone must make the answer
  // stale.
  stale["token"] = Json(999);
  u.send(R"({"type":"failure","kind":"network","request":)" + text(stale) + "}");
  EXPECT_EQ(u.phase(0), "begin");
  u.send(std::string(R"({"type":"reset_transport"})"));
  EXPECT_EQ(u.row_error(0), "Upload interrupted. Reconnect and try again.");
  EXPECT_EQ(u.row_error(1), "Upload interrupted. Try again.");
  // A retry puts the row back in the queue and doesn't start the step directly.
  effects = u.send(R"({"type":"retry","key":"k1","id":"f-1","revision":)" +
                   std::to_string(u.revision()) + "}");
  EXPECT_EQ(u.phase(0), "queued");
}

TEST(UploadWorkflow, WaitsForTheConnection) {
  Uploads u;
  u.source(false, false);
  Json effects = u.saved(u.copy(file_json("f-1")));
  EXPECT_EQ(u.phase(), "wait");
  EXPECT_EQ(Uploads::find(effects, "begin"), nullptr);
  // Waiting has a deadline of its own, separate from that of an upload step.
  EXPECT_EQ(*Uploads::find(effects, "schedule")->find("delay_ms")->if_u64(), kWaitDeadlineMs);
  effects = u.source(false, true);
  // Reconnecting ends the wait and starts the upload in the same dispatch. No further save is
  // needed, as the list was already stored.
  EXPECT_NE(Uploads::find(effects, "release"), nullptr);
  EXPECT_NE(Uploads::find(effects, "begin"), nullptr) << text(effects);
}

TEST(UploadWorkflow, StoredListIsReadBack) {
  const std::string ready_row = R"({"file":)" + file_json("f-1") +
                                R"(,"remote_id":"att-1","reference":)" +
                                text(Json(reference("att-1", 1025))) + R"(,"phase":"ready"})";
  // Claims to be ready, but the reference says 7 bytes and the file 1,025. Stored rows are checked
  // like fresh answers, so it comes back as failed.
  const std::string bad_ready = R"({"file":)" + file_json("f-2") +
                                R"(,"remote_id":"att-2","reference":)" +
                                text(Json(reference("att-2", 7))) + R"(,"phase":"ready"})";
  // An upload that was under way when the list was stored can't be resumed, so the row is read
  // back as failed, without a sentence.
  const std::string putting = R"({"file":)" + file_json("f-3") + R"(,"phase":"put"})";
  const std::string document =
      R"({"version":1,"rows":[)" + ready_row + "," + bad_ready + "," + putting + "]}";
  Uploads u;
  // The stored list is passed as a quoted string, and text(Json(...)) does the escaping.
  u.source(false, true, text(Json(document)));
  EXPECT_EQ(u.phase(0), "ready");
  EXPECT_EQ(u.phase(1), "failed");
  EXPECT_EQ(u.phase(2), "failed");
  EXPECT_EQ(u.row_error(2), "");

  Uploads broken;
  // A valid JSON string whose content is not a list, so the event is accepted and only the
  // document counts as corrupt.
  broken.source(false, true, R"("unreadable")");
  EXPECT_TRUE(*broken.snapshot().find("corrupt")->if_bool());
  EXPECT_EQ(broken.error(),
            "Can’t read this attachment list. Clear it and select the files again.");
  EXPECT_FALSE(*broken.snapshot().find("can_add")->if_bool());
  Json effects = broken.send(R"({"type":"clear_corrupt","revision":)" +
                             std::to_string(broken.revision()) + "}");
  // Clearing also has to be saved. Files can be added and the storage counts as ready once that is
  // acknowledged.
  broken.saved(effects);
  EXPECT_TRUE(*broken.snapshot().find("can_add")->if_bool());
  EXPECT_TRUE(*broken.instance->call("storage_ready", Json("k1"))->if_bool());
}

TEST(UploadWorkflow, FailedSaveBlocksUntilRetried) {
  Uploads u;
  u.source();
  Json effects = u.saved(u.copy(file_json("f-1")), false);
  // The file is not uploaded while the stored list lacks it, so a failed save holds the queue.
  EXPECT_EQ(Uploads::find(effects, "begin"), nullptr);
  EXPECT_EQ(u.error(), "Can’t save attachment changes on this device. Try again.");
  EXPECT_FALSE(*u.instance->call("storage_ready", Json("k1"))->if_bool());
  // Asks for the save again under a new effect. Acknowledging it starts the upload without the
  // file being selected a second time.
  effects = u.send(R"({"type":"retry_storage","revision":)" + std::to_string(u.revision()) + "}");
  effects = u.saved(effects);
  EXPECT_NE(Uploads::find(effects, "begin"), nullptr);
}

TEST(UploadFileRules, RecordValidity) {
  // The valid base has an empty digest and no dimensions, so both may be missing. Its id shows
  // that letters, digits, underscore and hyphen are allowed.
  UploadFile file{"f_1-A", "a.png", "image/png", 1, "", 0, 0};
  EXPECT_TRUE(upload_file_valid(file));
  struct Case {
    std::string_view what;
    UploadFile file;
  };
  const UploadFile base = file;
  // Changes a copy of the valid record in one place, so each refusal has a single cause.
  auto with = [&](auto change) {
    UploadFile f = base;
    change(f);
    return f;
  };
  for (const Case& c : {
           // A digest may be empty but not malformed, which is why "abc" fails. The bytes C2 85
           // are the UTF-8 form of U+0085, a control character outside ASCII.
           Case{"empty id", with([](UploadFile& f) { f.id = ""; })},
           Case{"id with a dot", with([](UploadFile& f) { f.id = "a.b"; })},
           Case{"long id", with([](UploadFile& f) { f.id = std::string(161, 'a'); })},
           Case{"control in name", with([](UploadFile& f) { f.name = "a\tb"; })},
           Case{"C1 control in name", with([](UploadFile& f) { f.name = "a\xC2\x85"; })},
           Case{"zero bytes", with([](UploadFile& f) { f.bytes = 0; })},
           Case{"over 20 MiB", with([](UploadFile& f) { f.bytes = 20'971'521; })},
           Case{"short digest", with([](UploadFile& f) { f.sha256 = "abc"; })},
       }) {
    EXPECT_FALSE(upload_file_valid(c.file)) << c.what;
  }
  // Exactly 20 MiB is still valid, one byte less than the refused size above.
  EXPECT_TRUE(upload_file_valid(with([](UploadFile& f) { f.bytes = 20'971'520; })));
  // Letters outside ASCII are allowed, so the check for control characters can't simply refuse all
  // bytes above 0x7F.
  EXPECT_TRUE(upload_file_valid(with([](UploadFile& f) { f.name = "é.png"; })));
}

}  // namespace upload_workflow_test
}  // namespace libclient
