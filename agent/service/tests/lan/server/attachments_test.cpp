// Attachment transfers over the real port: declarations, content, downloads, deletion, every
// answer of the head and of the routes, and a revocation in the middle of an upload.
#include <gtest/gtest.h>

#include "lan/attachment_routes.hpp"
#include "lan/server/port_fixture.hpp"
#include "store/attachments.hpp"
#include "store/images/fixtures.hpp"
#include "store/trash.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::lan {
namespace {

using testing::http_request;
using testing::HttpAnswer;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace json = support::json;

constexpr std::string_view kAttachments = "/v1/sessions/s1/attachments";

std::string sha256(std::string_view bytes) {
  return support::encoding::sha256_hex(bytes);
}

// Builds the JSON without escaping, so name and mime must not contain quotes or backslashes. Size
// and digest are taken as given, which lets a test declare values that don't match its content,
// such as 13 for twelve bytes.
std::string declaration(std::string_view name, std::string_view mime, std::size_t size,
                        std::string_view digest) {
  return "{\"name\":\"" + std::string(name) + "\",\"mimeType\":\"" + std::string(mime) +
         "\",\"sizeBytes\":" + std::to_string(size) + ",\"sha256\":\"" + std::string(digest) +
         "\"}";
}

// A body that is not JSON fails the test with the raw answer and yields a default Value, so
// callers can go on without a check of their own.
json::Value body_json(const HttpAnswer& answer) {
  auto parsed = json::parse(answer.body);
  EXPECT_TRUE(parsed) << answer.raw;
  return parsed ? *parsed : json::Value();
}

// A body without a string under error, such as {}, gives an empty text and so shows up as a
// mismatch against the expected code.
std::string error_of(const HttpAnswer& answer) {
  const auto value = body_json(answer);
  const auto* error = value.find("error");
  return error && error->is_string() ? *error->if_string() : "";
}

// Runs each test against a started service with two connected devices. Both use the same token, so
// the device id header is what sets them apart: desktop owns the uploads by default, and laptop
// plays the other device of the session.
class AttachmentsTest : public testing::PortFixture {
 protected:
  // start has to come first, since say_hello needs the running service. HTTP requests are admitted
  // only for a device with such a connection, so the sockets stay in members for the whole test;
  // without them these devices would get 401.
  void SetUp() override {
    start();
    desktop_.emplace(say_hello("desktop", local_token()));
    laptop_.emplace(say_hello("laptop", local_token()));
  }

  // Extra headers are appended, not merged, so passing one of the two fixed names again leaves it
  // in the list twice.
  Headers as(std::string_view device, Headers more = {}) const {
    Headers headers{{"x-orbivel-device-id", std::string(device)},
                    {"Authorization", "Bearer " + local_token()}};
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  }

  // The id of a fresh declaration by `device`.
  std::string declare(std::string_view content, std::string_view mime = "text/plain",
                      std::string_view key = "k1", std::string_view device = "desktop") {
    // The key ties repeated declarations to one upload: the same key and values return the same
    // id, while the same key with another size is refused with 422. A second upload in a test
    // therefore needs its own key, such as k2.
    auto answer = exchange(
        http_request("POST", kAttachments, as(device, {{"Idempotency-Key", std::string(key)}}),
                     declaration("notes.txt", mime, content.size(), sha256(content))));
    EXPECT_EQ(answer.status, 200) << answer.raw;
    const auto value = body_json(answer);
    const auto* id = value.find("attachmentId");
    return id && id->is_string() ? *id->if_string() : "";
  }

  // The status is not checked here, so callers must look at it before they rely on the upload.
  HttpAnswer put(const std::string& id, std::string_view content,
                 std::string_view device = "desktop") {
    return exchange(http_request("PUT", std::string(kAttachments) + "/" + id + "/content",
                                 as(device), content));
  }

  std::optional<device_kit::DeviceSocket> desktop_;
  std::optional<device_kit::DeviceSocket> laptop_;
};

TEST_F(AttachmentsTest, DeclareSendReadDownloadAndDeleteRoundTrip) {
  const std::string content = "hello attachments\n";
  const std::string id = declare(content);
  ASSERT_TRUE(store::attachments::is_attachment_id(id)) << id;
  // The same declaration again is the same upload.
  EXPECT_EQ(declare(content), id);

  auto sent = put(id, content);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.headers["connection"], "close");
  EXPECT_EQ(sent.headers["access-control-allow-origin"], "*");
  // The declared values come back with the id, keys in alphabetical order; sizeBytes is 18 here.
  // The metadata route must later return the same text.
  EXPECT_EQ(sent.body, "{\"id\":\"" + id +
                           "\",\"mimeType\":\"text/plain\",\"name\":\"notes.txt\",\"sizeBytes\":" +
                           std::to_string(content.size()) + "}");

  // Any admitted device of the session reads it; a repeated declaration now says "complete".
  auto metadata = exchange(http_request("GET", std::string(kAttachments) + "/" + id, as("laptop")));
  EXPECT_EQ(metadata.status, 200);
  EXPECT_EQ(metadata.body, sent.body);
  // The query is not part of the route: /content?x=1 must reach the same download as /content.
  auto download = exchange(
      http_request("GET", std::string(kAttachments) + "/" + id + "/content?x=1", as("laptop")));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers["content-type"], "text/plain");
  EXPECT_EQ(download.body, content);
  EXPECT_EQ(sha256(download.body), sha256(content));
  // Key and values match the first declaration, so the id stays the same, and the status tells the
  // client that the content is already there.
  auto again = exchange(
      http_request("POST", kAttachments, as("desktop", {{"Idempotency-Key", "k1"}}),
                   declaration("notes.txt", "text/plain", content.size(), sha256(content))));
  EXPECT_EQ(again.body, "{\"attachmentId\":\"" + id + "\",\"status\":\"complete\"}");

  // Only the owner deletes: another device is told nothing was there, and the file stays.
  const std::string target = std::string(kAttachments) + "/" + id;
  auto foreign = exchange(http_request("DELETE", target, as("laptop")));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "{\"error\":\"not_found\"}");
  EXPECT_EQ(exchange(http_request("GET", target + "/content", as("laptop"))).body, content);
  auto deleted = exchange(http_request("DELETE", target, as("desktop")));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true}");
  // A repeated deletion is not a second success: once the file is gone, its owner gets 404 too.
  EXPECT_EQ(exchange(http_request("DELETE", target, as("desktop"))).status, 404);
}

TEST_F(AttachmentsTest, AnImageGetsAPngPreview) {
  const std::string image =
      store::images::fixtures::png(store::images::fixtures::solid(64, 32, 200, 10, 10));
  const std::string id = declare(image, "image/png");
  auto sent = put(id, image);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // The declaration has no dimensions, so the width of 64 has to come from the image's own bytes.
  EXPECT_NE(sent.body.find("\"width\":64"), std::string::npos) << sent.body;
  auto preview = exchange(
      http_request("GET", std::string(kAttachments) + "/" + id + "/preview", as("desktop")));
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.headers["content-type"], "image/png");
  // Only the first four bytes are checked, as the preview need not equal the uploaded file; the
  // content route below must still return the upload byte for byte.
  EXPECT_TRUE(preview.body.starts_with("\x89PNG"));
  auto content = exchange(
      http_request("GET", std::string(kAttachments) + "/" + id + "/content", as("desktop")));
  EXPECT_EQ(content.body, image);
}

TEST_F(AttachmentsTest, TheHeadIsCheckedBeforeAnyRoute) {
  // Saved and then trashed, so the store has known this session, yet it must be answered just like
  // the unknown session nope.
  const std::string trashed_session = "s2";
  ASSERT_TRUE(store::save_session_meta(*store_, trashed_session, "w1", "codex", "Old"));
  ASSERT_TRUE(store::trash_session(*store_, trashed_session, 1, 3600, "desktop", "r1", "{}"));
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Ends without the blank line, so a case can add a bad header before it closes the head.
  const std::string auth =
      "x-orbivel-device-id: desktop\r\nAuthorization: Bearer " + local_token() + "\r\n";
  const std::string path = "/v1/sessions/s1/attachments";
  // Raw text is needed because a wrong version or a line without a colon can't be given as a list
  // of headers. The bodies show which stage answered: a malformed head gets 400 with {}, missing
  // or wrong credentials get 401, and a path outside the session routes gets 404 with {}.
  // /v1/sessions/s1 falls into that last group, while /v1/sessions/s1/ with its slash passes the
  // session check and is turned down with not_found.
  const Case cases[] = {
      {"GET " + path + " HTTP/2.0\r\n" + auth + "\r\n", 400, "{}"},
      {"GET " + path + " HTTP/1.1 extra\r\n" + auth + "\r\n", 400, "{}"},
      {"GET " + path + " HTTP/1.1\r\n" + auth + "no colon here\r\n\r\n", 400, "{}"},
      {"GET " + path + " HTTP/1.1\r\n" + auth + "X-Orbivel-Device-Id: other\r\n\r\n", 400, "{}"},
      {"GET " + path + " HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 400, "{}"},
      {"GET " + path + " HTTP/1.1\r\nAuthorization: Bearer " + local_token() + "\r\n\r\n", 401,
       "{\"error\":\"unauthorized\"}"},
      {"GET " + path + " HTTP/1.1\r\nx-orbivel-device-id: desktop\r\nAuthorization: bearer " +
           local_token() + "\r\n\r\n",
       401, "{\"error\":\"unauthorized\"}"},
      // A credential without an agent-protocol connection of that device.
      {"GET " + path + " HTTP/1.1\r\nx-orbivel-device-id: tablet\r\nAuthorization: Bearer " +
           local_token() + "\r\n\r\n",
       401, "{\"error\":\"unauthorized\"}"},
      {"GET /v1/sessions/s1 HTTP/1.1\r\n" + auth + "\r\n", 404, "{}"},
      {"GET /v1/sessions/nope/attachments HTTP/1.1\r\n" + auth + "\r\n", 404,
       "{\"error\":\"session_unavailable\"}"},
      {"GET /v1/sessions/" + trashed_session + "/attachments HTTP/1.1\r\n" + auth + "\r\n", 404,
       "{\"error\":\"session_unavailable\"}"},
      {"GET /v1/sessions/s1/ HTTP/1.1\r\n" + auth + "\r\n", 404, "{\"error\":\"not_found\"}"},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_EQ(answer.status, c.status) << c.request << answer.raw;
    EXPECT_EQ(answer.body, c.body) << c.request;
    // Errors need this header as well, or a browser would withhold the answer from a page of
    // another origin.
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*") << c.request;
  }

  // A preflight needs no credentials, whatever else it carries.
  auto preflight =
      exchange("OPTIONS /v1/sessions/any/thing HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n");
  // Transfer-Encoding gets a GET refused with 400 above, and an unknown session gets 404, so 204
  // means that OPTIONS is answered ahead of both checks.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "POST, PUT, GET, DELETE, OPTIONS");
  EXPECT_EQ(preflight.headers["access-control-allow-headers"],
            "Authorization, Content-Type, Idempotency-Key, X-Orbivel-Device-Id");
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(preflight.body, "");

  // A head past its limits is closed without an answer.
  EXPECT_EQ(exchange("GET " + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n").status, 0);
  // Status 0 stands for no answer at all. The request line above has 4 + 9000 + 11 = 9015 bytes;
  // here that line is short, and a single header line of 17009 bytes goes past the limit.
  EXPECT_EQ(exchange("GET " + path + " HTTP/1.1\r\n" + auth + "X-Big: " + std::string(17000, 'b') +
                     "\r\n\r\n")
                .status,
            0);
}

// The one table of the route failures' answers; a code of no route's (a store or stream
// failure passed up as is) is answered as an invalid attachment, never with its own words.
TEST(AttachmentFailureAnswer, EachCodeHasOneStatus) {
  using attachment_http::failure_answer;
  struct Case {
    std::string code;
    int status;
    std::string_view answered;
  };
  const Case cases[] = {
      {"invalid_request", 400, "invalid_request"},
      {"unauthorized", 401, "unauthorized"},
      {"not_found", 404, "not_found"},
      {"conflict", 409, "conflict"},
      {"too_large", 413, "too_large"},
      {"unsupported", 415, "unsupported"},
      {"invalid_attachment", 422, "invalid_attachment"},
      {"http.timed_out", 422, "invalid_attachment"},
      {"", 422, "invalid_attachment"},
  };
  for (const auto& c : cases) {
    // The rows share one message, so differing results can only come from the code.
    const auto answer = failure_answer(Error(c.code, "store io: disk full"));
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(answer.code, c.answered) << c.code;
  }
}

TEST_F(AttachmentsTest, EveryRouteFailureHasItsAnswer) {
  const std::string content = "twelve bytes";
  const std::string id = declare(content);
  // Declared but never sent, so its content route has to answer 404. It needs k2 because k1
  // already belongs to the upload above.
  const std::string pending = declare("other", "text/plain", "k2");
  const std::string item = std::string(kAttachments) + "/" + id;
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  // For content of 12 bytes, "eleven byte" has the wrong length and gets 400, while "twelve bytez"
  // has the right length but another digest and gets 409. Content-Length 16385 is 16 KiB plus one
  // and 20971521 is 20 MiB plus one; both go without content, so the refusal rests on the header
  // alone. No failed PUT may use up the upload, because the same id has to succeed after the loop.
  const Case cases[] = {
      // Declarations.
      {http_request("POST", kAttachments, as("desktop"),
                    declaration("a", "text/plain", 1, sha256("a"))),
       400, "invalid_request"},
      {http_request("POST", kAttachments,
                    as("desktop", {{"Idempotency-Key", std::string(129, 'k')}}),
                    declaration("a", "text/plain", 1, sha256("a"))),
       400, "invalid_request"},
      {http_request("POST", kAttachments, as("desktop", {{"Idempotency-Key", "k3"}}),
                    "{\"name\":1}"),
       400, "invalid_request"},
      {http_request("POST", kAttachments,
                    as("desktop", {{"Idempotency-Key", "k3"}, {"Content-Length", "16385"}})),
       413, "too_large"},
      {http_request("POST", kAttachments, as("desktop", {{"Idempotency-Key", "k3"}}),
                    declaration("a.zip", "application/zip", 1, sha256("a"))),
       415, "unsupported"},
      {http_request("POST", kAttachments, as("desktop", {{"Idempotency-Key", "k1"}}),
                    declaration("notes.txt", "text/plain", 13, sha256(content))),
       422, "invalid_attachment"},
      // Content.
      {http_request("PUT", item + "/content", as("laptop"), content), 409, "conflict"},
      {http_request("PUT", item + "/content", as("desktop"), "twelve bytez"), 409, "conflict"},
      {http_request("PUT", item + "/content", as("desktop"), "eleven byte"), 400,
       "invalid_request"},
      {http_request("PUT", item + "/content", as("desktop", {{"Content-Length", "12a"}})), 400,
       "invalid_request"},
      {http_request("PUT", item + "/content", as("desktop", {{"Content-Length", "20971521"}})), 413,
       "too_large"},
      // Downloads and unknown routes.
      {http_request("GET", std::string(kAttachments) + "/" + pending + "/content", as("desktop")),
       404, "not_found"},
      {http_request("GET", item + "/content/x", as("desktop")), 404, "not_found"},
      {http_request("POST", item, as("desktop")), 404, "not_found"},
      {http_request("GET", std::string(kAttachments) + "/att_missing", as("desktop")), 404,
       "not_found"},
      {http_request("GET", "/v1/sessions/s1/other/x", as("desktop")), 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_EQ(answer.status, c.status) << c.request.substr(0, 200) << "\n" << answer.raw;
    EXPECT_EQ(error_of(answer), c.error) << c.request.substr(0, 200);
  }
  // "+12" is read as 12; the upload still works after the failures above.
  auto sent = exchange(
      http_request("PUT", item + "/content", as("desktop", {{"Content-Length", "+12"}}), content));
  EXPECT_EQ(sent.status, 200) << sent.raw;
  // The upload is complete by now, so this 404 comes from its type: plain text has no preview.
  auto preview = exchange(http_request("GET", item + "/preview", as("desktop")));
  EXPECT_EQ(preview.status, 404);
  EXPECT_EQ(error_of(preview), "not_found");
}

}  // namespace
}  // namespace orbivel_agent::lan
