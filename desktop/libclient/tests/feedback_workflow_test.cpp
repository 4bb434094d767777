#include "libclient/feedback_workflow.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace feedback_workflow_test {

using support::json::Array;
using support::json::Object;

constexpr std::string_view kSubmission = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";
constexpr std::string_view kOther = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(FeedbackRedaction, EveryPatternBecomesRedacted) {
  const std::string owner(64, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"auth failed: Bearer abc.def-123, retry", "auth failed: [redacted], retry"},
      {"key sk-ant-api03_XYZ-9 and sess-Q1w2 used", "key [redacted] and [redacted] used"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [redacted] end"},
      {"password = 'hunter2' API_KEY:abc", "[redacted]' [redacted]"},
      {"GET https://example.com/a?b=c failed", "GET [redacted] failed"},
      {"read /home/ana/project/x.txt", "read [redacted]"},
      {"C:\\Users\\Ana\\file", "[redacted]"},
      {"mail Ana.B+x@example.co.uk now", "mail [redacted] now"},
      {"grant qzg1.abc.def and qzg2.Zm9v.YmFy;", "grant [redacted] and [redacted];"},
      {"qzl1.x qzr1.y.z qzw1.w qze1.e QZG1.UP",
       "[redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"owner " + owner + " end", "owner [redacted] end"},
      {"nothing secret here: 42 items", "nothing secret here: 42 items"},
      {"qzg3.not-ours and " + std::string(63, 'a'), "qzg3.not-ours and " + std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

// The matchers against the same patterns as regular expressions, over texts built from the
// pieces where they could disagree.
TEST(FeedbackRedaction, MatchersAgreeWithTheRegularExpressions) {
  const auto flags = std::regex::ECMAScript | std::regex::icase;
  const std::regex expressions[] = {
      std::regex(R"(\bqz(?:l1|g1|g2|r1|w1|e1)\.[^\s,;"']+)", flags),
      std::regex(R"(\b[0-9a-f]{64}\b)", flags),
      std::regex(R"(bearer\s+[^\s,;]+)", flags),
      std::regex(R"(\b(?:sk|sess)-[A-Za-z0-9_-]+)", flags),
      std::regex(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", flags),
      std::regex(
          R"(\b(?:token|api[_-]?key|password|secret|authorization|access[_-]?token|refresh[_-]?token)["']?\s*[=:]\s*["']?[^\s,;"']+)",
          flags),
      std::regex(R"(https?://[^\s]*)", flags),
      std::regex(R"((?:/Users/|/home/|[A-Za-z]:\\Users\\)[^\s]+)", flags),
      std::regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", flags),
  };
  const std::string pieces[] = {"qzg1.",
                                "QZR1.",
                                "qzx1.",
                                std::string(64, 'f'),
                                std::string(63, 'A'),
                                "Bearer",
                                "bearer ",
                                "sk-",
                                "sess-",
                                "xsk-",
                                "eyJ",
                                ".",
                                "-",
                                "_",
                                "token",
                                "api_key",
                                "apikey",
                                "Api-Key",
                                "access-token",
                                "refresh_token",
                                "password",
                                "SECRET",
                                "authorization",
                                "=",
                                ":",
                                "\"",
                                "'",
                                " ",
                                "\t",
                                ",",
                                ";",
                                "http://",
                                "HTTPS://",
                                "/home/",
                                "/Users/",
                                "c:\\users\\",
                                "a",
                                "Z9",
                                "@",
                                "ex.co",
                                "b.c.de",
                                "é",
                                "x"};
  std::mt19937 random(71);
  for (int round = 0; round < 3'000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    std::string expected = text;
    for (const std::regex& e : expressions)
      expected = std::regex_replace(expected, e, "[redacted]");
    ASSERT_EQ(redact_text(text), expected) << text;
  }
}

TEST(FeedbackRedaction, DiagnosticsKeepOnlyKnownMembersRedactedAndCut) {
  const std::string long_text(300, 'x');
  Array errors;
  for (int i = 0; i < 25; ++i) errors.push_back(Json("error " + std::to_string(i)));
  errors[0] = Json("mail ana@example.com at https://x.test/p with Bearer tok");
  const Json given(Object{
      {"client",
       Json(Object{
           {"platform", Json("desktop")}, {"os", Json(long_text)}, {"cookie", Json("session=1")}})},
      {"agent", Json(Object{{"version", Json("1.2.3")}, {"token", Json("qzg1.abc")}})},
      {"errors", Json(std::move(errors))},
      {"extra", Json(true)}});
  auto rebuilt = rebuild_diagnostics(support::json::to_text(given));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->find("client")->if_object()->size(), 2u);
  EXPECT_EQ(rebuilt->find("client")->find("os")->if_string()->size(), 256u);
  EXPECT_EQ(rebuilt->find("agent")->if_object()->size(), 1u);
  EXPECT_FALSE(rebuilt->find("extra"));
  const auto& list = *rebuilt->find("errors")->if_array();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(*list[0].if_string(), "mail [redacted] at [redacted] with [redacted]");

  EXPECT_FALSE(rebuild_diagnostics("[]"));
  EXPECT_FALSE(rebuild_diagnostics(R"({"errors":[1]})"));
  EXPECT_FALSE(rebuild_diagnostics(std::string(kFeedbackDiagnosticsLimit + 1, ' ')));
  EXPECT_EQ(indented_json(*support::json::parse(R"({"a":{"b":["c"]},"d":[]})")),
            "{\n  \"a\": {\n    \"b\": [\n      \"c\"\n    ]\n  },\n  \"d\": []\n}");
}

// The workflow with its effects, driven as the controller would.
class Form {
 public:
  Json last_effects;

  Json send_event(const Json& event) {
    auto out = workflow.dispatch(event);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (!out) return Json();
    last_effects = *out->find("effects");
    return last_effects;
  }
  Json send(std::string_view text) { return send_event(*support::json::parse(text)); }
  Json snap() const { return workflow.snapshot(); }
  std::string text(std::string_view key) const {
    const Json s = snap();
    const Json* v = s.find(key);
    return v && v->if_string() ? *v->if_string() : std::string();
  }
  bool flag(std::string_view key) const { return *snap().find(key)->if_bool(); }
  std::uint64_t revision() const { return *snap().find("revision")->if_u64(); }
  const Json* effect(std::string_view type) const {
    for (const Json& e : *last_effects.if_array()) {
      if (*e.find("type")->if_string() == type) return &e;
    }
    return nullptr;
  }
  std::uint64_t token_of(std::string_view type) const {
    const Json* e = effect(type);
    if (type == "submit") return *e->find("request")->find("token")->if_u64();
    return *e->find("token")->if_u64();
  }

  // Opened, diagnostics collected, summary and description given.
  void ready(std::string_view diagnostics = R"({"client":{"platform":"desktop"}})") {
    send(R"({"type":"open","configured":true})");
    const std::uint64_t token = token_of("collect");
    std::string quoted;
    support::json::write_string(diagnostics, quoted);
    send(R"({"type":"collected","token":)" + std::to_string(token) + R"(,"diagnostics":)" + quoted +
         "}");
    send(R"({"type":"edit","field":"summary","value":" Crash "})");
    send(R"({"type":"edit","field":"description","value":"It broke."})");
  }
  Json submit(std::string_view id = kSubmission) {
    return send(R"({"type":"send","revision":)" + std::to_string(revision()) +
                R"(,"submission_id":")" + std::string(id) + R"("})");
  }
  void reply(std::uint64_t status, std::string_view body) {
    std::string quoted;
    support::json::write_string(body, quoted);
    send(R"({"type":"reply","token":)" + std::to_string(token_of("submit")) + R"(,"status":)" +
         std::to_string(status) + R"(,"json":)" + quoted + "}");
  }

  FeedbackWorkflow workflow;
};

TEST(FeedbackWorkflow, ReportMembersComeInOrderWithRedactedDiagnostics) {
  Form form;
  form.ready(R"({"errors":["failed for ana@example.com with qzg1.secret"]})");
  form.send(R"({"type":"edit","field":"email","value":" me@example.org "})");
  EXPECT_TRUE(form.flag("can_send"));
  form.submit();
  const Json* submit = form.effect("submit");
  ASSERT_TRUE(submit);
  EXPECT_EQ(*submit->find("request")->find("report_json")->if_string(),
            R"({"description":"It broke.","diagnostics":{"agent":{},"client":{},"errors":)"
            R"(["failed for [redacted] with [redacted]"]},"email":"me@example.org",)"
            R"("kind":"bug_report","submission_id":")" +
                std::string(kSubmission) + R"(","summary":"Crash"})");
  EXPECT_EQ(*form.effect("schedule")->find("delay_ms")->if_u64(), 65'000u);
  EXPECT_EQ(form.text("send_label"), "Sending…");
  EXPECT_TRUE(form.workflow.is_effect_current(*submit));
}

TEST(FeedbackWorkflow, NoDiagnosticsWithoutConsentOrForAFeatureRequest) {
  for (std::string_view change : {R"({"type":"consent","field":"diagnostics","enabled":false})",
                                  R"({"type":"edit","field":"kind","value":"feature_request"})"}) {
    Form form;
    form.ready();
    form.send(change);
    form.submit();
    const std::string report =
        *form.effect("submit")->find("request")->find("report_json")->if_string();
    EXPECT_EQ(report.find("diagnostics"), std::string::npos) << change;
  }
}

TEST(FeedbackWorkflow, RepliesDecideReceiptRetryOrFinal) {
  struct Case {
    std::uint64_t status;
    std::string body;
    std::string error;
    bool final;
  };
  const Case cases[] = {
      {200, R"({"report_id":"r-1"})", "", false},
      {200, R"({"report_id":7})",
       "Your report wasn’t confirmed. Check your connection and retry the same report.", false},
      {200, R"({"report_id":"r-1","pad":")" + std::string(1'000, 'p') + R"("})",
       "Your report wasn’t confirmed. Check your connection and retry the same report.", false},
      {0, "", "Your report wasn’t confirmed. Check your connection and retry the same report.",
       false},
      {302, "", "Your report wasn’t confirmed. Check your connection and retry the same report.",
       false},
      {429, "", "Too many reports. Wait a moment, then retry this report.", false},
      {409, "",
       "This report conflicts with a previous submission. Close this form to start a new report.",
       true},
      {400, "", "The service couldn’t accept this report. Close this form to revise it.", true},
      {413, "", "The service couldn’t accept this report. Close this form to revise it.", true},
  };
  for (const Case& c : cases) {
    Form form;
    form.ready();
    form.submit();
    const std::string first =
        *form.effect("submit")->find("request")->find("report_json")->if_string();
    form.reply(c.status, c.body);
    EXPECT_EQ(form.text("error"), c.error) << c.status;
    if (c.error.empty()) {
      EXPECT_EQ(form.text("receipt"), "r-1");
      continue;
    }
    EXPECT_EQ(form.flag("can_send"), !c.final) << c.status;
    EXPECT_TRUE(form.flag("locked"));
    if (c.final) continue;
    // Edits are refused while the submission is prepared; the retry sends the same text.
    form.send(R"({"type":"edit","field":"summary","value":"Changed"})");
    EXPECT_EQ(form.text("summary"), " Crash ");
    EXPECT_EQ(form.text("send_label"), "Retry report");
    form.submit(kOther);
    EXPECT_EQ(*form.effect("submit")->find("request")->find("report_json")->if_string(), first);
  }
}

TEST(FeedbackWorkflow, TimeoutsAndLateEvents) {
  Form form;
  form.ready();
  form.submit();
  const std::uint64_t token = form.token_of("submit");
  form.send(R"({"type":"timer","token":)" + std::to_string(token) + R"(,"kind":"send"})");
  EXPECT_EQ(form.text("error"), "Your report wasn’t confirmed. Retry sends the same report.");
  // The late reply of the timed-out send changes nothing.
  const std::uint64_t revision = form.revision();
  form.send(R"({"type":"reply","token":)" + std::to_string(token) +
            R"(,"status":200,"json":"{\"report_id\":\"late\"}"})");
  EXPECT_EQ(form.text("receipt"), "");
  EXPECT_EQ(form.revision(), revision);
  // A stale revision does not send.
  EXPECT_TRUE(form.send(R"({"type":"send","revision":0,"submission_id":")" +
                        std::string(kSubmission) + R"("})")
                  .if_array()
                  ->empty());
}

TEST(FeedbackWorkflow, FileLimitsCountTheConversation) {
  Form form;
  form.send(R"({"type":"open","configured":true})");
  const std::uint64_t collect = form.token_of("collect");
  form.send(
      R"({"type":"collected","token":)" + std::to_string(collect) +
      R"(,"conversation":{"id":"c","name":"conversation.txt","mime":"text/plain","bytes":10}})");
  form.send(R"({"type":"consent","field":"conversation","enabled":true})");
  EXPECT_TRUE(form.flag("include_conversation"));
  form.send(R"({"type":"attach","revision":)" + std::to_string(form.revision()) + "}");
  EXPECT_EQ(*form.effect("pick")->find("max_files")->if_u64(), 4u);
  EXPECT_EQ(*form.effect("pick")->find("max_total_bytes")->if_u64(), kFeedbackMaxTotalBytes - 10);
  const std::uint64_t pick = form.token_of("pick");
  std::string files;
  for (int i = 0; i < 4; ++i) {
    files += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) +
             R"(","name":"a","mime":"text/plain","bytes":1})";
  }
  form.send(R"({"type":"picked","token":)" + std::to_string(pick) + R"(,"files":[)" + files + "]}");
  EXPECT_EQ(form.snap().find("files")->if_array()->size(), 4u);
  EXPECT_FALSE(form.flag("can_attach"));
  // Without the conversation one more fits; with a fifth file it no longer can be included.
  form.send(R"({"type":"consent","field":"conversation","enabled":false})");
  EXPECT_TRUE(form.flag("can_attach"));
  form.send(R"({"type":"attach","revision":)" + std::to_string(form.revision()) + "}");
  const std::uint64_t second = form.token_of("pick");
  form.send(
      R"({"type":"picked","token":)" + std::to_string(second) +
      R"(,"files":[{"id":"g","name":"b","mime":"x","bytes":1},{"id":"h","name":"b","mime":"x","bytes":1}]})");
  EXPECT_EQ(form.text("error"),
            "Attach up to 5 files, 10 MiB each and 25 MiB total, including conversation history.");
  ASSERT_TRUE(form.effect("discard"));
  EXPECT_EQ(form.effect("discard")->find("ids")->if_array()->size(), 2u);
  // Closing discards every stored file, the conversation included.
  form.send(R"({"type":"close"})");
  EXPECT_EQ(form.effect("discard")->find("ids")->if_array()->size(), 5u);
  EXPECT_FALSE(form.flag("open"));
}

TEST(FeedbackWorkflow, EditsKeepTheirLimits) {
  Form form;
  form.send(R"({"type":"open","configured":false})");
  EXPECT_EQ(form.text("error"), "Feedback is unavailable in this build.");
  EXPECT_TRUE(form.last_effects.if_array()->empty());
  std::string emoji;
  for (int i = 0; i < 120; ++i) emoji += "😀";
  form.send(R"({"type":"edit","field":"summary","value":")" + emoji + R"("})");
  EXPECT_EQ(form.text("summary"), emoji);
  form.send(R"({"type":"edit","field":"summary","value":")" + emoji + R"(x"})");
  EXPECT_EQ(form.text("summary"), emoji);
  form.send(R"({"type":"edit","field":"email","value":"no at sign"})");
  EXPECT_EQ(form.text("email_error"), "Enter a valid email address, or leave it empty.");
  form.send(R"({"type":"edit","field":"kind","value":"complaint"})");
  EXPECT_EQ(form.text("kind"), "bug_report");
  EXPECT_FALSE(form.flag("can_send"));
}

}  // namespace feedback_workflow_test
}  // namespace libclient
