// The handler on its own: checks in their order, resources, bounds and HEAD.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/testing/held_state.hpp"
#include "orbivel_diagnostics_http/api.hpp"
#include "orbivel_diagnostics_http/query.hpp"
#include "support/json/parse.hpp"

namespace orbivel_diagnostics_http {
namespace {

using diagnostics::Component;
namespace json = support::json;

constexpr const char* kAuthority = "127.0.0.1:43210";

// Calls dispatch directly with a prepared state, so no socket, thread or HTTP parser takes part.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    state_.version = "0.1.15";
    state_.process_instance = "4242-1797232376123456789";
    state_.started_at = "2026-12-14T07:12:56.123Z";
    state_.authority = kAuthority;
    // Tests record through recorder_ after this assignment and read the events back through
    // state_, so they rely on both handles reaching the same recorder.
    state_.recorder = recorder_;
    state_.component = Component::Agent;
  }

  // The default host equals the authority in state_, so a test that is not about Host passes that
  // check without naming it.
  Response call(std::string target, std::string method = "GET",
                std::optional<std::string> host = std::string(kAuthority)) {
    return dispatch(state_, Request{std::move(method), std::move(target), std::move(host)});
  }

  // The `data` member of a success, or the `error` member of a refusal.
  static json::Value member(const Response& response, std::string_view name) {
    auto parsed = json::parse(response.body);
    EXPECT_TRUE(parsed.has_value()) << response.body;
    if (!parsed) return {};
    const json::Value* value = parsed->find(name);
    EXPECT_NE(value, nullptr) << response.body;
    return value ? *value : json::Value{};
  }

  // Compares the whole body as text, so member order, spacing and additional members count too,
  // not only the code and message.
  static void expect_error(const Response& response, unsigned status, std::string_view code,
                           std::string_view message, bool retryable = false) {
    EXPECT_EQ(response.status, status) << response.body;
    EXPECT_EQ(response.body, R"({"error":{"code":")" + std::string(code) + R"(","message":")" +
                                 std::string(message) + R"(","retryable":)" +
                                 (retryable ? "true" : "false") + "}}");
  }

  diagnostics::Recorder recorder_;
  ApiState state_;
};

TEST_F(ApiTest, InfoDescribesTheEndpointInTheEnvelope) {
  const Response response = call("/debug/v1/info");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(*response.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(*response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(*response.header("content-length"), std::to_string(response.body.size()));
  // The prefix stops just before the generated_at value, which changes from call to call; the
  // fixed limits at the end are compared separately below.
  EXPECT_TRUE(response.body.starts_with(
      R"({"api_version":1,"process_instance":"4242-1797232376123456789","generated_at":")"))
      << response.body;
  const json::Value data = member(response, "data");
  EXPECT_EQ(*data.find("component")->if_string(), "agent");
  EXPECT_EQ(*data.find("version")->if_string(), "0.1.15");
  EXPECT_EQ(*data.find("started_at")->if_string(), "2026-12-14T07:12:56.123Z");
  // Only the presence and type of the uptime are checked, since its value depends on the clock.
  EXPECT_NE(data.find("uptime_ms")->if_u64(), nullptr);
  EXPECT_EQ(data.find("capabilities")->if_array()->size(), 4u);
  const auto pos = response.body.find(R"("limits":)");
  EXPECT_EQ(response.body.substr(pos),
            R"("limits":{"max_events":500,"event_ring_capacity":10000,)"
            R"("max_response_bytes":1048576,"max_records_per_collection":500,)"
            R"("max_safe_string_bytes":256}}})");
}

// Each request here has a wrong or missing Host, and some have a second fault that would otherwise
// give another answer. POST still gets 400 rather than 405, and the unknown path with a bad
// session gets invalid_host rather than invalid_query or 404.
TEST_F(ApiTest, HostIsCheckedBeforeEverythingElse) {
  const char* kMessage = "Host must match the bound loopback address";
  expect_error(call("/debug/v1/info", "GET", "localhost:43210"), 400, "invalid_host", kMessage);
  expect_error(call("/debug/v1/info", "GET", "127.0.0.1"), 400, "invalid_host", kMessage);
  expect_error(call("/debug/v1/info", "GET", std::nullopt), 400, "invalid_host", kMessage);
  expect_error(call("/debug/v1/info", "POST", "evil.example"), 400, "invalid_host", kMessage);
  expect_error(call("/nowhere?session=a/b", "GET", "127.0.0.1:1"), 400, "invalid_host", kMessage);
}

TEST_F(ApiTest, OnlyGetAndHeadAreServed) {
  // The unknown path shows that the method is checked before the path: it gives 405, not 404.
  // Lower-case get is refused because method names are case-sensitive.
  for (const char* target : {"/debug/v1/info", "/unknown"}) {
    for (const char* method : {"POST", "DELETE", "OPTIONS", "get"}) {
      const Response response = call(target, method);
      expect_error(response, 405, "method_not_allowed", "only GET and HEAD are supported");
      ASSERT_NE(response.header("allow"), nullptr);
      EXPECT_EQ(*response.header("allow"), "GET, HEAD");
    }
  }
}

TEST_F(ApiTest, HeadKeepsStatusAndLengthWithoutBody) {
  for (const char* target : {"/debug/v1/info", "/debug/v1/missing"}) {
    // The info body carries the uptime, whose digits only grow: a HEAD between two GETs of the
    // same length has that length too.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 10) << "the body length kept changing";
      const Response before = call(target);
      const Response head = call(target, "HEAD");
      const Response after = call(target);
      // Equal lengths before and after mean the length was constant in between, as it never
      // shrinks. Otherwise an uptime passing from 9 to 10 between calls would fail the test by
      // chance.
      if (before.body.size() != after.body.size()) continue;
      EXPECT_EQ(head.status, before.status);
      EXPECT_TRUE(head.body.empty());
      EXPECT_EQ(*head.header("content-length"), std::to_string(before.body.size()));
      break;
    }
  }
}

TEST_F(ApiTest, QueryAndSessionChecksApplyToEveryPath) {
  expect_error(call("/debug/v1/info?session=s1&session=s2"), 400, "invalid_query",
               "query parameters are invalid");
  // The escape %69 is the letter i, so the second key decodes to limit and counts as a repeat.
  expect_error(call("/debug/v1/events?limit=1&lim%69t=2"), 400, "invalid_query",
               "query parameters are invalid");
  // The first two targets both decode to an empty session, which is refused rather than taken as
  // no filter. The last one gives 400 instead of 404, so the query is checked before the path.
  for (const char* target : {"/debug/v1/info?session=", "/debug/v1/info?session",
                             "/debug/v1/pending?session=a%2Fb", "/nowhere?session=my_token"}) {
    expect_error(call(target), 400, "invalid_query", "session must be a safe identifier");
  }
  // Unknown keys may repeat, and the empty pair between the two ampersands is skipped.
  EXPECT_EQ(call("/debug/v1/info?other=1&other=2&&session=s1").status, 200u);
  EXPECT_EQ(call("/debug/v1/pending?after=abc").status, 200u) << "after is only for events";
}

TEST_F(ApiTest, EventsParametersAndBounds) {
  recorder_.event(diagnostics::EventKind::TurnStarted, {.session_id = "s 1"});
  recorder_.event(diagnostics::EventKind::TurnStarted, {.session_id = "s1"});

  const json::Value all = member(call("/debug/v1/events"), "data");
  EXPECT_EQ(all.find("events")->if_array()->size(), 2u);
  // %2B decodes to a plus sign, which parse_unsigned accepts once in front, so after is 0. A bare
  // + would decode to a space and be refused.
  const json::Value filtered = member(call("/debug/v1/events?session=s1&after=%2B0"), "data");
  ASSERT_EQ(filtered.find("events")->if_array()->size(), 1u);
  // The matching event was recorded second and reports position 2, so filtering does not renumber
  // events.
  EXPECT_EQ(*filtered.find("next_after")->if_u64(), 2u);
  EXPECT_EQ(call("/debug/v1/events?limit=500").status, 200u);

  // A limit above the maximum gives 413 and a limit of 0 gives 400, although both carry the same
  // message.
  expect_error(call("/debug/v1/events?limit=501"), 413, "limit_too_large",
               "limit must be between 1 and 500");
  expect_error(call("/debug/v1/events?limit=0"), 400, "invalid_query",
               "limit must be between 1 and 500");
  // The empty value counts as given and is refused, not replaced by the default. 1%20 decodes to a
  // digit and a trailing space, and 18446744073709551616 is one more than 64 bits can hold.
  for (const char* after : {"-1", "", "1%20", "18446744073709551616", "x"}) {
    expect_error(call(std::string("/debug/v1/events?after=") + after), 400, "invalid_query",
                 "after must be an unsigned integer");
  }
  expect_error(call("/debug/v1/events?limit=ten"), 400, "invalid_query",
               "limit must be an unsigned integer");
  // The largest 64-bit value is still a valid position, even though no event lies beyond it.
  EXPECT_EQ(call("/debug/v1/events?after=18446744073709551615").status, 200u);

  // Without parameters: after 0, limit 100.
  for (int i = 0; i < 150; ++i) recorder_.event(diagnostics::EventKind::TurnCompleted);
  const json::Value first_page = member(call("/debug/v1/events"), "data");
  EXPECT_EQ(first_page.find("events")->if_array()->size(), 100u);
  EXPECT_EQ(*first_page.find("next_after")->if_u64(), 100u);
  EXPECT_EQ(*first_page.find("truncated")->if_bool(), true);
}

TEST_F(ApiTest, ResourcesAreMatchedByExactPath) {
  // Paths are compared as sent: a trailing slash, other letter case or an escaped letter does not
  // match. This differs from query keys, which are decoded first.
  for (const char* target : {"/debug/v1", "/debug/v1/", "/debug/v1/info/", "/DEBUG/v1/info",
                             "/debug/v1/%69nfo", "/", "", "/other"}) {
    expect_error(call(target), 404, "not_found", "unknown diagnostics path");
  }
  for (const char* target : {"/debug/v1/pending", "/debug/v1/targets", "/debug/v1/snapshot",
                             "/debug/v1/snapshot?session=s1"}) {
    EXPECT_EQ(call(target).status, 200u) << target;
  }
  // The absolute form of a request target, with scheme and authority, reaches the same resource as
  // the plain path.
  EXPECT_EQ(call(std::string("http://") + kAuthority + "/debug/v1/info?session=s1").status, 200u);
  const json::Value snapshot = member(call("/debug/v1/snapshot"), "data");
  EXPECT_EQ(*snapshot.find("recorder")->find("event_capacity")->if_u64(), 10000u);
}

// The same path that answers 200 for the agent gives 404 here, and the capability list has three
// entries instead of four.
TEST_F(ApiTest, AdapterEndpointHasNoTargets) {
  state_.component = Component::AdapterCodex;
  expect_error(call("/debug/v1/targets"), 404, "not_found", "unknown diagnostics path");
  const json::Value data = member(call("/debug/v1/info"), "data");
  EXPECT_EQ(*data.find("component")->if_string(), "adapter-codex");
  EXPECT_EQ(data.find("capabilities")->if_array()->size(), 3u);
}

TEST_F(ApiTest, BusyRecorderIsRetryableAndInfoStillAnswers) {
  // Holds the recorder's state until the end of the test, so each request below meets a busy
  // recorder.
  diagnostics::test_support::HeldState held(recorder_);
  for (const char* target :
       {"/debug/v1/snapshot", "/debug/v1/pending", "/debug/v1/targets", "/debug/v1/events"}) {
    expect_error(call(target), 503, "recorder_unavailable", "diagnostic recorder is busy", true);
  }
  // The bad limit is reported even while the recorder is held, so parameters are checked before
  // the recorder is asked. Otherwise a client would be told to retry a request that can never
  // succeed.
  expect_error(call("/debug/v1/events?limit=0"), 400, "invalid_query",
               "limit must be between 1 and 500");
  EXPECT_EQ(call("/debug/v1/info").status, 200u);
}

TEST(ResponseBound, BodiesAboveOneMebibyteBecomeTheFixedError) {
  // A body of exactly the maximum size passes unchanged; the limit is inclusive, and one byte more
  // replaces the whole body.
  const Response at_bound = bounded_json_response(200, false, std::string(kMaxResponseBytes, ' '));
  EXPECT_EQ(at_bound.status, 200u);
  EXPECT_EQ(at_bound.body.size(), kMaxResponseBytes);

  const Response over = bounded_json_response(200, false, std::string(kMaxResponseBytes + 1, ' '));
  EXPECT_EQ(over.status, 500u);
  EXPECT_EQ(over.body.size(), 108u);
  EXPECT_EQ(over.body, R"({"error":{"code":"response_too_large","message":)"
                       R"("diagnostic response exceeded its bound","retryable":false}})");
  // HEAD reports the length of the replacement error, 108, not that of the oversized body it
  // stands for.
  const Response head = bounded_json_response(200, true, std::string(kMaxResponseBytes + 1, ' '));
  EXPECT_EQ(head.status, 500u);
  EXPECT_EQ(*head.header("content-length"), "108");
  EXPECT_TRUE(head.body.empty());
}

TEST(BoundedVersion, KeepsAtMost64BytesOfVersionCharacters) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // Characters outside the permitted set are dropped, and an empty result becomes unknown. The
  // last two cases fix how the limit counts: the two-byte é takes one of the 64 places although it
  // is then dropped. After 63 letters it fills place 64 and b is cut off; after 62 it fills place
  // 63 and b still fits.
  const Case cases[] = {
      {"0.1.15", "0.1.15"},
      {"1.2.3 (build 7)", "1.2.3build7"},
      {"1.0.0-rc.1+sha.5114f85", "1.0.0-rc.1+sha.5114f85"},
      {"", "unknown"},
      {"\xc3\xa9\xc3\xa8", "unknown"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "\xc3\xa9" + "b", std::string(63, 'a')},
      {std::string(62, 'a') + "\xc3\xa9" + "b", std::string(62, 'a') + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_version(c.given), c.expected) << c.given;
}

TEST(Query, DecodesFormEncodingAndRefusesRepeatedKnownKeys) {
  // Covers the decoding rules together: + gives a space, %2d a hyphen with a lower-case hex digit,
  // and %31 the digit 1. The malformed %zz belongs to an unknown key and does not fail the query.
  const auto query = decode_query("session=a+b%2dc&after&x=%zz&limit=%31");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->session, "a b-c");
  // A key without = is present with an empty value, which is not the same as an absent key.
  EXPECT_EQ(query->after, "");
  EXPECT_EQ(query->limit, "1");
  EXPECT_FALSE(decode_query("after=1&after=1"));
  EXPECT_EQ(parse_unsigned("+7"), 7u);
  EXPECT_FALSE(parse_unsigned("+"));
  // Only one leading plus is removed; the second one is then refused as a non-digit.
  EXPECT_FALSE(parse_unsigned("++7"));
}

TEST(SystemTimeNanos, WritesTheFullCountInDecimal) {
  EXPECT_EQ(SystemTimeNanos{0}.to_string(), "0");
  // Two to the power 64 no longer fits in 64 bits, so a conversion that narrowed the count would
  // print 0 here.
  EXPECT_EQ(SystemTimeNanos{static_cast<unsigned __int128>(1) << 64}.to_string(),
            "18446744073709551616");
  // A lower bound in nanoseconds, 1700000000 seconds times 1000000000; a count in microseconds or
  // milliseconds would fall far below it.
  EXPECT_GT(SystemTimeNanos::now().value, static_cast<unsigned __int128>(1700000000) * 1000000000);
}

}  // namespace
}  // namespace orbivel_diagnostics_http
