/*
 * Checks that model snapshots are cached per harness and workspace and returned only for the
 * fingerprint they were saved under. Saving again for the same pair replaces the row, and
 * invalidating a harness drops all its rows and raises its generation. A separate revision counter
 * covers the whole store and survives reopening. Tests read through the helpers, which report a
 * failed read, and count rows to tell a miss from a deletion.
 */
#include "store/discovery_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

using agent_protocol_contracts::discovery::ModelDiscovery;

// Sets fields beyond those of a pending entry so that a lossy save would show up in the
// comparison; the revision tells two snapshots of one workspace apart.
AdapterModels snapshot(std::string harness, std::string workspace, std::uint64_t revision) {
  AdapterModels models = AdapterModels::pending(std::move(harness), std::move(workspace), revision);
  models.model_discovery = ModelDiscovery::available;
  models.default_model_id = "m1";
  models.checked_at = 1'700'000'000'000;
  return models;
}

class DiscoveryCacheTest : public testing::StoreTest {
 protected:
  // A failed read fails the test here and then looks like a miss, so a test expecting a miss
  // cannot pass on an error.
  std::optional<AdapterModels> load(std::string_view harness, std::string_view workspace,
                                    std::string_view fingerprint) {
    auto loaded = load_discovery(*store, harness, workspace, fingerprint);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? *loaded : std::nullopt;
  }
  std::uint64_t generation(std::string_view harness) {
    auto read = discovery_generation(*store, harness);
    EXPECT_TRUE(read.has_value()) << read.error().message;
    // No test expects 999, so a failed read cannot be taken for a real generation.
    return read ? *read : 999;
  }
};

TEST_F(DiscoveryCacheTest, SnapshotsAreFoundOnlyUnderTheirFingerprint) {
  const AdapterModels first = snapshot("codex", "w1", 1);
  ASSERT_TRUE(save_discovery(*store, "abcd:0", first).has_value());
  EXPECT_EQ(load("codex", "w1", "abcd:0"), first);
  EXPECT_EQ(load("codex", "w1", "abcd:1"), std::nullopt);
  EXPECT_EQ(load("codex", "w2", "abcd:0"), std::nullopt);

  // The new fingerprint is not part of the row's key: this save overwrites the first snapshot,
  // which can then no longer be found.
  const AdapterModels second = snapshot("codex", "w1", 2);
  ASSERT_TRUE(save_discovery(*store, "ef01:0", second).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovery_catalogs"), 1);
  EXPECT_EQ(load("codex", "w1", "abcd:0"), std::nullopt);
  EXPECT_EQ(load("codex", "w1", "ef01:0"), second);

  // A snapshot cut off in the middle of its JSON counts as a miss, not as a failed read.
  exec("UPDATE discovery_catalogs SET snapshot = '{\"id\":'");
  EXPECT_EQ(load("codex", "w1", "ef01:0"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovery_catalogs"), 1);  // kept until overwritten
}

TEST_F(DiscoveryCacheTest, InvalidationRaisesTheGeneration) {
  EXPECT_EQ(generation("codex"), 0u);
  ASSERT_TRUE(save_discovery(*store, "k:0", snapshot("codex", "w1", 1)).has_value());
  ASSERT_TRUE(save_discovery(*store, "k:0", snapshot("codex", "w2", 2)).has_value());
  ASSERT_TRUE(save_discovery(*store, "k:0", snapshot("claude", "w1", 3)).has_value());

  auto removed = invalidate_discovery(*store, "codex");
  ASSERT_TRUE(removed.has_value());
  // The workspaces come back in no promised order, so they are sorted before comparing.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(generation("codex"), 1u);
  EXPECT_EQ(generation("claude"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovery_catalogs WHERE harness = 'codex'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discovery_catalogs WHERE harness = 'claude'"), 1);

  // The generation rises from 1 to 2 although there was nothing left to remove.
  removed = invalidate_discovery(*store, "codex");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(generation("codex"), 2u);
}

TEST_F(DiscoveryCacheTest, RevisionsCountFromOneAcrossOpenings) {
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    auto revision = next_discovery_revision(*store);
    ASSERT_TRUE(revision.has_value()) << revision.error().message;
    EXPECT_EQ(*revision, expected);
  }
  // The first store is closed before the database is opened again, so the 4 can only come from
  // what was stored.
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value());
  store.emplace(std::move(*reopened));
  EXPECT_EQ(*next_discovery_revision(*store), 4u);
}

TEST_F(DiscoveryCacheTest, NegativeCountersFailTheRead) {
  // A generation of -1 has no unsigned value, so the read fails and does not wrap.
  exec("INSERT INTO discovery_generations VALUES ('codex', -1)");
  EXPECT_FALSE(discovery_generation(*store, "codex").has_value());
  // The counter is not recreated when its row is gone; asking for a revision then fails.
  exec("DELETE FROM discovery_clock");
  auto revision = next_discovery_revision(*store);
  ASSERT_FALSE(revision.has_value());
  EXPECT_EQ(revision.error().message, "query returned no rows");
}

}  // namespace
}  // namespace orbivel_agent::store
