// The adapter package, catalog refresh, unload and workspace commands.
#include "adapter_fixture.hpp"
#include "authentication/sign_in_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

namespace sign_in = authentication::testing;

// Sends adapter and workspace commands to the coordinator and checks both halves of the outcome:
// the acknowledgement, and what really changed in the manager's operation log, the loaded sessions
// and the process pool. The constructor installs one adapter, "fake", with the sign-in script, so
// its tests can also run a sign-in flow.
class PackageCommandTest : public AdapterTest {
 protected:
  PackageCommandTest() { install("fake", sign_in::sign_in_script()); }

  // Sends the command through request() as `device` and hands back the one acknowledgement. With
  // another number of replies, or another kind of body, it records a failure and returns a default
  // acknowledgement, so the caller's own checks still run.
  rpc::AgentCommandAck command_from(std::string device, std::string method, std::string payload,
                                    std::string request_id = "r1") {
    rpc::AgentCommand c;
    c.request_id = std::move(request_id);
    c.method = std::move(method);
    c.payload = std::move(payload);
    auto replies = request(AgentCoordinator::Body(c), device);
    // ADD_FAILURE with a return stands in for ASSERT here, because gtest's fatal assertions only
    // compile in functions returning void.
    if (replies.size() != 1) {
      ADD_FAILURE() << "expected one acknowledgement";
      return {};
    }
    // get_if gives null when the body holds another message type, which is reported below instead
    // of throwing.
    const auto* ack = std::get_if<rpc::AgentCommandAck>(&*replies.front().body);
    if (ack == nullptr) {
      ADD_FAILURE() << "not an acknowledgement";
      return {};
    }
    // Returned by value: `ack` points into `replies`, which ends with this call.
    return *ack;
  }
  rpc::AgentCommandAck command(std::string method, std::string payload,
                               std::string request_id = "r1") {
    return command_from("device-1", std::move(method), std::move(payload), std::move(request_id));
  }

  // Checks a refusal down to its exact message. `what` labels the failure output, which tells the
  // cases of a table-driven test apart.
  static void expect_refused(const rpc::AgentCommandAck& ack, rpc::ReplyStatus status,
                             std::string_view code, std::string_view message,
                             const std::string& what = {}) {
    EXPECT_EQ(ack.status, status) << what;
    // Must be fatal, since the next lines dereference the error. It leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(ack.error) << what;
    EXPECT_EQ(ack.error->code, code) << what;
    EXPECT_EQ(ack.error->message, message) << what;
  }

  // A loaded session of `adapter` on its pooled process.
  void load_session(const std::string& session_id, const std::string& adapter) {
    // The session is named as owner, so the pooled process counts as in use until that session is
    // released.
    auto provider =
        coordinator->provider_bridge(adapter, harness::RuntimeOwner::session(session_id));
    ASSERT_TRUE(provider) << provider.error().message;
    // The entry carries the key of the process just obtained, which ties the session to it.
    coordinator->register_runtime(
        session_id, SessionEntry{std::make_shared<FakeRuntime>(), provider->key, nullptr});
  }
};

// The router answers no device without a Hello; the commands refuse one all the same.
TEST_F(PackageCommandTest, EveryAdapterCommandNeedsAHello) {
  using A = AgentCoordinator;
  // The handler is kept as a member pointer so that the test can pass it to on_agent_command
  // directly, without going through the router.
  struct Case {
    std::string method;
    A::AgentCommandMethod handler;
    std::string_view message;
  };
  // Install and update share one handler, so they must also share the refusal text.
  const Case cases[] = {
      {"adapter.install", &A::install_package_command, "authenticate before managing adapters"},
      {"adapter.update", &A::install_package_command, "authenticate before managing adapters"},
      {"adapter.remove", &A::remove_package_command, "authenticate before managing adapters"},
      {"adapter.catalog.refresh", &A::catalog_refresh_command,
       "authenticate before refreshing adapters"},
      {"adapter.sessions.unload", &A::unload_sessions_command,
       "authenticate before unloading sessions"},
  };
  auto ack_of = [](const Envelope& envelope) {
    return std::get<rpc::AgentCommandAck>(*envelope.body);
  };
  // The payload names an installed adapter, so a refusal can only come from the sender having sent
  // no Hello.
  for (const auto& c : cases) {
    const rpc::AgentCommand command{"r1", c.method, R"({"id":"fake"})"};
    expect_refused(ack_of(coordinator->on_agent_command("device-2", command, c.handler)),
                   rpc::ReplyStatus::Rejected, "adapter.unauthorized", c.message, c.method);
  }
  // No such workspace exists. The answer is still "workspace.unauthorized" and not "unknown
  // workspace", which shows that the sender is checked before the workspace is looked up.
  const rpc::AgentCommand visibility{"r1", "workspace.visibility",
                                     R"({"workspace_id":"ws-0000000000000000","hidden":true})"};
  expect_refused(ack_of(coordinator->on_agent_command("device-2", visibility,
                                                      &A::workspace_visibility_command)),
                 rpc::ReplyStatus::Rejected, "workspace.unauthorized",
                 "authenticate before changing workspace visibility");
  EXPECT_TRUE(managed->operations.empty());
}

// Takes the same removal through both outcomes: refused while "s1" is loaded, accepted once the
// unload command has released it.
TEST_F(PackageCommandTest, RemoveWaitsUntilTheAdaptersSessionsAreUnloaded) {
  load_session("s1", "fake");
  expect_refused(command("adapter.remove", R"({"id":"fake"})"), rpc::ReplyStatus::Rejected,
                 "adapter.operation_failed",
                 "This adapter has loaded sessions. Use Unload sessions before changing its "
                 "package.");
  // The refusal comes before the manager is called, and it does not unload the session on its own.
  EXPECT_TRUE(managed->operations.empty());
  EXPECT_TRUE(coordinator->has_session("s1"));

  EXPECT_EQ(command("adapter.sessions.unload", R"({"id":"fake"})").status,
            rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(coordinator->has_session("s1"));
  // Holding the bridge here lets the last line ask its client whether it was closed, after the
  // pool has dropped the process.
  const auto bridge = coordinator->provider_bridge_locked("fake");
  ASSERT_TRUE(bridge);
  const auto key = bridge->key;

  const auto removed = command("adapter.remove", R"({"id":"fake"})", "r2");
  EXPECT_EQ(removed.status, rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(removed.error);
  // One entry only: the refused first attempt left none.
  EXPECT_EQ(managed->operations, (std::vector<std::string>{"remove fake"}));
  // The process is gone; the next user starts a new one.
  EXPECT_TRUE(coordinator->pool().provider_keys("fake").empty());
  EXPECT_TRUE(bridge->bridge->client()->is_closed());
}

TEST_F(PackageCommandTest, InstallAndUpdateStartTheManagersOperation) {
  EXPECT_EQ(command("adapter.install", R"({"id":"fake"})", "op-1").status,
            rpc::ReplyStatus::Accepted);
  // The payload may also be an array holding the ID. An update is logged as an install, so "op-2"
  // appears below as "install fake op-2", with the request ID as the operation's ID.
  EXPECT_EQ(command("adapter.update", R"(["fake"])", "op-2").status, rpc::ReplyStatus::Accepted);
  EXPECT_EQ(managed->operations,
            (std::vector<std::string>{"install fake op-1", "install fake op-2"}));

  // The manager's own reason is replaced by a general message in the acknowledgement, unlike in a
  // catalog refresh, where it is passed on.
  managed->package_refusal = "provider operation already running";
  expect_refused(command("adapter.update", R"({"id":"fake"})", "op-3"), rpc::ReplyStatus::Rejected,
                 "adapter.operation_failed", "adapter package operation failed");

  // An unexpected member makes the payload invalid instead of being ignored. The manager is still
  // set to refuse, yet the status is Invalid, so the payload is checked first.
  expect_refused(command("adapter.install", R"({"id":"fake","version":"2"})", "op-4"),
                 rpc::ReplyStatus::Invalid, "adapter.invalid", "invalid adapter operation");
  expect_refused(command("adapter.install", R"({"id":7})", "op-5"), rpc::ReplyStatus::Invalid,
                 "adapter.invalid", "invalid adapter operation");
}

TEST_F(PackageCommandTest, AnUpdateWaitsForASignInThatIsRunning) {
  // Starting the flow leaves it waiting for the user's answer, so it is still running when the
  // update arrives.
  const auto started =
      reply_of(offer(query("adapter.auth.start", R"({"id":"fake","methodId":"key"})")));
  ASSERT_EQ(started.status, rpc::ReplyStatus::Ok) << started.error->message;
  // No session is loaded here; the running flow alone is enough to refuse the update.
  expect_refused(command("adapter.update", R"({"id":"fake"})"), rpc::ReplyStatus::Rejected,
                 "adapter.operation_failed", "authentication in progress");
  EXPECT_TRUE(managed->operations.empty());
  // The process stays in the pool, because stopping it would end the flow that runs on it.
  EXPECT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
}

TEST_F(PackageCommandTest, WithoutAManagerPackagesCannotChange) {
  // Loading the models for a workspace first gives the install command a catalog to drop.
  const auto w = open("w");
  (void)models("fake", w.id);
  (void)await_refreshed("fake", w.id);
  coordinator->attach_managed_adapters(nullptr);

  expect_refused(command("adapter.install", R"({"id":"fake"})"), rpc::ReplyStatus::Rejected,
                 "adapter.operation_failed", "managed adapter catalog unavailable");
  // The adapter's catalogs were dropped before the manager was looked for.
  const auto changes = take_changes();
  // One change, back to pending, although the install itself was refused.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].model_discovery, ModelDiscovery::pending);

  // The payload is not even JSON, and the refusal still names the absent manager: this command
  // does not parse its payload.
  expect_refused(command("adapter.catalog.refresh", "ignored"), rpc::ReplyStatus::Rejected,
                 "adapter.catalog_refresh_failed", "managed adapter catalog unavailable");
}

TEST_F(PackageCommandTest, CatalogRefreshPassesTheManagersAnswerOn) {
  EXPECT_EQ(command("adapter.catalog.refresh", "").status, rpc::ReplyStatus::Accepted);
  EXPECT_EQ(managed->operations, (std::vector<std::string>{"refresh forced"}));
  // Here the device gets the manager's reason word for word.
  managed->refresh_refusal = "remote catalog is not configured";
  expect_refused(command("adapter.catalog.refresh", "{}", "r2"), rpc::ReplyStatus::Rejected,
                 "adapter.catalog_refresh_failed", "remote catalog is not configured");
}

TEST_F(PackageCommandTest, UnloadKnowsOnlyListedAdapters) {
  // An empty ID is a well-formed payload that matches no adapter, so it is Rejected. A payload
  // with no ID at all, further down, is Invalid.
  expect_refused(command("adapter.sessions.unload", R"({"id":""})"), rpc::ReplyStatus::Rejected,
                 "adapter.unload_failed", "Unknown adapter.");
  expect_refused(command("adapter.sessions.unload", R"({"id":"nobody"})"),
                 rpc::ReplyStatus::Rejected, "adapter.unload_failed", "Unknown adapter.");
  expect_refused(command("adapter.sessions.unload", "{}"), rpc::ReplyStatus::Invalid,
                 "adapter.invalid", "an adapter ID is required");
  // A busy session makes the unload fail, and its runtime must not be retired by the attempt.
  auto busy = add_live_session("s1", "fake", true);
  const auto refused = command("adapter.sessions.unload", R"({"id":"fake"})");
  EXPECT_EQ(refused.status, rpc::ReplyStatus::Rejected);
  EXPECT_FALSE(busy->retired);
}

// Covers both workspace commands and the line between their two refusals: Invalid for a payload of
// the wrong shape, Rejected for a well-formed one that cannot be carried out.
TEST_F(PackageCommandTest, WorkspaceCommands) {
  const auto w = open("w");
  // Hidden first, so that the open below has something to undo.
  ASSERT_TRUE(coordinator->set_workspace_visibility(w.id, true, "device-1", "hide"));

  // Opening a hidden workspace shows it again.
  const auto opened =
      command("workspace.open", json::to_text(json::Object{{"path", w.path}}), "open");
  EXPECT_EQ(opened.status, rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(coordinator->workspace(w.id)->hidden);

  EXPECT_EQ(command("workspace.visibility",
                    json::to_text(json::Object{{"workspace_id", w.id}, {"hidden", true}}), "v1")
                .status,
            rpc::ReplyStatus::Accepted);
  EXPECT_TRUE(coordinator->workspace(w.id)->hidden);

  // The file has to exist, so that the refusal is about its not being a directory and not about a
  // missing path.
  const auto file = dir.path() / "file.txt";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the command looks at it.
  std::ofstream(file) << "x";
  expect_refused(
      command("workspace.open", json::to_text(json::Object{{"path", file.string()}}), "open-file"),
      rpc::ReplyStatus::Rejected, "workspace.invalid", "not a directory");
  expect_refused(command("workspace.open", R"({"path":1})", "bad"), rpc::ReplyStatus::Invalid,
                 "workspace.invalid", "workspace.open payload");
  // The text "true" is not taken for the boolean.
  expect_refused(
      command("workspace.visibility",
              json::to_text(json::Object{{"workspace_id", w.id}, {"hidden", "true"}}), "v2"),
      rpc::ReplyStatus::Invalid, "workspace.invalid", "workspace.visibility payload");
  // Well formed, but the workspace is unknown, hence Rejected. The same payload shape from a
  // device without a Hello fails earlier, as unauthorized.
  expect_refused(command("workspace.visibility",
                         R"({"workspace_id":"ws-0000000000000000","hidden":false})", "v3"),
                 rpc::ReplyStatus::Rejected, "workspace.visibility_failed", "unknown workspace");
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
