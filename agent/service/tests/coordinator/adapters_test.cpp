// The adapter list and launch configurations from the registry and the installed packages.
#include "coordinator_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

// Checks how the coordinator merges two sources of adapters: the registry given at build time and
// the managed packages attached later. The fixture registers two ready adapters and one that is
// not ready. The tests then look at the merged list, at the launch configuration chosen for an id,
// and at the refusal to code that a package source may impose. Attaching managed adapters changes
// the answers of a coordinator that is already running, so each test checks the state before or
// after that call.
harness::HarnessConfig ready(std::string id, std::string program) {
  harness::HarnessConfig config;
  config.harness = std::move(id);
  config.program = std::move(program);
  config.ready = true;
  return config;
}

class AdaptersTest : public CoordinatorTest {
 protected:
  AdaptersTest() {
    auto not_ready = ready("beta", "/bin/beta");
    not_ready.ready = false;
    build({{"codex", ready("codex", "/bin/codex")},
           {"beta", not_ready},
           {"alpha", ready("alpha", "/bin/alpha")}});
  }
};

TEST_F(AdaptersTest, RegistryOnlyBeforeManagedAdaptersAreAttached) {
  const auto adapters = coordinator->list_adapters();
  // Three are registered, but "beta" is not ready and so is left out. The order is by id, not the
  // order given to build().
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].harness, "alpha");
  EXPECT_EQ(adapters[0].display_name, "alpha");
  EXPECT_EQ(adapters[0].description, "Coding agent adapter");
  EXPECT_TRUE(adapters[0].models.empty());
  EXPECT_EQ(adapters[1].harness, "codex");
  // The query gives the same list as JSON, with the id as display name and a general description
  // where no presentation exists.
  EXPECT_EQ(reply_of(offer(query("adapters.list"))).payload,
            R"([{"harness":"alpha","display_name":"alpha","description":"Coding agent adapter",)"
            R"("models":[]},{"harness":"codex","display_name":"codex",)"
            R"("description":"Coding agent adapter","models":[]}])");
  auto launch = coordinator->launch_config("opencode");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message, "unknown or unready harness: opencode");
  // Being registered is not enough: an adapter that is not ready has no launch configuration
  // either.
  EXPECT_FALSE(coordinator->launch_config("beta"));
}

TEST_F(AdaptersTest, InstalledAdaptersJoinAndWinTheirLaunch) {
  auto managed = std::make_shared<FakeManagedAdapters>();
  managed->installed["codex"] = {ready("codex", "/pkg/codex"),
                                 {{"CODEX_HOME", "/pkg"}},
                                 AdapterPresentation{"Codex", "OpenAI coding agent"}};
  // Without a presentation the display name falls back to the id, as it does for registry
  // adapters.
  managed->installed["opencode"] = {ready("opencode", "/pkg/opencode"), {}, std::nullopt};
  coordinator->attach_managed_adapters(managed);

  const auto adapters = coordinator->list_adapters();
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].harness, "alpha");
  EXPECT_EQ(adapters[1].harness, "codex");  // the registry's place
  EXPECT_EQ(adapters[1].display_name, "Codex");
  EXPECT_EQ(adapters[1].description, "OpenAI coding agent");
  EXPECT_EQ(adapters[2].harness, "opencode");
  EXPECT_EQ(adapters[2].display_name, "opencode");
  EXPECT_TRUE(coordinator->has_adapter("opencode"));
  // Ids are matched by case; "Codex" is only a display name.
  EXPECT_FALSE(coordinator->has_adapter("Codex"));

  auto launch = coordinator->launch_config("codex");
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch->config.program, "/pkg/codex");
  EXPECT_EQ(launch->environment.at("CODEX_HOME"), "/pkg");
  // A launch from an installed package carries a lease, while the registry launch of "alpha" below
  // has none.
  EXPECT_TRUE(launch->lease);
  auto registry_only = coordinator->launch_config("alpha");
  ASSERT_TRUE(registry_only);
  EXPECT_EQ(registry_only->config.program, "/bin/alpha");
  EXPECT_FALSE(registry_only->lease);

  // "alpha" comes from the registry alone and launched a moment ago, yet a package operation under
  // its id now blocks it.
  managed->busy_package = "alpha";
  auto busy = coordinator->launch_config("alpha");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "adapter package operation in progress");
}

TEST_F(AdaptersTest, AgentSupportFollowsTheCatalog) {
  // The result is an optional refusal text, so empty means that coding is allowed. That holds with
  // no managed adapters and with ones that state no refusal.
  EXPECT_FALSE(coordinator->check_agent_support());
  auto managed = std::make_shared<FakeManagedAdapters>();
  coordinator->attach_managed_adapters(managed);
  EXPECT_FALSE(coordinator->check_agent_support());
  auto refusing = std::make_shared<FakeManagedAdapters>();
  refusing->coding_refusal = "Update the Agent to version 9.0.0 or later to continue coding.";
  coordinator->attach_managed_adapters(refusing);  // replaces the first
  EXPECT_EQ(coordinator->check_agent_support(),
            "Update the Agent to version 9.0.0 or later to continue coding.");
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
