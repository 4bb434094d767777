/*
 * Checks which configured adapters can be listed, chosen by default and launched, and what part of
 * a configuration goes to the adapter process. The registry is built from a table of ids and
 * configurations, and readiness decides what it shows.
 */
#include "harness/registry.hpp"

#include <gtest/gtest.h>

namespace orbivel_agent::harness {
namespace {

// The program path is built from the id, so a launch result shows which entry it came from.
HarnessConfig config(std::string id, bool ready) {
  HarnessConfig c = HarnessConfig::opencode("/bin/" + id, "/work", "/work");
  c.harness = id;
  c.ready = ready;
  return c;
}

TEST(AdapterRegistry, EmptyTableHasNothingToLaunch) {
  AdapterRegistry registry({});
  EXPECT_TRUE(registry.available().empty());
  EXPECT_FALSE(registry.launch("opencode"));
  EXPECT_FALSE(registry.default_adapter());
}

TEST(AdapterRegistry, OnlyReadyConfigurationsAreVisibleInByteOrder) {
  AdapterRegistry registry({{"b", config("b", true)},
                            {"a", config("a", false)},
                            {"ab", config("ab", true)},
                            {"\xc3\xa9", config("e", true)}});
  // "a" would sort first but is not ready, so the default is the next id, "ab".
  EXPECT_EQ(registry.default_adapter(), "ab");
  // The last key starts with byte 0xc3, which sorts after "b" only when bytes compare as unsigned.
  EXPECT_EQ(registry.available(), (std::vector<std::string>{"ab", "b", "\xc3\xa9"}));
  EXPECT_FALSE(registry.launch("a"));
  auto launched = registry.launch("b");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->first.program, "/bin/b");
  EXPECT_TRUE(launched->second.empty());
}

TEST(HarnessConfig, OpencodeAndItsProcessPart) {
  auto c = HarnessConfig::opencode("/opt/adapter", "/home/u", "/home/w");
  EXPECT_EQ(c.harness, "opencode");
  EXPECT_TRUE(c.ready);
  EXPECT_TRUE(c.args.empty());
  c.args = {"--stdio"};
  // Taken after args was changed, so the process part must carry the new arguments.
  const AdapterConfig a = c.adapter();
  EXPECT_EQ(a.program, "/opt/adapter");
  EXPECT_EQ(a.args, std::vector<std::string>{"--stdio"});
  EXPECT_EQ(a.working_directory, "/home/u");
  EXPECT_FALSE(a.debug_address);
  EXPECT_FALSE(a.diagnostics);
}

}  // namespace
}  // namespace orbivel_agent::harness
