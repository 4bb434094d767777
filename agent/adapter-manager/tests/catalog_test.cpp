// The catalog document: parsing, validation, lookups, the built-in copy and the writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"

namespace orbivel_adapter_manager::catalog {
namespace {

namespace json = support::json;
using testing::at;
using testing::catalog_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::valid_package_value;

// Each change pairs a path of member names with the value to put there. Changes go in order onto a
// fresh valid package, so variants share no state. For example {{"compatibility", "bridge",
// "max"}, 1} rewrites one nested number and leaves the rest valid, which ties a failure to that
// change.
json::Value with(
    std::initializer_list<std::pair<std::initializer_list<std::string_view>, json::Value>>
        changes) {
  json::Value v = valid_package_value();
  for (const auto& [path, value] : changes) at(v, path) = value;
  return v;
}

TEST(CatalogParse, SizeLimitComesBeforeReading) {
  std::string text = catalog_text({valid_package_value()});
  // Trailing spaces are legal JSON whitespace, so the padding alters the length and nothing else.
  // The unsigned subtraction needs the one-package text to be no longer than the limit. At exactly
  // kMaxCatalogBytes the text still parses; the one space added below tips it over.
  text.append(kMaxCatalogBytes - text.size(), ' ');
  EXPECT_TRUE(Catalog::parse(text));
  text.push_back(' ');
  EXPECT_EQ(Catalog::parse(text).error().message, "catalog exceeds size limit");
}

// A failure while reading has two layers: a fixed outer message, and exactly one cause that holds
// the detail. A null cause marks text that must parse.
TEST(CatalogParse, ReaderFailuresAreInvalidCatalogJsonWithTheCause) {
  struct Case {
    std::string text;
    const char* cause;
  };
  // One case cuts the last character, the closing brace, off this text and appends a second "id"
  // member. The text must therefore end with the brace itself, without a newline after it.
  const std::string package = testing::text_of(valid_package_value());
  // The first two cases set the rule for what may follow the document: whitespace is accepted,
  // other characters are not. The last one nests 200 arrays, which must end in an error and not in
  // unbounded recursion.
  const std::vector<Case> cases = {
      {catalog_text({}) + " \r\n\t", nullptr},
      {catalog_text({}) + " x", "trailing characters"},
      {"[1", "EOF while parsing"},
      {"7", "invalid type: integer `7`, expected struct Catalog"},
      {R"({"agent_support":{"status":"supported"}})", "missing field `adapters`"},
      {R"({"adapters":[]})", "missing field `agent_support`"},
      {R"({"agent_support":{"status":"supported"},"adapters":[1]})",
       "invalid type: integer `1`, expected struct Package"},
      {R"({"agent_support":{"status":"supported"},"adapters":{}})", "invalid type: map"},
      {catalog_text({}, R"({})"), "missing field `status`"},
      {catalog_text({}, R"({"status":"supported","status":"supported"})"),
       "duplicate field `status`"},
      {catalog_text({}, R"({"status":"unknown"})"),
       "unknown variant `unknown`, expected `supported` or `update_required`"},
      {catalog_text({}, R"("supported")"),
       "invalid type: string \"supported\", expected internally tagged enum AgentSupport"},
      {catalog_text({}, R"({"status":"update_required"})"), "missing field `minimum_version`"},
      {catalog_text({}, R"({"status":"update_required","minimum_version":null})"),
       "invalid type: null"},
      {R"({"agent_support":{"status":"supported"},"adapters":[)" +
           package.substr(0, package.size() - 1) + R"(,"id":"x"}]})",
       "duplicate field `id`"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto catalog = Catalog::parse(c.text);
    if (c.cause == nullptr) {
      EXPECT_TRUE(catalog) << c.text << ": " << catalog.error().chain();
      continue;
    }
    // The assertion stops the test here on an unexpected success, because the lines below read the
    // error.
    ASSERT_FALSE(catalog) << c.text;
    EXPECT_EQ(catalog.error().message, "invalid catalog JSON") << c.text;
    ASSERT_EQ(catalog.error().causes.size(), 1u);
    // A prefix match leaves the reader free to add detail after the cause, as with "invalid type:
    // map", where the table gives no more than the start.
    EXPECT_THAT(catalog.error().causes[0], StartsWith(c.cause)) << c.text;
  }
}

// An extra member is planted at three levels: "x" in the document, "z" in agent_support and
// "future" in the package. Tolerating them lets a newer catalog add fields without breaking an
// agent that does not know them.
TEST(CatalogParse, UnknownMembersAreIgnoredAtEveryRecordLevel) {
  json::Value package = valid_package_value();
  at(package, {"future"}) = json::Array{1, 2};
  auto catalog = Catalog::parse(
      R"({"x":{"y":1},"agent_support":{"status":"supported","z":true},"adapters":[)" +
      testing::text_of(package) + "]}");
  ASSERT_TRUE(catalog) << catalog.error().chain();
  EXPECT_EQ(catalog->adapters.size(), 1u);
}

TEST(CatalogValidate, AgentSupportRules) {
  struct Case {
    std::string text;
    const char* error;
  };
  // With "supported" the minimum version may be absent or null, but a value that is present must
  // still be a full version, so "1.2" fails there too. The last case also gives its package the id
  // "../x" and still expects the agent-support message, which fixes the order in which the two are
  // reported.
  const std::vector<Case> cases = {
      {catalog_text({}, R"({"status":"supported"})"), nullptr},
      {catalog_text({}, R"({"status":"supported","minimum_version":null})"), nullptr},
      {catalog_text({}, R"({"status":"supported","minimum_version":"0.1.15"})"), nullptr},
      {catalog_text({}, R"({"status":"supported","minimum_version":"1.2"})"),
       "invalid minimum Agent version"},
      {catalog_text({}, R"({"status":"update_required","minimum_version":"0.2.0"})"), nullptr},
      {catalog_text({}, R"({"status":"update_required","minimum_version":"x"})"),
       "invalid minimum Agent version"},
      {catalog_text({with({{{"id"}, "../x"}})},
                    R"({"status":"update_required","minimum_version":"0.2.0"})"),
       "unsupported Agent must not receive adapters"},
  };
  for (const auto& c : cases) {
    auto catalog = Catalog::parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(catalog) << c.text << ": " << catalog.error().chain();
    } else {
      ASSERT_FALSE(catalog) << c.text;
      EXPECT_EQ(catalog.error().message, c.error);
    }
  }
}

TEST(CatalogValidate, PairsOfIdAndPlatformAreUnique) {
  const auto a = valid_package_value();
  const auto a_mac = with({{{"platform"}, "macos-arm64"}});
  // Version and provider differ from the first package, but id and platform are the same, so this
  // counts as a repeat.
  const auto a_again = with({{{"version"}, "9.9.9"}, {{"provider"}, "other"}});
  const auto b_same_provider = with({{{"id"}, "other"}});
  const auto broken = with({{{"notices"}, json::Array{}}});

  // Sharing just one half of the pair is allowed: a_mac has the id of a on another platform, and
  // b_same_provider has its platform under another id.
  EXPECT_TRUE(Catalog::parse(catalog_text({a, a_mac, b_same_provider})));
  EXPECT_EQ(Catalog::parse(catalog_text({a, a_mac, a_again})).error().message,
            "duplicate provider/target in catalog");
  // The third package's own error comes before the fourth's repeat of the first.
  EXPECT_EQ(Catalog::parse(catalog_text({a, a_mac, broken, a_again})).error().message,
            "package notices required");
}

TEST(CatalogLookup, FindAndAvailableFollowTheHostAndDocumentOrder) {
  const Host host = agent_host();
  const auto a = valid_package_value();
  const auto a_mac = with({{{"platform"}, "macos-arm64"}});
  // The upper bridge bound drops to 1, below the bridge version 2 that agent_host() sends in the
  // catalog query of the HTTP tests. The package fits the platform but not the bridge.
  const auto b_old_bridge = with({{{"id"}, "b"}, {{"compatibility", "bridge", "max"}, 1}});
  const auto c = with({{{"id"}, "c"}});
  // The macOS package stands before the Linux one with the same id, so a lookup that stopped at
  // the first matching id would return the wrong platform.
  auto catalog = Catalog::parse(catalog_text({c, a_mac, b_old_bridge, a}));
  ASSERT_TRUE(catalog) << catalog.error().chain();

  auto found = catalog->find("codex", host);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->platform, "linux-x64");
  // The two errors tell apart a package that exists for this platform but cannot run on this host,
  // and an id with no package for the platform at all. The macOS-only catalog below falls in the
  // second group.
  EXPECT_EQ(catalog->find("b", host).error().message, "bridge version incompatible");
  EXPECT_EQ(catalog->find("missing", host).error().message, "provider unavailable for this target");

  auto mac_only = Catalog::parse(catalog_text({a_mac}));
  EXPECT_EQ(mac_only->find("codex", host).error().message, "provider unavailable for this target");

  // From c, a_mac, b and a, the filter drops a_mac for its platform and b for its bridge range.
  // What remains keeps document order, so c comes before codex.
  auto usable = catalog->available(host);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0]->id, "c");
  EXPECT_EQ(usable[1]->id, "codex");
}

TEST(BuiltinCatalog, ParsesAndOffersNothingToThisAgent) {
  auto catalog = Catalog::parse(builtin_catalog_text());
  ASSERT_TRUE(catalog) << catalog.error().chain();
  ASSERT_EQ(catalog->adapters.size(), 4u);
  EXPECT_EQ(catalog->agent_support.status, AgentSupport::Status::supported);
  EXPECT_FALSE(catalog->agent_support.minimum_version);
  // The escape is a typographic apostrophe outside ASCII, so this also checks that the built-in
  // text keeps its encoding through parsing.
  EXPECT_EQ(catalog->adapters[1].description, "Anthropic\u2019s coding agent");
  EXPECT_TRUE(builtin_catalog_text().ends_with("}\n"));

  const Host host = agent_host();
  EXPECT_TRUE(catalog->available(host).empty());
  for (const Package& p : catalog->adapters) {
    // Packages for other platforms are skipped because find would answer "provider unavailable for
    // this target" for them, and the bridge message is the one under test.
    if (p.platform == host.platform) {
      EXPECT_EQ(catalog->find(p.id, host).error().message, "bridge version incompatible");
    }
  }
}

TEST(CatalogWriters, CacheFormSortsKeysAndDropsThePackageSchema) {
  json::Value package = valid_package_value();
  // The source leaves out executable_files on purpose. The cache text below must show it as an
  // empty array, so the writer spells out defaults.
  at(package, {"runtime", "preparation"}) = *json::parse(
      R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files"})");
  at(package, {"compatibility", "required_host_capabilities"}).push_back("runtime.preparation.v1");
  auto catalog = Catalog::parse(catalog_text({package}));
  ASSERT_TRUE(catalog) << catalog.error().chain();

  const std::string text = cache_text(*catalog);
  // agent_support keeps status before minimum_version, while the package members are sorted:
  // archive_bytes, then authentication.
  EXPECT_THAT(
      text,
      StartsWith(
          R"({"agent_support":{"status":"supported","minimum_version":null},"adapters":[{"archive_bytes":1024,"authentication":)"));
  // Only the package's own schema goes; the preparation keeps its own.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"("schema_version":2)")));
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("preparation":{"executable_files":[],"format":"files","schema_version":1,"source":{"path":"rt","type":"bundled"}})"));

  // Reading the cache text back must give an equal catalog. As the package's schema_version was
  // not written, the value 2 checked below has to be supplied by the parser.
  auto again = Catalog::parse(text);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *catalog);
  EXPECT_EQ(again->adapters[0].schema_version, 2u);
}

TEST(CatalogWriters, AgentSupportIsWrittenStatusFirstWithNullMinimum) {
  AgentSupport update{AgentSupport::Status::update_required, "0.2.0"};
  // The two writers differ in member order. The value form comes out sorted, with minimum_version
  // first, while write_text puts status first and writes an unset minimum as null.
  EXPECT_EQ(json::to_text(agent_support_value(update)),
            R"({"minimum_version":"0.2.0","status":"update_required"})");
  EXPECT_EQ(json::write_text(AgentSupport{}), R"({"status":"supported","minimum_version":null})");
}

}  // namespace
}  // namespace orbivel_adapter_manager::catalog
