/*
 * Drives the attachment workflow through its generic Instance interface, with events going in as
 * JSON and effects coming back. A context event must come first; select then asks for a load, the
 * loaded event makes the file ready, and save asks for a present effect that a presented event
 * answers. Answers repeat the request object from their effect, while save and retry carry the
 * current revision. Reader holds the instance and hides this plumbing from the tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libclient/attachment_workflows.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace attachment_workflow_test {

Json parse(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json{};
}

std::string text(const Json& value) {
  return support::json::to_text(value);
}

// Holds one workflow that is already connected to session s-1, and offers short ways to send
// events and read the snapshot.
class Reader {
 public:
  // The context is sent before anything else, because a selection is accepted only for the session
  // it names.
  Reader() : instance(*make_attachment_workflow(Json())) {
    send(std::string(
        R"({"type":"context","context":{"scope":"local","session_id":"s-1","connected":true,"supported":true}})"));
  }

  // Returns only the effects. A failed call is recorded and gives an empty Json, on which find()
  // below cannot work, since it expects an array.
  Json send(const std::string& event) {
    auto result = instance->call("dispatch", parse(event));
    EXPECT_TRUE(result) << event << ": " << (result ? "" : result.error().message);
    return result ? *result->find("effects") : Json{};
  }

  // The declared size matters later: a download must report exactly this many bytes to be
  // accepted.
  Json select(const std::string& mime = "text/plain", std::uint64_t size = 40'000) {
    return send(
        R"({"type":"select","key":{"scope":"local","session_id":"s-1","file":{"id":"att-1","name":"notes.txt","mimeType":")" +
        mime + R"(","sizeBytes":)" + std::to_string(size) + "}}}");
  }

  Json snapshot() const { return *instance->call("snapshot", Json()); }
  // Save and retry events need this value, so it is read again just before each one instead of
  // being kept.
  std::uint64_t revision() const { return *snapshot().find("revision")->if_u64(); }
  // A missing, null or non-string field gives an empty string, so an empty result can mean that
  // nothing is set.
  std::string field(std::string_view name) const {
    const Json state = snapshot();
    const Json* value = state.find(name);
    return value && value->if_string() ? *value->if_string() : std::string();
  }
  bool flag(std::string_view name) const { return *snapshot().find(name)->if_bool(); }
  // Asks whether an effect issued earlier should still be carried out.
  bool current(const Json& effect) {
    return *instance->call("is_effect_current", effect)->if_bool();
  }

  // Returns the first effect of the type, or null. The pointer refers into the effects passed in,
  // so those must outlive it.
  static const Json* find(const Json& effects, std::string_view type) {
    for (const auto& effect : *effects.if_array())
      if (*effect.find("type")->if_string() == type) return &effect;
    return nullptr;
  }

  // Selects and finishes the download with `received` bytes; answers the load request.
  Json loaded(std::uint64_t received, const std::string& mime = "text/plain") {
    // The declared size stays at 40,000 whatever was received, which lets a caller simulate a
    // mismatch.
    Json effects = select(mime);
    const Json request = *find(effects, "load")->find("request");
    send(R"({"type":"loaded","request":)" + text(request) + R"(,"size_bytes":)" +
         std::to_string(received) + "}");
    return request;
  }

  std::unique_ptr<Instance> instance;
};

// Follows one file from selection through download, a cancelled save and a completed one.
TEST(AttachmentWorkflow, DownloadsThenSavesACopy) {
  Reader r;
  Json effects = r.select();
  const Json* load = Reader::find(effects, "load");
  ASSERT_NE(load, nullptr);
  // The download is accompanied by a timer of 120,000 ms.
  EXPECT_EQ(*Reader::find(effects, "schedule")->find("delay_ms")->if_u64(), 120'000u);
  EXPECT_TRUE(r.flag("loading"));
  const Json request = *load->find("request");
  r.send(R"({"type":"progress","request":)" + text(request) + R"(,"loaded":20000})");
  // 20,000 of 40,000 declared bytes gives 50 percent.
  EXPECT_EQ(*r.snapshot().find("progress")->if_u64(), 50u);
  // The same key again changes nothing.
  EXPECT_EQ(r.select().if_array()->size(), 0u);
  r.send(R"({"type":"loaded","request":)" + text(request) + R"(,"size_bytes":40000})");
  EXPECT_EQ(r.field("preview_kind"), "text");
  EXPECT_TRUE(r.flag("can_save"));
  // The finished file is known by the token of the request that loaded it; the save effect refers
  // to it by the same token.
  EXPECT_EQ(*r.snapshot().find("ready_token"), *request.find("token"));
  // Forgetting the file that is ready now must not count as current, or a delayed forget could
  // discard a file in use.
  EXPECT_FALSE(
      r.current(parse(R"({"type":"forget","token":)" + text(*request.find("token")) + "}")));

  effects = r.send(R"({"type":"save","revision":)" + std::to_string(r.revision()) + "}");
  const Json* present = Reader::find(effects, "present");
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(*present->find("artifact_token"), *request.find("token"));
  EXPECT_EQ(*present->find("request")->find("action")->if_string(), "save");
  // Unlike the download, the save dialog gets no timer.
  EXPECT_EQ(Reader::find(effects, "schedule"), nullptr);
  const Json save = *present->find("request");
  // The user cancels the dialog: no status, still openable.
  r.send(R"({"type":"presented","request":)" + text(save) + R"(,"completed":false})");
  EXPECT_EQ(r.field("status"), "");
  EXPECT_TRUE(r.flag("can_open"));
  EXPECT_TRUE(r.flag("can_save"));
  // The earlier presentation has been answered, so saving again needs a new request and the
  // revision as it is now.
  effects = r.send(R"({"type":"save","revision":)" + std::to_string(r.revision()) + "}");
  r.send(R"({"type":"presented","request":)" +
         text(*Reader::find(effects, "present")->find("request")) + R"(,"completed":true})");
  EXPECT_EQ(r.field("status"), "Copy saved.");
}

// One byte more than the declared 40,000 is enough to reject the download: no file becomes ready,
// and a retry must load it again.
TEST(AttachmentWorkflow, SizeOffByOneFailsAndForgetsTheResource) {
  Reader r;
  const Json request = r.loaded(40'001);
  EXPECT_EQ(r.field("error"), "This file’s size doesn’t match its saved metadata. Try again.");
  EXPECT_EQ(*r.snapshot().find("ready_token"), Json(nullptr));
  EXPECT_FALSE(r.flag("can_save"));
  EXPECT_TRUE(r.flag("can_retry"));
  Json effects = r.send(R"({"type":"retry","revision":)" + std::to_string(r.revision()) + "}");
  EXPECT_NE(Reader::find(effects, "load"), nullptr);
}

// A failed save does not discard the downloaded file, so retry repeats the present effect without
// another load.
TEST(AttachmentWorkflow, RetryAfterAFailedSaveRepeatsTheSave) {
  Reader r;
  r.loaded(40'000);
  Json effects = r.send(R"({"type":"save","revision":)" + std::to_string(r.revision()) + "}");
  const Json request = *Reader::find(effects, "present")->find("request");
  // The failure repeats the request from the present effect, which ties it to the save and not to
  // the finished download.
  r.send(R"({"type":"failure","kind":"storage","request":)" + text(request) + "}");
  EXPECT_EQ(r.field("error"), "Couldn’t save this file. Check available storage and try again.");
  effects = r.send(R"({"type":"retry","revision":)" + std::to_string(r.revision()) + "}");
  ASSERT_NE(Reader::find(effects, "present"), nullptr);
  EXPECT_EQ(Reader::find(effects, "load"), nullptr);
  EXPECT_EQ(*Reader::find(effects, "present")->find("request")->find("action")->if_string(),
            "save");
}

TEST(AttachmentWorkflow, DownloadFailures) {
  struct Case {
    std::string event;
    std::string sentence;
  };
  // The events are left open after "request": so that the load request of each new Reader can be
  // added along with the closing brace.
  for (const Case& c : {
           Case{R"({"type":"failure","kind":"network","request":)",
                "Couldn’t download this file. Check your connection and try again."},
           Case{R"({"type":"deadline","request":)", "Download took too long. Try again."},
       }) {
    Reader r;
    Json effects = r.select();
    r.send(c.event + text(*Reader::find(effects, "load")->find("request")) + "}");
    EXPECT_EQ(r.field("error"), c.sentence);
    EXPECT_FALSE(r.flag("loading"));
  }
  Reader r;
  r.select();
  // This event names no request: it ends the running download because the connection is gone.
  r.send(std::string(R"({"type":"reset_transport"})"));
  EXPECT_EQ(r.field("error"), "Download interrupted. Reconnect and try again.");
  // Retry and selection both stay unavailable until there is a connection.
  EXPECT_FALSE(r.flag("can_retry"));  // not connected
  EXPECT_FALSE(r.flag("can_select"));
}

TEST(AttachmentWorkflow, SelectionRules) {
  Reader r;
  // Another session's file, or an invalid record, opens nothing.
  EXPECT_EQ(
      r.send(
           R"({"type":"select","key":{"scope":"local","session_id":"s-2","file":{"id":"a","name":"n","mimeType":"text/plain","sizeBytes":1}}})")
          .if_array()
          ->size(),
      0u);
  // The session matches here, but the id "a/b" contains a slash, which makes the record invalid.
  EXPECT_EQ(
      r.send(
           R"({"type":"select","key":{"scope":"local","session_id":"s-1","file":{"id":"a/b","name":"n","mimeType":"text/plain","sizeBytes":1}}})")
          .if_array()
          ->size(),
      0u);
  r.loaded(40'000, "image/svg+xml");
  // An SVG image downloads normally but gets no preview.
  EXPECT_EQ(r.field("preview_kind"), "none");
  // A null key dismisses the open file, and the forget effect asks for its downloaded data to be
  // released.
  Json effects = r.send(R"({"type":"dismiss","key":null})");
  EXPECT_NE(Reader::find(effects, "forget"), nullptr);
  EXPECT_EQ(*r.snapshot().find("key"), Json(nullptr));
}

TEST(AttachmentWorkflow, FilesOfATranscriptItem) {
  Reader r;
  // The item is passed as a string containing JSON, while the second call passes a parsed object;
  // both forms are accepted.
  auto files = r.instance->call(
      "files",
      Json(std::string(
          R"({"providerItem":{"attachments":[{"id":"att-1","name":"a.png","mimeType":"image/png","sizeBytes":5,"width":2,"height":3},{"id":"","name":"x","mimeType":"text/plain","sizeBytes":1}]}})")));
  ASSERT_TRUE(files);
  const auto& list = *files->find("files")->if_array();
  // The second attachment has an empty id and is dropped without failing the call.
  ASSERT_EQ(list.size(), 1u);
  // The result uses mime_type and size_bytes where the input has mimeType and sizeBytes.
  EXPECT_EQ(*list[0].find("mime_type")->if_string(), "image/png");
  EXPECT_EQ(*list[0].find("size_bytes")->if_u64(), 5u);
  // The agent's turn items hold them in their body.
  auto turn = r.instance->call(
      "files",
      parse(
          R"({"kind":"turn","body":{"prompt":"p","attachments":[{"id":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":9}]}})"));
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->find("files")->if_array()->size(), 1u);
}

}  // namespace attachment_workflow_test
}  // namespace libclient
