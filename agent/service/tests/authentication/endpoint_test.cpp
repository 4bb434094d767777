// The sign-in endpoint against the fake adapter: discovery, flows, limits and failures.
#include <atomic>

#include "sign_in_fixture.hpp"

namespace orbivel_agent::authentication::testing {
namespace {

using adapter_protocol::capabilities::AuthError;
using adapter_protocol::capabilities::AuthState;

const Owner kOwner{"device-1", 1};
const Owner kSameDeviceOtherConnection{"device-1", 2};

AuthResponse secret(std::string value) {
  return AuthResponse{AuthResponse::Kind::secret, std::move(value)};
}

std::string flow_id_of(const std::shared_ptr<Endpoint>& endpoint) {
  auto snapshot = endpoint->snapshot(kOwner);
  return snapshot.flow ? snapshot.flow->flow_id : std::string();
}

using EndpointTest = SignInTest;

TEST_F(EndpointTest, AnAdapterWithoutSignInGivesAnUnsupportedEndpoint) {
  json::Value script =
      json::Object{{"methods", json::Object{{"initialize", initialize_answer(false)}}}};
  auto endpoint = make(script);
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(endpoint->supported());
  const auto snapshot = endpoint->snapshot(kOwner);
  EXPECT_TRUE(snapshot.methods.empty());
  EXPECT_EQ(snapshot.status.state, AuthState::unknown);
  EXPECT_FALSE(snapshot.busy);
  EXPECT_FALSE(snapshot.credential_change_policy);
  EXPECT_EQ(snapshot.unsupported_reason,
            "This adapter does not provide authentication management.");
  EXPECT_TRUE(run(endpoint->refresh()));
  EXPECT_EQ(requests(), std::vector<std::string>{"initialize"});
  EXPECT_EQ(run(endpoint->start("key", kOwner)).error().message, "adapter authentication is unavailable");
}

TEST_F(EndpointTest, DiscoveryFailuresStopTheAdapter) {
  json::Array too_many;
  for (int i = 0; i < 33; ++i) too_many.push_back(method("m" + std::to_string(i), "label"));
  struct Case {
    std::string name;
    json::Value methods;
    json::Value status;
    std::string error;
  };
  const Case cases[] = {
      {"33 methods", methods_answer(too_many), status("signed_out", false),
       "invalid authentication methods"},
      {"repeated id", methods_answer(json::Array{method("a", "x"), method("a", "y")}),
       status("signed_out", false), "invalid authentication methods"},
      {"empty label", methods_answer(json::Array{method("a", "")}), status("signed_out", false),
       "invalid authentication methods"},
      {"long label", methods_answer(json::Array{method("a", std::string(257, 'l'))}),
       status("signed_out", false), "invalid authentication methods"},
      {"no change policy", answer(json::Object{{"methods", json::Array{}}}),
       status("signed_out", false), "invalid authentication response"},
      {"ready while signed out", methods_answer(json::Array{method("a", "x")}),
       status("signed_out", true), "invalid authentication status"},
  };
  for (const auto& c : cases) {
    json::Object methods{{"initialize", initialize_answer()},
                         {"auth_methods", c.methods},
                         {"auth_status", answer(c.status)}};
    auto b = spawn(json::Object{{"methods", methods}});
    auto endpoint = run(Endpoint::initialize("0123456789abcdef", b, settings));
    ASSERT_FALSE(endpoint) << c.name;
    EXPECT_EQ(endpoint.error().message, c.error) << c.name;
    EXPECT_TRUE(b->client()->is_closed()) << c.name;
  }

  // The limits themselves pass.
  json::Array most;
  for (int i = 0; i < 32; ++i) {
    most.push_back(method(std::string(125, 'i') + std::to_string(100 + i), std::string(256, 'l')));
  }
  json::Object methods{{"initialize", initialize_answer()},
                       {"auth_methods", methods_answer(most)},
                       {"auth_status", answer(status("signed_out", false))}};
  auto endpoint = make(json::Object{{"methods", methods}});
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->snapshot(kOwner).methods.size(), 32u);
}

TEST_F(EndpointTest, AFlowWaitsForItsSecretAndSucceeds) {
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(endpoint->ready());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));

  auto snapshot = endpoint->snapshot(kOwner);
  ASSERT_TRUE(snapshot.flow);
  EXPECT_EQ(snapshot.flow->progress, AuthProgress::waiting);
  EXPECT_EQ(snapshot.flow->interaction_id, "i1");
  EXPECT_EQ(snapshot.flow->flow_id.size(), 37u);
  EXPECT_TRUE(snapshot.flow->flow_id.starts_with("auth-"));
  EXPECT_TRUE(snapshot.busy);
  // Another connection of the same device sees that a flow runs, not the flow.
  EXPECT_TRUE(endpoint->snapshot(kSameDeviceOtherConnection).busy);
  EXPECT_FALSE(endpoint->snapshot(kSameDeviceOtherConnection).flow);
  EXPECT_EQ(run(endpoint->start("key", kOwner)).error().message,
            "adapter authentication busy or unavailable");

  const std::string flow = snapshot.flow->flow_id;
  EXPECT_EQ(run(endpoint->respond(flow, "i1", secret("k"), kSameDeviceOtherConnection)).error().message,
            "stale or unauthorized authentication interaction");
  EXPECT_EQ(run(endpoint->cancel(flow, kSameDeviceOtherConnection)).error().message,
            "stale or unauthorized authentication flow");
  ASSERT_TRUE(run(endpoint->respond(flow, "i1", secret("sk-123"), kOwner)));
  snapshot = endpoint->snapshot(kOwner);
  EXPECT_EQ(snapshot.flow->progress, AuthProgress::succeeded);
  EXPECT_FALSE(snapshot.busy);
  EXPECT_TRUE(endpoint->ready());
  // A finished flow is cancelled without a request and stays as it was.
  ASSERT_TRUE(run(endpoint->cancel(flow, kOwner)));
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->progress, AuthProgress::succeeded);
  EXPECT_EQ(count("auth_cancel"), 0u);
  EXPECT_FALSE(endpoint->closed());
}

TEST_F(EndpointTest, AFlowStillRunningAtItsDeadlineExpires) {
  settings.flow_lifetime_ms = 300;
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  ASSERT_TRUE(wait_until(endpoint, [&] {
    auto s = endpoint->snapshot(kOwner);
    return s.flow && s.flow->progress == AuthProgress::expired;
  }));
  // The adapter answered "cancelled"; the flow is recorded as expired.
  EXPECT_EQ(count("auth_cancel"), 1u);
  EXPECT_FALSE(endpoint->busy());
  EXPECT_FALSE(endpoint->closed());
}

TEST_F(EndpointTest, AnAnswerAfterTheDeadlineIsStale) {
  std::atomic<std::uint64_t> now{1'000'000};
  settings.clock = [&] { return now.load(); };
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  now = 1'000'000 + settings.flow_lifetime_ms;
  EXPECT_EQ(run(endpoint->respond(flow_id_of(endpoint), "i1", secret("k"), kOwner)).error().message,
            "stale or unauthorized authentication interaction");
  EXPECT_EQ(count("auth_respond"), 0u);
}

TEST_F(EndpointTest, ACancelTheAdapterDoesNotAnswerEndsUnavailable) {
  auto script = sign_in_script();
  script["methods"]["auth_cancel"] = json::Object{{"silent", true}};
  // The child's start and handshake come before the short limit: a loaded machine can take
  // longer than it to start a process, and the handshake is kept for the endpoint.
  bridge = spawn(script);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(run(bridge->initialize("test", "1")));
  settings.request_limit = std::chrono::seconds(1);
  auto made = run(Endpoint::initialize("0123456789abcdef", bridge, settings));
  ASSERT_TRUE(made) << made.error().message;
  auto endpoint = *made;
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  ASSERT_TRUE(run(endpoint->cancel(flow_id_of(endpoint), kOwner)));
  const auto snapshot = endpoint->snapshot(kOwner);
  EXPECT_EQ(snapshot.flow->progress, AuthProgress::cancelled);
  EXPECT_EQ(snapshot.flow->error, AuthError::unavailable);
  EXPECT_TRUE(endpoint->closed());
  EXPECT_TRUE(bridge->client()->is_closed());
}

TEST_F(EndpointTest, ResponsesMustFitTheirInteraction) {
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  const std::string flow = flow_id_of(endpoint);
  for (const std::string& bad : {std::string(4097, 's'), std::string(), std::string("a\nb"),
                                 std::string("a\xC2\x85"
                                             "b")}) {
    EXPECT_EQ(run(endpoint->respond(flow, "i1", secret(bad), kOwner)).error().message,
              "invalid authentication response")
        << bad.size();
  }
  EXPECT_EQ(run(endpoint->respond(flow, "i1", {AuthResponse::Kind::callback, "x"}, kOwner)).error().message,
            "invalid authentication response");
  EXPECT_EQ(count("auth_respond"), 0u);
  ASSERT_TRUE(run(endpoint->respond(flow, "i1", secret(std::string(4096, 's')), kOwner)));
  EXPECT_EQ(count("auth_respond"), 1u);
}

TEST_F(EndpointTest, CallbacksGoOnlyToBrowserInteractionsThatTakeThem) {
  for (bool takes_callback : {true, false}) {
    auto script = sign_in_script();
    script["methods"]["auth_start"] =
        answer(with_interaction(update(1, "waiting", status("signed_out", false)),
                                browser("https://sign-in.example/authorize?x=1", takes_callback)));
    auto endpoint = make(script);
    ASSERT_TRUE(run(endpoint->start("key", kOwner)));
    const std::string flow = flow_id_of(endpoint);
    const AuthResponse too_long{AuthResponse::Kind::callback, std::string(8193, 'c')};
    const AuthResponse longest{AuthResponse::Kind::callback, std::string(8192, 'c')};
    EXPECT_EQ(run(endpoint->respond(flow, "i1", too_long, kOwner)).error().message,
              "invalid authentication response");
    EXPECT_EQ(static_cast<bool>(run(endpoint->respond(flow, "i1", longest, kOwner))),
              takes_callback);
  }
}

TEST(AuthenticationUrl, HttpsOrLoopbackHttpWithoutUserInformation) {
  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"https://sign-in.example/device?code=1", true},
      {"HTTPS://Sign-In.Example:8443/", true},
      {"https://[2001:db8::1]/x", true},
      {"http://localhost:1455/callback", true},
      {"http://LOCALHOST/", true},
      {"http://127.0.0.1:8080/cb", true},
      {"http://127.255.3.4/", true},
      {"http://[::1]:9000/", true},
      {"http://sign-in.example/", false},
      {"http://128.0.0.1/", false},
      {"http://127.1/", false},  // refused although a browser reads it as 127.0.0.1
      {"http://localhost.example/", false},
      {"https://user@sign-in.example/", false},
      {"https://user:pass@sign-in.example/", false},
      {"https:///path", false},
      {"https://", false},
      {"ftp://sign-in.example/", false},
      {"javascript:alert(1)", false},
      {"sign-in.example/path", false},
      {"https://sign-in.example/\tx", false},
      {"https://sign-in.example/\nx", false},
      {"https://sign-in.example:99999/", false},
      {"https://a.example/" + std::string(8192 - 18, 'p'), true},
      {"https://a.example/" + std::string(8193 - 18, 'p'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_authentication_url(c.url), c.valid) << c.url.substr(0, 60);
  }
}

TEST_F(EndpointTest, AStartAnsweredForAnotherFlowFailsTheEndpoint) {
  auto script = sign_in_script();
  script["methods"]["auth_start"] = answer(json::Object{{"flowId", "auth-other"},
                                                        {"revision", 1},
                                                        {"progress", "waiting"},
                                                        {"status", status("signed_out", false)},
                                                        {"expiresAtMs", 1}});
  auto endpoint = make(script);
  EXPECT_EQ(run(endpoint->start("key", kOwner)).error().message, "adapter authentication start failed");
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->progress, AuthProgress::failed);
  EXPECT_TRUE(bridge->client()->is_closed());
}

TEST_F(EndpointTest, UpdatesThatBreakTheRulesFailTheEndpoint) {
  auto script = sign_in_script();
  // The answer to start offers a browser address the rule refuses.
  script["methods"]["auth_start"] = answer(with_interaction(
      update(1, "waiting", status("signed_out", false)), browser("http://evil.example/", false)));
  auto endpoint = make(script);
  EXPECT_EQ(run(endpoint->start("key", kOwner)).error().message, "invalid adapter authentication update");
  const auto snapshot = endpoint->snapshot(kOwner);
  EXPECT_EQ(snapshot.flow->progress, AuthProgress::failed);
  EXPECT_EQ(snapshot.flow->error, AuthError::unavailable);
  EXPECT_EQ(snapshot.status.state, AuthState::unknown);
  EXPECT_TRUE(bridge->client()->is_closed());
}

TEST_F(EndpointTest, MergeKeepsToRevisionsDeadlinesAndAnsweredInteractions) {
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  auto current = endpoint->snapshot(kOwner).flow.value();
  auto next = current;
  next.interaction.reset();
  next.interaction_id.reset();
  next.progress = AuthProgress::verifying;
  // The same revision is ignored.
  ASSERT_TRUE(endpoint->merge(next));
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->progress, AuthProgress::waiting);
  next.revision = current.revision + 1;
  next.expires_at_ms = current.expires_at_ms + 1;
  EXPECT_EQ(endpoint->merge(next).error().message, "adapter extended authentication deadline");
  next.expires_at_ms = current.expires_at_ms - 1;
  next.interaction_id = "i2";
  EXPECT_EQ(endpoint->merge(next).error().message, "interaction requires a stable identity");
  next.interaction = current.interaction;
  EXPECT_EQ(endpoint->merge(next).error().message, "only waiting flows may offer interactions");
  next.progress = AuthProgress::succeeded;
  next.interaction.reset();
  next.interaction_id.reset();
  EXPECT_EQ(endpoint->merge(next).error().message, "successful flow must report readiness");
  next.progress = AuthProgress::verifying;
  ASSERT_TRUE(endpoint->merge(next));
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->expires_at_ms, current.expires_at_ms - 1);
}

TEST_F(EndpointTest, AFloodOfSessionOutputDuringAFlowHarmsNeither) {
  harness.notification_capacity = 16;  // so the endpoint's listener surely falls behind
  auto script = sign_in_script();
  json::Value content =
      json::Object{{"method", "item/content"},
                   {"params", json::Object{{"sessionId", "p1"}, {"text", std::string(64, 't')}}}};
  script["methods"]["auth_start"]["after"] =
      json::Array{json::Object{{"do", "flood"}, {"count", 5000}, {"value", content}}};
  auto endpoint = make(script);
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  // Once the flood has passed, the status has been read again and the flow goes on.
  ASSERT_TRUE(wait_until(endpoint, [&] { return count("auth_status") >= 2; }));
  ASSERT_TRUE(run(endpoint->respond(flow_id_of(endpoint), "i1", secret("sk"), kOwner)));
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->progress, AuthProgress::succeeded);
  EXPECT_FALSE(endpoint->closed());
  EXPECT_FALSE(bridge->client()->is_closed());
  EXPECT_GE(count("auth_status"), 2u);
}

TEST_F(EndpointTest, TheAdapterExitingFailsAWaitingFlow) {
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  bridge->client()->fail_transport();
  ASSERT_TRUE(wait_until(
      endpoint, [&] { return endpoint->snapshot(kOwner).flow->progress == AuthProgress::failed; }));
  EXPECT_EQ(endpoint->snapshot(kOwner).flow->error, AuthError::unavailable);
  EXPECT_TRUE(endpoint->closed());
  EXPECT_EQ(run(endpoint->respond(flow_id_of(endpoint), "i1", secret("k"), kOwner)).error().message,
            "stale or unauthorized authentication interaction");
  EXPECT_TRUE(run(endpoint->cancel(flow_id_of(endpoint), kOwner)));
}

TEST_F(EndpointTest, LogoutReplacesTheStatusOnlyWhenItCompleted) {
  auto script = sign_in_script();
  script["methods"]["auth_logout"] =
      json::Array{answer(status("authenticated", true)), answer(status("signed_out", false))};
  auto endpoint = make(script);
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  ASSERT_TRUE(run(endpoint->respond(flow_id_of(endpoint), "i1", secret("k"), kOwner)));
  EXPECT_EQ(run(endpoint->logout()).error().message, "adapter logout did not complete");
  EXPECT_TRUE(endpoint->ready());
  ASSERT_TRUE(run(endpoint->logout()));
  EXPECT_FALSE(endpoint->ready());
  EXPECT_FALSE(endpoint->snapshot(kOwner).flow);
}

TEST_F(EndpointTest, ReleasingAnOwnerCancelsOnlyItsFlow) {
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  endpoint->release_owner(kSameDeviceOtherConnection);
  endpoint->release_owner(kOwner);
  ASSERT_TRUE(wait_until(endpoint, [&] {
    return endpoint->snapshot(kOwner).flow->progress == AuthProgress::cancelled;
  }));
  EXPECT_EQ(count("auth_cancel"), 1u);
}

TEST_F(EndpointTest, AShutdownReturnsOnlyOnceTheEndpointsTasksHaveEnded) {
  // A task still parked on the bridge's channels when the executor stops is never freed, so
  // the owner's shutdown waits for the endpoint's tasks (here the notification reader, which
  // holds the bridge, and a running flow's expiry).
  auto endpoint = make(sign_in_script());
  ASSERT_TRUE(run(endpoint->start("key", kOwner)));
  run([](std::shared_ptr<Endpoint> e) -> asio::awaitable<bool> {
    co_await e->shutdown();
    co_return true;
  }(endpoint));
  // Held by the fixture (`bridge` and its list of spawned adapters) and by the endpoint only:
  // the notification reader has let go of it.
  EXPECT_EQ(bridge.use_count(), 3);
  EXPECT_TRUE(endpoint->closed());
  EXPECT_TRUE(bridge->client()->is_closed());
}

}  // namespace
}  // namespace orbivel_agent::authentication::testing
