// The catalog service client: the query, the cache record, freshness and conditional refresh.
#include <gtest/gtest.h>

#include "orbivel_adapter_manager/remote/remote_catalog.hpp"
#include "package_fixture.hpp"
#include "store_fixture.hpp"
#include "support/files/bounded_read.hpp"

namespace orbivel_adapter_manager::remote {
namespace {

// Runs the catalog client against scripted answers held in memory and checks what it asks for,
// what it stores and what it refuses. A test queues answers in ScriptedService and passes it to
// refresh, which calls get; that call notes the URL and tag, takes the first answer and wraps its
// text in a Body that hands out bytes piece by piece. The Remote fixture supplies the client and a
// cache path in a temporary directory, and the tests inspect the cache file's bytes after each
// refresh.
class Body : public archive::ByteSource {
 public:
  explicit Body(std::string data) : data_(std::move(data)) {}
  // Gives as many bytes as fit or remain, so 10 bytes read through a 4-byte buffer come as 4, 4, 2
  // and then 0, which marks the end.
  Expected<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - offset_);
    std::copy(data_.begin() + offset_, data_.begin() + offset_ + n, out.begin());
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  // Never passes the size of data_, which keeps the unsigned subtraction in read from wrapping.
  std::size_t offset_ = 0;
};

// The service's answers, one per request, and the requests it saw.
class ScriptedService : public CatalogClient {
 public:
  // The tests fill this by position, so the order of the fields matters.
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> cache_control;
  };
  Expected<CatalogResponse> get(const boost::urls::url& url,
                                const std::optional<std::string>& if_none_match) override {
    // Noted before the check for an answer, so a request that fails is recorded as well.
    requests.emplace_back(std::string(url.buffer()), if_none_match);
    // An empty queue stands for a service that cannot be reached.
    if (answers.empty()) return fail("connection refused");
    // Copied because the erase that follows destroys the queued element.
    Answer a = answers.front();
    answers.erase(answers.begin());
    // The order here differs from Answer, with the body last. Body keeps its own copy of the text
    // and the response owns the Body.
    return CatalogResponse{a.status, a.etag, a.cache_control, std::make_unique<Body>(a.body)};
  }
  std::vector<Answer> answers;
  // Each entry pairs the URL with the tag sent for If-None-Match; no value means the request was
  // unconditional.
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;
};

// Plain HTTP is accepted here only because the address is loopback.
constexpr const char* kEndpoint = "http://127.0.0.1:9/catalog/v2/catalog";

class Remote : public ::testing::Test {
 protected:
  // Each call makes a new client over the same cache path, so what one client stores another can
  // load. The result is dereferenced unchecked, which relies on these arguments being valid.
  RemoteCatalog client() const {
    return *RemoteCatalog::create(kEndpoint, cache(), catalog::agent_host(), "0.1.15");
  }
  std::filesystem::path cache() const { return temp_ / "adapters/catalog-cache.json"; }
  // Call it only once a cache file exists, since a failed read is not checked.
  std::string cache_bytes() const {
    return *support::files::read_bounded(cache(), kMaxCacheBytes,
                                         support::files::ModeRepair::leave);
  }
  testing::TempDir temp_;
};

TEST_F(Remote, QueryDescribesThisAgentInOrder) {
  // The member order and the encoding of commas as %2C are part of the expected text, and the same
  // URL is later stored as the cache's source.
  EXPECT_EQ(client().endpoint().buffer(),
            std::string(kEndpoint) +
                "?os=linux&arch=x64&agent_version=0.1.15&bridge_version=2&grammar_version=1"
                "&capabilities=approvals%2Cquestions%2Cruntime.preparation.v1%2Cstream.text");
  const auto host = catalog::agent_host();
  EXPECT_EQ(RemoteCatalog::create("http://example.com/c", cache(), host, "0.1.15").error().message,
            "download URL requires HTTPS (or loopback HTTP) without credentials or fragment");
  // A bare question mark with nothing after it already counts as a query.
  EXPECT_EQ(
      RemoteCatalog::create("https://example.com/c?", cache(), host, "0.1.15").error().message,
      "catalog endpoint must not contain a query");
  EXPECT_EQ(RemoteCatalog::create(kEndpoint, cache(), host, "v1").error().message,
            "invalid Agent version");
  auto odd = host;
  // Without a hyphen there is no architecture to put in the query.
  odd.platform = "linux";
  EXPECT_EQ(RemoteCatalog::create(kEndpoint, cache(), odd, "0.1.15").error().message,
            "expected OS-architecture platform");
}

TEST(MaxAge, FirstWellFormedDirectiveCappedAtADay) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t seconds;
  };
  // The fallback is 3600 seconds and the cap 86400, so 999999 becomes 86400. A number too long for
  // 64 bits is malformed and gets the fallback, not the cap. The name is matched in lower case
  // with no spaces around the equals sign, a bad directive is passed over for a later good one
  // (abc, then 120), and a control character in the header also leads to the fallback.
  for (const Case& c :
       {Case{"public, max-age=300", 300}, Case{"max-age=0", 0}, Case{"max-age=999999", 86400},
        Case{"MAX-AGE=60", 3600}, Case{"max-age = 60", 3600}, Case{"max-age=-5", 3600},
        Case{"max-age=abc, max-age=120", 120}, Case{"max-age=+7", 7}, Case{"max-age=\"5\"", 3600},
        Case{"max-age=99999999999999999999", 3600}, Case{std::nullopt, 3600},
        Case{"max-age=5\x01", 3600}}) {
    EXPECT_EQ(max_age_of(c.header), c.seconds) << c.header.value_or("(none)");
  }
}

TEST_F(Remote, RefreshWritesTheCacheAndSendsTheTagNextTime) {
  const RemoteCatalog remote = client();
  // Two layers: the outer result says the lookup worked, the inner one is empty because nothing
  // has been stored. A missing cache is not an error.
  auto loaded = remote.load_cached();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  const std::string body = testing::catalog_text({testing::valid_package_value()});
  ScriptedService service;
  service.answers = {{200, body, "\"v1\"", "max-age=300"},
                     {304, "", std::nullopt, std::nullopt},
                     {304, "", "W/\"v2\"", "max-age=0"}};
  auto first = remote.refresh(service);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(service.requests[0].second);
  EXPECT_EQ(first->max_age, 300u);
  EXPECT_FALSE(first->is_stale());
  const std::string text = cache_bytes();
  EXPECT_TRUE(text.starts_with(
      R"({"schema_version":2,"source":"http://127.0.0.1:9/catalog/v2/catalog?os=linux)"));
  // The quotation marks belong to the tag, so they are stored escaped and sent back unchanged.
  EXPECT_NE(text.find(R"(,"etag":"\"v1\"","checked_at":)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"max_age":300})"), std::string::npos);

  auto second = remote.refresh(service);
  ASSERT_TRUE(second);
  EXPECT_EQ(service.requests[1].second, "\"v1\"");
  EXPECT_EQ(second->etag, "\"v1\"");  // kept: the 304 carried none
  // The 304 had no Cache-Control, so the fallback applies and the earlier 300 is not carried over.
  EXPECT_EQ(second->max_age, 3600u);
  EXPECT_EQ(second->catalog, first->catalog);

  auto third = remote.refresh(service);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->etag, "W/\"v2\"");
  // A lifetime of zero is stale as soon as it is stored.
  EXPECT_TRUE(third->is_stale());
  // Read back from disk, which shows that a 304 also rewrites the cache with its new tag.
  EXPECT_EQ((*remote.load_cached())->etag, "W/\"v2\"");
}

TEST_F(Remote, FailedRefreshesLeaveTheCacheByteIdentical) {
  const RemoteCatalog remote = client();
  const std::string good = testing::catalog_text({testing::valid_package_value()});
  ScriptedService service;
  service.answers = {{200, good, std::nullopt, std::nullopt}};
  ASSERT_TRUE(remote.refresh(service));
  // The snapshot includes checked_at, so the comparisons cover the time of the last check as well
  // as the catalog.
  const std::string before = cache_bytes();
  EXPECT_NE(before.find(R"("etag":null)"), std::string::npos);

  auto mac = testing::valid_package_value();
  testing::at(mac, {"platform"}) = "macos-arm64";
  struct Case {
    ScriptedService::Answer answer;
    const char* error;
  };
  // The redirect is treated as a failure like the 503. The last body is padded to exactly
  // kMaxCatalogBytes + 1 with spaces, which leave the JSON valid, so only its size can be the
  // reason for refusal.
  const std::vector<Case> cases = {
      {{503, "", std::nullopt, std::nullopt}, "catalog fetch failed with HTTP 503"},
      {{302, "", std::nullopt, std::nullopt}, "catalog fetch failed with HTTP 302"},
      {{200, "{not json", std::nullopt, std::nullopt}, "invalid catalog JSON"},
      {{200, testing::catalog_text({mac}), std::nullopt, std::nullopt},
       "catalog service returned a package for another target"},
      {{200, good + std::string(catalog::kMaxCatalogBytes - good.size() + 1, ' '), std::nullopt,
        std::nullopt},
       "catalog response too large"},
  };
  for (const auto& c : cases) {
    service.answers = {c.answer};
    auto result = remote.refresh(service);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(cache_bytes(), before);
  }
  service.answers.clear();
  // The client's own message is outermost here, in place of the "connection refused" given by the
  // service.
  EXPECT_EQ(remote.refresh(service).error().message, "catalog service unavailable");
  EXPECT_EQ(cache_bytes(), before);
  // The cache is the only entry left in the directory, so no failed attempt leaves a partial file
  // behind.
  EXPECT_EQ(testing::tree(temp_ / "adapters"), (std::vector<std::string>{"catalog-cache.json"}));
}

TEST_F(Remote, CacheOfAnotherEndpointOrVersionIsNotUsable) {
  const std::string good = testing::catalog_text({testing::valid_package_value()});
  ScriptedService service;
  service.answers = {{200, good, "\"t\"", std::nullopt}};
  ASSERT_TRUE(client().refresh(service));
  const std::string before = cache_bytes();

  // Another agent version changes the query, so the stored source no longer matches this client's
  // endpoint.
  const auto other = *RemoteCatalog::create(kEndpoint, cache(), catalog::agent_host(), "0.1.16");
  EXPECT_FALSE(*other.load_cached());
  service.answers = {{304, "", std::nullopt, std::nullopt}};
  EXPECT_EQ(other.refresh(service).error().message, "catalog returned 304 without a usable cache");
  // The file on disk does hold a tag, but it belongs to the other endpoint and must not be sent.
  EXPECT_FALSE(service.requests.back().second);
  EXPECT_EQ(cache_bytes(), before);

  std::string version_one = before;
  // 18 is the length of the replaced text "schema_version":2 with its quotation marks. The first
  // match is the cache's own version, as it opens the record.
  version_one.replace(version_one.find(R"("schema_version":2)"), 18, R"("schema_version":1)");
  testing::write_file(cache(), version_one);
  EXPECT_FALSE(*client().load_cached());
  // Drops the closing brace to append an unknown member, which is tolerated.
  testing::write_file(cache(), before.substr(0, before.size() - 1) + R"(,"extra":1})");
  EXPECT_TRUE(*client().load_cached());
  // A record with a missing member is an error, unlike one with another version, which simply
  // counts as no cache.
  testing::write_file(cache(), before.substr(0, before.find(R"(,"max_age")")) + "}");
  EXPECT_EQ(client().load_cached().error().message, "invalid catalog cache");
  testing::write_file(cache(), std::string(kMaxCacheBytes + 1, ' '));
  EXPECT_EQ(client().load_cached().error().message, "catalog cache too large");
}

}  // namespace
}  // namespace orbivel_adapter_manager::remote
