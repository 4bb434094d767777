/*
 * Pins the JSON form of the sign-in records: methods, status, flow updates and the responses a
 * user gives. Inputs are read into a record and written back as one string, which is compared in
 * full when accepted and only by its "error" prefix when refused. Updates are built by splicing
 * fragments into a fixed valid message, so a refusal can be put down to the fragment. The final
 * test separates two output paths: the one that is sent carries the response value, and the one
 * meant for display masks it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "adapter_protocol/auth.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using testing::from_text;
using testing::from_value_as_text;
namespace json = support::json;

struct Case {
  const char* input;
  const char* expected;  // nullptr: refused, whatever the message
};

// With a start position of 0, rfind can match only at the beginning, so it serves as a prefix
// test. The message itself is left free, but the input is printed when a refusal was expected and
// did not happen.
void check(const char* input, const char* expected, const std::string& got) {
  if (expected) {
    EXPECT_EQ(got, expected) << input;
  } else {
    EXPECT_EQ(got.rfind("error ", 0), 0u) << input << " gave " << got;
  }
}

TEST(AuthRecords, MethodsAndStatus) {
  // The policy is required, and null does not stand in for it. A scheme may be a string or an
  // object with one null member, and both are written back as the plain string; its case matters.
  const Case methods[] = {
      {R"({"methods":[]})", nullptr},
      {R"({"methods":[],"credentialChangePolicy":null})", nullptr},
      {R"({"methods":[],"credentialChangePolicy":"require_no_sessions"})",
       R"(ok {"methods":[],"credentialChangePolicy":"require_no_sessions"})"},
      {R"({"methods":[{"id":"k","label":"Key","scheme":"OAUTH"}],"credentialChangePolicy":"require_no_sessions"})",
       nullptr},
      {R"({"methods":[{"id":"k","label":"Key","scheme":{"oauth":null},"extra":1}],"credentialChangePolicy":"require_no_sessions"})",
       R"(ok {"methods":[{"id":"k","label":"Key","scheme":"oauth"}],"credentialChangePolicy":"require_no_sessions"})"},
  };
  for (const Case& c : methods)
    check(c.input, c.expected, from_value_as_text<AuthMethodsResult>(c.input));

  // A null methodId equals an absent one, but null is no value for ready. In array form the
  // optional last element may be left off.
  const Case statuses[] = {
      {R"({"state":"signed_out","ready":false,"methodId":null})",
       R"(ok {"state":"signed_out","ready":false})"},
      {R"({"state":"authenticated","ready":true,"methodId":"k"})",
       R"(ok {"state":"authenticated","ready":true,"methodId":"k"})"},
      {R"({"state":"authenticated","ready":null})", nullptr},
      {R"({"state":"Authenticated","ready":true})", nullptr},
      {R"(["expired",false])", R"(ok {"state":"expired","ready":false})"},
  };
  for (const Case& c : statuses)
    check(c.input, c.expected, from_value_as_text<AuthStatus>(c.input));
}

TEST(AuthRecords, Updates) {
  const char* status = R"("status":{"state":"unknown","ready":false})";
  // The fragment lands right after expiresAtMs, so it has to bring its own leading comma; an empty
  // one gives the bare message.
  auto update = [&](const std::string& extra) {
    return R"({"flowId":"f","revision":1,"progress":"waiting",)" + std::string(status) +
           R"(,"expiresAtMs":5)" + extra + "}";
  };
  // Nulls for the three optional fields must leave no trace, so the expected text holds the
  // required fields alone.
  const std::string required = R"(ok {"flowId":"f","revision":1,"progress":"waiting",)" +
                               std::string(status) + R"(,"expiresAtMs":5})";
  EXPECT_EQ(from_value_as_text<AuthUpdate>(
                update(R"(,"interaction":null,"interactionId":null,"error":null)")),
            required);
  // kind may stand after the fields that depend on it. Writing puts it first again and drops the
  // unknown key.
  EXPECT_EQ(
      from_value_as_text<AuthUpdate>(update(
          R"(,"interaction":{"url":"https://x","kind":"browser","callback":true,"extra":1},"error":"busy")")),
      R"(ok {"flowId":"f","revision":1,"progress":"waiting",)" + std::string(status) +
          R"(,"expiresAtMs":5,"interaction":{"kind":"browser","url":"https://x","callback":true},"error":"busy"})");
  EXPECT_EQ(
      from_value_as_text<AuthUpdate>(update(
          R"(,"interactionId":"i","interaction":{"kind":"device_code","code":"AB-CD","url":"u"})")),
      R"(ok {"flowId":"f","revision":1,"progress":"waiting",)" + std::string(status) +
          R"(,"expiresAtMs":5,"interactionId":"i","interaction":{"kind":"device_code","url":"u","code":"AB-CD"}})");
  // In array form the first element is the kind and the rest are that kind's fields in order.
  EXPECT_EQ(from_value_as_text<AuthUpdate>(update(R"(,"interaction":["secret_input","API key"])")),
            R"(ok {"flowId":"f","revision":1,"progress":"waiting",)" + std::string(status) +
                R"(,"expiresAtMs":5,"interaction":{"kind":"secret_input","label":"API key"}})");

  // In turn: an unknown kind, a missing field, a field of the wrong type, no kind at all, a bare
  // string where an object is needed, and an error code in the wrong case.
  for (const char* refused : {
           R"(,"interaction":{"kind":"qr","url":"u"})",
           R"(,"interaction":{"kind":"browser","url":"u"})",
           R"(,"interaction":{"kind":"browser","url":"u","callback":"yes"})",
           R"(,"interaction":{"url":"u","callback":true})",
           R"(,"interaction":"browser")",
           R"(,"error":"Busy")",
       }) {
    check(refused, nullptr, from_value_as_text<AuthUpdate>(update(refused)));
  }

  // The text stops right after the revision key, so a raw token can be appended, including ones
  // that a C++ integer could not hold.
  const std::string head = R"({"flowId":"f","progress":"waiting",)" + std::string(status) +
                           R"(,"expiresAtMs":5,"revision":)";
  // 2^64 - 1 has to survive digit for digit; a detour through a double would round it.
  EXPECT_NE(from_value_as_text<AuthUpdate>(head + "18446744073709551615}")
                .find(R"("revision":18446744073709551615,)"),
            std::string::npos);
  // 1.0 is refused although it is a whole number, because it is written as floating point; the
  // last token is 2^64, one past the range.
  for (const char* revision : {"-1", "1.0", "\"1\"", "18446744073709551616"}) {
    check(revision, nullptr, from_value_as_text<AuthUpdate>(head + revision + "}"));
  }
  check("null", nullptr, from_value_as_text<AuthUpdate>("null"));
}

TEST(AuthRecords, ResponsesAreReadFromTextInEitherOrder) {
  // These are parsed straight from text, so a value that comes before its kind has to be kept
  // until the kind is known. A repeated value is refused, not overwritten.
  const Case cases[] = {
      {R"({"kind":"secret","value":"sk-1"})", R"(ok {"kind":"secret","value":"sk-1"})"},
      {R"({"value":"http://127.0.0.1/cb?code=1","kind":"callback","other":[1]})",
       R"(ok {"kind":"callback","value":"http://127.0.0.1/cb?code=1"})"},
      {R"(["secret","v"])", R"(ok {"kind":"secret","value":"v"})"},
      {R"({"kind":"password","value":"v"})", nullptr},
      {R"({"kind":"secret","value":5})", nullptr},
      {R"({"kind":"secret"})", nullptr},
      {R"({"value":"v"})", nullptr},
      {R"({"kind":"secret","value":"a","value":"b"})", nullptr},
  };
  for (const Case& c : cases) check(c.input, c.expected, from_text<AuthResponse>(c.input));
}

TEST(AuthRecords, RespondParamsAreSentButNeverShown) {
  const AuthRespondParams params{"flow-1", "int-2", {AuthResponse::Kind::secret, "sk-live-123"}};
  // The receiver needs the real value, so masking must not reach this conversion.
  EXPECT_EQ(
      json::to_text(json::to_value(params)),
      R"({"flowId":"flow-1","interactionId":"int-2","response":{"kind":"secret","value":"sk-live-123"}})");

  const std::string shown = params.debug_string();
  EXPECT_EQ(
      shown,
      R"({"flowId":"flow-1","interactionId":"int-2","response":{"kind":"secret","value":"<redacted>"}})");
  // Streaming is a second way into a log besides debug_string, so it is checked for both the
  // parameters and a bare response. Searching for a fragment of the value also catches partial
  // output.
  std::ostringstream streamed;
  streamed << params << ' ' << AuthResponse{AuthResponse::Kind::callback, "http://cb?code=9"};
  EXPECT_EQ(streamed.str().find("sk-live"), std::string::npos);
  EXPECT_EQ(streamed.str().find("code=9"), std::string::npos);
  EXPECT_NE(streamed.str().find(R"({"kind":"callback","value":"<redacted>"})"), std::string::npos);
}

}  // namespace
}  // namespace adapter_protocol::capabilities
