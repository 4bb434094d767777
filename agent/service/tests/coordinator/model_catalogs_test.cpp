// The model catalog cache behind "adapter.models": its refresh and eviction rules, and the
// whole road from a query to the discovered catalog against the fake adapter.
#include <thread>

#include <fmt/format.h>

#include "adapter_fixture.hpp"
#include "coordinator/model_catalogs.hpp"
#include "store/discovery_cache.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using discovery::CacheKey;
using discovery::CatalogMap;
using discovery::Entry;

// A fixed time in milliseconds, so that the cases can sit exactly on a limit or one millisecond
// beside it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// By default no refresh is running and no retry is held off. A value in in_flight marks a running
// refresh, and retry_not_before is the first moment at which a refresh may start by itself again.
Entry entry_with(std::optional<std::uint64_t> checked_at,
                 std::optional<std::uint64_t> in_flight = {}, std::uint64_t retry_not_before = 0) {
  Entry entry;
  entry.catalog = AdapterModels::pending("a", "ws", 1);
  entry.catalog.checked_at = checked_at;
  entry.in_flight = in_flight;
  entry.retry_not_before = retry_not_before;
  return entry;
}

TEST(CatalogRulesTest, WhenAQueryRefreshes) {
  struct Case {
    const char* name;
    Entry entry;
    bool asked;
    bool refreshes;
  };
  // A catalog is stale from an age of 600'000 ms on: 599'999 is still fresh. A block ends at its
  // own moment, so kNow + 1 blocks and kNow does not. Asking overrides both freshness and a block,
  // but never starts a second refresh beside a running one. A checked_at in the future counts as
  // stale, otherwise a clock set back would keep the catalog for too long.
  const Case cases[] = {
      {"never fetched", entry_with(std::nullopt), false, true},
      {"never fetched, failure blocks", entry_with(std::nullopt, {}, kNow + 1), false, false},
      {"never fetched, block ended", entry_with(std::nullopt, {}, kNow), false, true},
      {"fresh by one millisecond", entry_with(kNow - 599'999), false, false},
      {"stale at exactly the limit", entry_with(kNow - 600'000), false, true},
      {"stale but blocked", entry_with(kNow - 600'000, {}, kNow + 1), false, false},
      {"clock went back before checkedAt", entry_with(kNow + 1), false, true},
      {"asked while fresh", entry_with(kNow), true, true},
      {"asked while blocked", entry_with(kNow, {}, kNow + 30'000), true, true},
      {"asked while one runs", entry_with(std::nullopt, 7), true, false},
      {"one runs", entry_with(kNow - 600'000, 7), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::wants_refresh(c.entry, c.asked, kNow), c.refreshes) << c.name;
  }
}

TEST(CatalogRulesTest, EvictsNeverFetchedFirstThenOldestAndNeverARefreshingOne) {
  CatalogMap catalogs;
  catalogs[{"a", "old"}] = entry_with(100);
  // The oldest by time, yet passed over because its refresh is running, so the entry checked at
  // 100 is chosen.
  catalogs[{"a", "older-but-refreshing"}] = entry_with(50, 9);
  catalogs[{"a", "new"}] = entry_with(200);
  EXPECT_EQ(discovery::eviction_candidate(catalogs), (CacheKey{"a", "old"}));

  catalogs[{"a", "never"}] = entry_with(std::nullopt);
  EXPECT_EQ(discovery::eviction_candidate(catalogs), (CacheKey{"a", "never"}));

  // With a refresh running for every entry there is nothing to evict, and the empty result leaves
  // no room for a new catalog.
  CatalogMap refreshing;
  refreshing[{"a", "x"}] = entry_with(std::nullopt, 1);
  refreshing[{"a", "y"}] = entry_with(5, 2);
  EXPECT_EQ(discovery::eviction_candidate(refreshing), std::nullopt);
}

class ModelCatalogTest : public AdapterTest {
 protected:
  ModelCatalogTest() { workspace = open("project"); }

  WorkspaceDescriptor workspace;
};

TEST_F(ModelCatalogTest, FirstQueryIsPendingTheDiscoveredCatalogFollowsAndOutlivesARestart) {
  // The adapter answers the listing only once the test has queried twice, so the second query
  // meets the refresh still running.
  const auto release = dir.path() / "answer-the-listing";
  install("fake", listing_script(
                      json::Array{model("m1"), model("m2")},
                      json::Array{json::Object{{"do", "await_file"}, {"path", release.string()}}}));

  // The query does not wait for the adapter: it returns a pending catalog at once and leaves the
  // refresh running behind it.
  const auto first = models("fake", workspace.id);
  EXPECT_EQ(first.model_discovery, ModelDiscovery::pending);
  EXPECT_TRUE(first.refreshing);
  EXPECT_FALSE(first.checked_at);
  // A second query while the refresh runs gets the same catalog and starts nothing.
  EXPECT_EQ(models("fake", workspace.id), first);
  // Creates the empty file and closes it at once, which lets the waiting adapter answer.
  std::ofstream{release};

  const auto changed = await_refreshed("fake", workspace.id);
  // The revision must grow with each change, so that a reader can tell the newer catalog from the
  // pending one.
  EXPECT_GT(changed.revision, first.revision);
  EXPECT_EQ(changed.model_discovery, ModelDiscovery::available);
  ASSERT_EQ(changed.models.size(), 2u);
  EXPECT_EQ(changed.models[0].id, "m1");
  EXPECT_EQ(changed.default_model_id, "m1");
  // The time comes from the fixture's clock, which is why the other tests can age a catalog by
  // adding to that clock.
  EXPECT_EQ(changed.checked_at, clock.load());
  EXPECT_FALSE(changed.error);
  // Two queries were made but one listing was asked for, so the second query joined the running
  // refresh.
  EXPECT_EQ(count("fake", "list_models"), 1u);

  // After a restart the stored catalog is served as it was, and it is fresh: nothing is asked.
  rebuild();
  EXPECT_EQ(models("fake", workspace.id), changed);
  EXPECT_EQ(count("fake", "list_models"), 1u);
}

TEST_F(ModelCatalogTest, AFetchedCatalogIsAskedForAgainOnlyOnceStaleOrOnRequest) {
  install("fake", listing_script(json::Array{model("m1")}));
  (void)models("fake", workspace.id);
  const auto fetched = await_refreshed("fake", workspace.id);

  // One millisecond short of the limit. The single step after it reaches 600'000 and makes the
  // catalog stale.
  clock += 599'999;
  EXPECT_FALSE(models("fake", workspace.id).refreshing);
  clock += 1;
  EXPECT_TRUE(models("fake", workspace.id).refreshing);
  const auto again = await_refreshed("fake", workspace.id);
  EXPECT_EQ(again.checked_at, fetched.checked_at.value() + 600'000);

  // The last argument asks for a refresh, which starts although the catalog has only just been
  // fetched.
  EXPECT_TRUE(models("fake", workspace.id, true).refreshing);
  (void)await_refreshed("fake", workspace.id);
  // One listing for the first query, one for the stale catalog and one on request. The query at
  // 599'999 ms added none.
  EXPECT_EQ(count("fake", "list_models"), 3u);
}

TEST_F(ModelCatalogTest, AFailedRefreshKeepsTheModelsAndHoldsOffRetriesForThirtySeconds) {
  auto script = listing_script(json::Array{model("m1")});
  // Taken out before the entry is overwritten, because the same good answer is used again for the
  // first and third calls.
  const auto listed = script["methods"]["list_models"];
  // A list of answers is used up call by call: the first listing succeeds, the second fails with
  // "quota" and the third succeeds again.
  script["methods"]["list_models"] = json::Array{
      listed, json::Object{{"error", json::Object{{"code", 1}, {"message", "quota"}}}}, listed};
  install("fake", script);
  (void)models("fake", workspace.id);
  const auto good = await_refreshed("fake", workspace.id);

  clock += 600'000;
  (void)models("fake", workspace.id);
  const auto failed = await_refreshed("fake", workspace.id);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "adapter.discovery_failed");
  EXPECT_EQ(failed.error->message, "quota");
  EXPECT_FALSE(failed.refreshing);
  // The error is a change that readers must see, so the revision grows although the models stay
  // the same.
  EXPECT_GT(failed.revision, good.revision);
  EXPECT_EQ(failed.models, good.models);
  // A failure does not count as a check. The catalog therefore stays stale, and only the hold-off
  // keeps the next query from starting a refresh.
  EXPECT_EQ(failed.checked_at, good.checked_at);

  // Stale, but held off: no refresh by itself for 30 s, one when asked.
  clock += 29'999;
  EXPECT_FALSE(models("fake", workspace.id).refreshing);
  EXPECT_EQ(count("fake", "list_models"), 2u);
  // Completes the 30'000 ms since the failure, at which point the block has ended.
  clock += 1;
  EXPECT_TRUE(models("fake", workspace.id).refreshing);
  const auto recovered = await_refreshed("fake", workspace.id);
  EXPECT_FALSE(recovered.error);

  // The failure was never stored: a restart serves the last success.
  rebuild();
  EXPECT_EQ(models("fake", workspace.id), recovered);
}

TEST_F(ModelCatalogTest, ASilentAdapterTimesOutAndDoesNotHoldUpShutdown) {
  settings.discovery_limit = std::chrono::milliseconds(400);
  // The limit is read when the coordinator is built, so a changed setting takes effect only after
  // a rebuild.
  rebuild();
  auto script = listing_script({});
  // The adapter reads the health request and never answers it, so the refresh hangs before any
  // listing is asked for.
  script["methods"]["health"] = json::Object{{"silent", true}};
  install("quiet", script);

  (void)models("quiet", workspace.id);
  const auto timed_out = await_refreshed("quiet", workspace.id);
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->code, "adapter.discovery_failed");
  EXPECT_EQ(timed_out.error->message, "Model discovery timed out.");

  // A refresh that hangs again holds the shutdown gate only until its deadline.
  EXPECT_TRUE(models("quiet", workspace.id, true).refreshing);
  while (count("quiet", "health") < 2) std::this_thread::yield();
  // The second health request has reached the adapter by now, so the shutdown below meets a
  // refresh that is really hanging.
  const auto started = std::chrono::steady_clock::now();
  coordinator->begin_shutdown();
  // A loose bound over the 400 ms limit, which leaves room for a slow machine but still catches a
  // shutdown that waits without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ModelCatalogTest, WhatTheAdapterSaysBecomesTheCatalog) {
  auto unhealthy = listing_script({});
  // The adapter answers, but with a status that is not ready. That status is passed on in the
  // error message.
  unhealthy["methods"]["health"] = answer(json::Object{{"status", "starting"}});
  install("unhealthy", unhealthy);
  auto statusless = listing_script({});
  // An answer without any status is treated as not ready as well, and reported as "unknown".
  statusless["methods"]["health"] = answer(json::Array{});
  install("statusless", statusless);

  auto bare = listing_script({});
  // With no capabilities announced there is nothing to ask for models, so discovery ends after the
  // health check with the provider's own default.
  bare["methods"]["initialize"] = handshake({});
  install("bare", bare);

  // No models listed: a provider session in the workspace names them, and is closed again.
  auto prepared = listing_script({});
  // Needed because the listing comes back empty. The session's models fill the catalog, and its
  // currentModelId becomes the default model.
  prepared["methods"]["create_session"] =
      answer(json::Object{{"providerSessionId", "p1"},
                          {"state", json::Object{{"schemaVersion", 1}, {"bytes", ""}}},
                          {"models", json::Array{model("s1")}},
                          {"currentModelId", "s1"}});
  install("prepared", prepared);

  auto full = listing_script(json::Array{model("m1")});
  full["methods"]["initialize"] =
      handshake(json::Array{"models.list", "permission.policy.v1", "attachments.v1"});
  full["methods"]["permission_modes"] =
      answer(json::Object{{"modes", json::Array{json::Object{{"id", "ask"}, {"label", "Ask"}}}}});
  // Says that attachments are unsupported but gives no reason, which makes the whole answer
  // invalid.
  full["methods"]["attachment_capabilities"] =
      answer(json::Object{{"capabilities", json::Object{{"supported", false},
                                                        {"mimeTypes", json::Array{}},
                                                        {"maxCount", 0},
                                                        {"maxTotalBytes", 0},
                                                        {"maxFileBytes", 0},
                                                        {"maxImagePixels", 0},
                                                        {"imageOnlyTurns", false}}}});
  install("invalid-attachments", full);

  // All five refreshes are started before the first is awaited. Each adapter has its own catalog,
  // so they do not get in each other's way.
  for (const char* id : {"unhealthy", "statusless", "bare", "prepared", "invalid-attachments"}) {
    (void)models(id, workspace.id);
  }

  auto catalog = await_refreshed("unhealthy", workspace.id);
  ASSERT_TRUE(catalog.error);
  EXPECT_EQ(catalog.error->message, "Provider is not ready: starting");
  catalog = await_refreshed("statusless", workspace.id);
  ASSERT_TRUE(catalog.error);
  EXPECT_EQ(catalog.error->message, "Provider is not ready: unknown");

  catalog = await_refreshed("bare", workspace.id);
  EXPECT_FALSE(catalog.error);
  EXPECT_EQ(catalog.model_discovery, ModelDiscovery::provider_default);
  EXPECT_TRUE(catalog.models.empty());
  // The exact list shows that neither a listing nor a session was tried.
  EXPECT_EQ(requests("bare"), (std::vector<std::string>{"initialize", "health"}));

  catalog = await_refreshed("prepared", workspace.id);
  EXPECT_FALSE(catalog.error) << catalog.error->message;
  EXPECT_EQ(catalog.model_discovery, ModelDiscovery::available);
  ASSERT_EQ(catalog.models.size(), 1u);
  EXPECT_EQ(catalog.models[0].id, "s1");
  EXPECT_EQ(catalog.default_model_id, "s1");
  EXPECT_EQ(count("prepared", "create_session"), 1u);
  // The session was opened only to learn the models, so it must not be left open in the adapter.
  EXPECT_EQ(count("prepared", "close_session"), 1u);

  catalog = await_refreshed("invalid-attachments", workspace.id);
  ASSERT_TRUE(catalog.error);
  EXPECT_EQ(catalog.error->message, "unsupported attachments require a reason");
  EXPECT_FALSE(catalog.attachment_capabilities);
  // The refresh ended at the invalid attachments answer, before the listing. That is why "m1"
  // never reaches the catalog.
  EXPECT_EQ(count("invalid-attachments", "list_models"), 0u);
}

TEST_F(ModelCatalogTest, AProviderThatIsNotSignedInGetsThePendingCatalog) {
  auto script = listing_script(json::Array{model("m1")});
  script["methods"]["initialize"] = handshake(json::Array{"models.list", "authentication.v1"});
  script["methods"]["auth_methods"] = answer(json::Object{
      {"methods",
       json::Array{json::Object{{"id", "key"}, {"label", "Key"}, {"scheme", "api_key"}}}},
      {"credentialChangePolicy", "require_no_sessions"}});
  // The adapter is healthy and has a model to list, so the missing sign-in is the only thing that
  // can stop discovery.
  script["methods"]["auth_status"] =
      answer(json::Object{{"state", "signed_out"}, {"ready", false}});
  install("locked", script);

  (void)models("locked", workspace.id);
  const auto catalog = await_refreshed("locked", workspace.id);
  // Unlike a failed listing with earlier models to keep, there is nothing to show here, so the
  // catalog stays pending and carries the error.
  EXPECT_EQ(catalog.model_discovery, ModelDiscovery::pending);
  ASSERT_TRUE(catalog.error);
  EXPECT_EQ(catalog.error->code, "adapter.sign_in_required");
  EXPECT_EQ(catalog.error->message, "adapter authentication required");
  EXPECT_EQ(count("locked", "list_models"), 0u);
  // The sign-in state found during discovery is also passed on outside the catalog, as the
  // readiness of this adapter.
  EXPECT_EQ(managed->readiness.at("locked"), false);
}

TEST_F(ModelCatalogTest, QueriesThatAreRefused) {
  install("fake", listing_script({}));
  struct Case {
    std::string payload;
    std::string code;
    std::string message;
  };
  // One byte over the longest id that is accepted.
  const std::string long_id(129, 'a');
  // The checks go from the outside in: the JSON and its types, the form of the id, the workspace,
  // and last whether such an adapter exists. Text after the closing brace is refused too, and
  // refresh must be a boolean, not a string.
  const Case cases[] = {
      {"{", "adapter.invalid", "Invalid discovery request."},
      {R"({"id":"fake"})", "adapter.invalid", "Invalid discovery request."},
      {R"({"id":"fake","workspace_id":")" + workspace.id + R"("} x)", "adapter.invalid",
       "Invalid discovery request."},
      {R"({"id":"fake","workspace_id":")" + workspace.id + R"(","refresh":"yes"})",
       "adapter.invalid", "Invalid discovery request."},
      {R"({"id":"","workspace_id":")" + workspace.id + R"("})", "adapter.invalid",
       "Invalid provider ID."},
      {R"({"id":")" + long_id + R"(","workspace_id":")" + workspace.id + R"("})", "adapter.invalid",
       "Invalid provider ID."},
      {R"({"id":"fake","workspace_id":"ws-0000000000000000"})", "workspace.unknown",
       "Unknown workspace."},
      {R"({"id":"nobody","workspace_id":")" + workspace.id + R"("})", "adapter.discovery_failed",
       "unknown or unready harness: nobody"},
  };
  for (const auto& c : cases) {
    const auto reply = reply_of(offer(query("adapter.models", c.payload)));
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Rejected) << c.payload;
    ASSERT_TRUE(reply.error) << c.payload;
    EXPECT_EQ(reply.error->code, c.code) << c.payload;
    EXPECT_EQ(reply.error->message, c.message) << c.payload;
    EXPECT_TRUE(reply.payload.empty());
  }

  // An id of 128 bytes is a valid id (of no adapter here); unknown keys are ignored.
  const auto longest = reply_of(
      offer(query("adapter.models", R"({"id":")" + std::string(128, 'a') + R"(","workspace_id":")" +
                                        workspace.id + R"(","other":1})")));
  ASSERT_TRUE(longest.error);
  // The same code as for "nobody" above: the id passed the length check and failed only because no
  // adapter has it.
  EXPECT_EQ(longest.error->code, "adapter.discovery_failed");

  // Calls the coordinator directly under another device key. The request itself is valid, so the
  // refusal can only come from who is asking.
  const auto stranger = coordinator->adapter_models_query(
      "device-2",
      query("adapter.models", R"({"id":"fake","workspace_id":")" + workspace.id + R"("})"));
  const auto refused = std::get<rpc::QueryReply>(*stranger.body);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "adapter.unauthorized");
  EXPECT_EQ(refused.error->message, "Authenticate to the Agent first.");
}

class CatalogCapacityTest : public AdapterTest {
 protected:
  CatalogCapacityTest() {
    // Runs up to and including the capacity, which gives one workspace more than the cache can
    // hold: w000 to w128 for a capacity of 128.
    for (std::size_t i = 0; i <= discovery::kCacheCapacity; ++i) {
      workspaces.push_back(open(fmt::format("w{:03}", i)));
    }
  }

  std::vector<WorkspaceDescriptor> workspaces;
};

TEST_F(CatalogCapacityTest, TheLongestUnfetchedCatalogMakesRoomForANewOne) {
  const auto& config = install("fake", listing_script(json::Array{model("m1")}));
  // Must be computed for the same configuration as the coordinator uses. With another fingerprint
  // the stored catalogs would not be found, and each query would start a refresh.
  const auto fingerprint =
      discovery::fingerprint(harness::RuntimeKey::with_environment(config, {}).fingerprint, 0);
  // 128 fresh stored catalogs; the first workspace's is the oldest.
  for (std::size_t i = 0; i < discovery::kCacheCapacity; ++i) {
    auto stored = AdapterModels::pending("fake", workspaces[i].id, 1);
    // Gives each catalog its own age, from 1000 ms for the first down to 873 ms for the last. All
    // are far from stale, and the order of eviction is fixed.
    stored.checked_at = clock.load() - 1000 + i;
    ASSERT_TRUE(store::save_discovery(*store_, fingerprint, stored));
    // Brings the catalog from the store into the cache. That no refresh starts shows it was found
    // there.
    EXPECT_FALSE(models("fake", workspaces[i].id).refreshing);
  }
  // From now on the store holds other versions, so a catalog read again is recognisable.
  for (std::size_t i : {0, 1}) {
    auto marked = AdapterModels::pending("fake", workspaces[i].id, 2);
    marked.checked_at = clock.load() - 1000 + i;
    marked.default_model_id = "marked";
    ASSERT_TRUE(store::save_discovery(*store_, fingerprint, marked));
  }

  // Nothing is stored for this workspace, so it needs a refresh and a place in the full cache. The
  // first workspace's catalog has the lowest checked_at and makes way.
  EXPECT_TRUE(models("fake", workspaces[discovery::kCacheCapacity].id).refreshing);
  // Has to be checked before the first workspace. Reading that one back needs a place again, and
  // this catalog, now the oldest, would be the one to go.
  EXPECT_FALSE(models("fake", workspaces[1].id).default_model_id);         // still cached
  EXPECT_EQ(models("fake", workspaces[0].id).default_model_id, "marked");  // read again
}

TEST_F(CatalogCapacityTest, WithEveryCatalogRefreshingANewOneIsRefused) {
  // Long enough to outlast the 128 queries on a slow machine; the test ends the hang itself.
  settings.discovery_limit = std::chrono::seconds(60);
  rebuild();
  auto script = listing_script({});
  script["methods"]["health"] = json::Object{{"silent", true}};
  install("quiet", script);
  for (std::size_t i = 0; i < discovery::kCacheCapacity; ++i) {
    // Each of these must be refreshing, since a single idle entry could be evicted and the next
    // query would then be accepted.
    EXPECT_TRUE(models("quiet", workspaces[i].id).refreshing);
  }
  const auto reply = models_reply("quiet", workspaces[discovery::kCacheCapacity].id);
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Rejected);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, "adapter.discovery_failed");
  EXPECT_EQ(reply.error->message, "Model discovery is busy. Try again shortly.");

  // Shutdown waits for the two refreshes that talk to the adapter; cutting the adapter off ends
  // them, and the queued ones then end unrun.
  const auto started = std::chrono::steady_clock::now();
  // Runs on its own thread because it blocks until the running refreshes end, and this thread has
  // to end them.
  std::thread stopping([&] { coordinator->begin_shutdown(); });
  while (!coordinator->shutting_down()) std::this_thread::yield();
  for (const auto& key : coordinator->pool().provider_keys("quiet")) {
    // The callback that would open a new connection fails on purpose, so only an adapter that is
    // already running is returned and none is started during shutdown.
    auto open = coordinator->pool().acquire(key, [] {
      return support::Expected<std::shared_ptr<harness::SharedBridge>, Error>(
          support::unexpected(std::string("none")));
    });
    if (open) (*open)->client()->fail_transport();
  }
  stopping.join();
  coordinator->shutdown();
  // Far below the 60 s limit set above, so the refreshes ended because the adapter was cut off and
  // not because their time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
