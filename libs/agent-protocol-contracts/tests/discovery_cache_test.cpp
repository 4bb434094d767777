/*
 * Drives a DiscoveryCache through its two entrances, raw replies by accept_reply and built
 * snapshots by accept, then checks which snapshots, accepted keys and adapter list are left. The
 * helpers make well-formed input with the library's own writers, so a refusal of it comes from a
 * rule of the cache and not from bad text. Three outcomes of accept_reply are kept apart: an error
 * text, false for a reply that is not taken, and true for a change. Each test builds its own
 * cache, and within a test the order of the calls is what is being tested.
 */
#include "agent_protocol_contracts/discovery_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent_protocol_contracts::discovery {
namespace {

// Starts from a pending snapshot, so tests differ just in key, revision and checked_at. Leaving
// checked_at out marks a pair whose discovery never completed, which eviction treats as the first
// to go.
AdapterModels snapshot(std::string id, std::string workspace, std::uint64_t revision,
                       std::optional<std::uint64_t> checked_at = std::nullopt) {
  AdapterModels m = AdapterModels::pending(std::move(id), std::move(workspace), revision);
  m.checked_at = checked_at;
  return m;
}

std::string list_payload(std::initializer_list<const char*> harnesses) {
  std::vector<AdapterDescriptor> list;
  for (const char* h : harnesses) list.push_back({h, h, "", {}});
  return write_adapter_list(list);
}

TEST(DiscoveryCache, PayloadSizeIsCheckedFirst) {
  DiscoveryCache cache;
  // Exactly the limit: padded with white space after a valid snapshot, so it reads.
  std::string at_limit = write_adapter_models(snapshot("A", "W", 1));
  // The resize pads because the written snapshot is shorter than the limit; a longer one would be
  // cut here and no longer parse.
  at_limit.resize(kMaxDiscoveryPayloadBytes, ' ');
  EXPECT_EQ(cache.accept_reply("adapter.models", at_limit).value(), true);

  std::string over = at_limit + " ";
  // The unknown name matters: were the name matched before the size, "something.else" would give
  // false instead of this error.
  for (const char* method : {"adapter.models", "adapters.list", "something.else"}) {
    const auto result = cache.accept_reply(method, over);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error(), "Discovery snapshot is too large.");
  }
  EXPECT_EQ(cache.snapshots().size(), 1u);
}

TEST(DiscoveryCache, ReaderFailuresBecomeFixedTextsAndChangeNothing) {
  DiscoveryCache cache;
  ASSERT_TRUE(cache.accept_reply("adapters.list", list_payload({"A"})));
  ASSERT_TRUE(cache.accept_reply("adapter.models", write_adapter_models(snapshot("A", "W", 1))));
  // Both parts of the cache hold something before the bad replies, so a reader failure that
  // cleared or half replaced them would show in the final comparison.
  const auto before_list = cache.adapters();
  const auto before_snapshots = cache.snapshots();

  // An object where a list is due, an element without display_name, cut-off JSON and no text at
  // all give the same fixed message.
  for (const char* payload : {"{}", R"([{"harness":"A","description":"","models":[]}])", "[", ""}) {
    const auto result = cache.accept_reply("adapters.list", payload);
    ASSERT_FALSE(result) << payload;
    EXPECT_EQ(result.error(), "Invalid adapter list.");
  }
  for (const char* payload : {"[]", R"({"schemaVersion":2})", "null"}) {
    const auto result = cache.accept_reply("adapter.models", payload);
    ASSERT_FALSE(result) << payload;
    EXPECT_EQ(result.error(), "Invalid discovery snapshot.");
  }
  EXPECT_EQ(cache.adapters(), before_list);
  EXPECT_EQ(cache.snapshots(), before_snapshots);
}

TEST(DiscoveryCache, MethodNamesMatchWhole) {
  DiscoveryCache cache;
  for (const char* method :
       {"adapters.list ", "Adapters.list", "adapter.Models", "adapter.models.changed", ""}) {
    // The payload is not JSON, so getting false rather than an error shows that an unmatched name
    // ends the call before the payload is read.
    EXPECT_EQ(cache.accept_reply(method, "not json").value(), false) << method;
  }
  EXPECT_FALSE(cache.adapters());
}

TEST(DiscoveryCache, RefusesWrongVersionAndEmptyNames) {
  DiscoveryCache cache;
  for (auto m : {snapshot("A", "W", 1), snapshot("", "W", 1), snapshot("A", "", 1)}) {
    for (std::uint32_t version : {1u, 2u, 3u}) {
      m.schema_version = version;
      // Of the nine combinations just A/W with version 2 is acceptable and skipped. The other
      // eight parse well, so they come back as false and not as a reader error.
      const bool acceptable = version == 2 && !m.id.empty() && !m.workspace_id.empty();
      if (acceptable) continue;
      const auto result = cache.accept_reply("adapter.models", write_adapter_models(m));
      ASSERT_TRUE(result);
      EXPECT_FALSE(*result);
    }
  }
  EXPECT_TRUE(cache.snapshots().empty());
  EXPECT_TRUE(cache.accepted_keys().empty());
}

TEST(DiscoveryCache, RevisionsNeverRollBack) {
  DiscoveryCache cache;
  auto first = snapshot("A", "W", 9);
  // The flag tells the two revision 9 snapshots apart, as nothing else in them differs.
  first.refreshing = true;
  EXPECT_TRUE(cache.accept(first));
  // Same revision: the later arrival wins.
  EXPECT_TRUE(cache.accept(snapshot("A", "W", 9)));
  EXPECT_FALSE(cache.snapshot("A", "W")->refreshing);
  EXPECT_FALSE(cache.accept(snapshot("A", "W", 5)));
  EXPECT_EQ(cache.snapshot("A", "W")->revision, 9u);
  EXPECT_TRUE(cache.accept(snapshot("A", "W", 10)));
  EXPECT_EQ(cache.snapshot("A", "W")->revision, 10u);
}

TEST(DiscoveryCache, AfterANewConnectionTheNextSnapshotReplacesWhateverItsRevision) {
  DiscoveryCache cache;
  ASSERT_TRUE(cache.accept(snapshot("A", "W", 9)));
  ASSERT_TRUE(cache.accept(snapshot("B", "W", 3)));
  // Forgets which pairs were accepted but keeps the snapshots readable. The revision check applies
  // again once a pair is accepted anew: 5 replaces 9, and then 4 is refused against 5.
  cache.clear_accepted_keys();
  EXPECT_EQ(cache.snapshots().size(), 2u);
  EXPECT_TRUE(cache.accept(snapshot("A", "W", 5)));
  EXPECT_EQ(cache.snapshot("A", "W")->revision, 5u);
  EXPECT_FALSE(cache.accept(snapshot("A", "W", 4)));
  // B was not offered again, so it stays outside the accepted pairs.
  EXPECT_EQ(cache.accepted_keys(), (std::set<DiscoveryCache::Key>{{"A", "W"}}));
}

TEST(DiscoveryCache, AdapterListDropsSnapshotsOfUnlistedAdapters) {
  DiscoveryCache cache;
  for (const char* id : {"A", "B"}) {
    for (const char* ws : {"W1", "W2"}) ASSERT_TRUE(cache.accept(snapshot(id, ws, 1)));
  }
  // A is not in the list, so its two snapshots and keys go, while B keeps both of its own. C is
  // listed without any snapshot and gains none.
  EXPECT_EQ(cache.accept_reply("adapters.list", list_payload({"B", "C"})).value(), true);
  EXPECT_EQ(cache.snapshots().size(), 2u);
  EXPECT_FALSE(cache.snapshot("A", "W1"));
  EXPECT_TRUE(cache.snapshot("B", "W2"));
  EXPECT_EQ(cache.accepted_keys().size(), 2u);
  // The same list again still counts as a change.
  EXPECT_EQ(cache.accept_reply("adapters.list", list_payload({"B", "C"})).value(), true);

  // An empty list is still a received list: adapters() then holds an empty vector, unlike the
  // absent value of a cache that never got one.
  EXPECT_EQ(cache.accept_reply("adapters.list", "[]").value(), true);
  EXPECT_TRUE(cache.snapshots().empty());
  EXPECT_TRUE(cache.accepted_keys().empty());
  ASSERT_TRUE(cache.adapters());
  EXPECT_TRUE(cache.adapters()->empty());
}

TEST(DiscoveryCache, EvictsFirstUncheckedThenOldestChecked) {
  DiscoveryCache cache;
  // Fills the cache to its limit of 64. The two-digit ids make key order equal to number order. An
  // ASSERT that fails in here leaves just the lambda, which is why the size is asserted again
  // after the call.
  auto fill = [&](auto checked_at_of) {
    for (int i = 0; i < 64; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "a%02d", i);
      ASSERT_TRUE(cache.accept(snapshot(id, "W", 1, checked_at_of(i))));
    }
  };
  // a10 and a20 never completed discovery.
  fill([](int i) -> std::optional<std::uint64_t> {
    if (i == 10 || i == 20) return std::nullopt;
    // Times fall as ids rise, from 1000 for a00 to 937 for a63, so evicting in key order would
    // pick the wrong victim.
    return 1000 - i;
  });
  ASSERT_EQ(cache.snapshots().size(), 64u);
  EXPECT_TRUE(cache.accept(snapshot("a30", "W", 2, 1)));  // a stored pair evicts nothing
  EXPECT_EQ(cache.snapshots().size(), 64u);
  // The unchecked ones go first, in key order.
  for (const char* victim : {"a10", "a20"}) {
    // The newcomers carry 5000, later than any stored time, so none of them becomes the next
    // victim.
    EXPECT_TRUE(cache.accept(snapshot(std::string("z") + victim, "W", 1, 5000)));
    EXPECT_EQ(cache.snapshots().size(), 64u);
    EXPECT_FALSE(cache.snapshot(victim, "W")) << victim;
    EXPECT_FALSE(cache.accepted_keys().contains({victim, "W"})) << victim;
  }
  // Then the smallest checkedAt: a30 was replaced with 1, then a63 has 937.
  for (const char* victim : {"a30", "a63", "a62"}) {
    EXPECT_TRUE(cache.accept(snapshot(std::string("z") + victim, "W", 1, 5000)));
    EXPECT_FALSE(cache.snapshot(victim, "W")) << victim;
  }
  // a61 holds 939, the next smallest after a62 with 938, so it is still there after three
  // evictions.
  EXPECT_TRUE(cache.snapshot("a61", "W"));
}

TEST(DiscoveryCache, EvictionTiesGoToTheFirstKey) {
  DiscoveryCache cache;
  for (int i = 0; i < 64; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "b%02d", i);
    // b00 to b31 get 7 and b32 to b63 get 3, so the oldest time is shared by 32 entries, of which
    // b32 has the first key.
    ASSERT_TRUE(cache.accept(snapshot(id, "W", 1, i < 32 ? 7 : 3)));
  }
  // The newcomer's time of 1 is below every stored one. If it were a candidate itself, it would be
  // dropped and b32 would stay.
  EXPECT_TRUE(cache.accept(snapshot("c", "W", 1, 1)));
  EXPECT_FALSE(cache.snapshot("b32", "W"));
  EXPECT_TRUE(cache.snapshot("b33", "W"));
}

}  // namespace
}  // namespace agent_protocol_contracts::discovery
