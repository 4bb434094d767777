// The catalog service and package downloads over real TLS on loopback: a server certificate for
// 127.0.0.1 issued by an authority made for the test, which the clients are told to trust.
#include <array>

#include "operations_fixture.hpp"
#include "orbivel_adapter_manager/manager/download.hpp"
#include "orbivel_adapter_manager/remote/http_client.hpp"

#include <boost/url/parse.hpp>

namespace orbivel_agent::managed_adapters::testing {
namespace {

using namespace std::chrono_literals;
using fake_catalog::Reply;
namespace remote = am::remote;

class HttpsTest : public OperationsTest {
 protected:
  remote::HttpSettings trusting(remote::HttpSettings settings) const {
    settings.trust_anchors_pem = authority.authority_pem;
    return settings;
  }

  fake_catalog::TestAuthority authority = fake_catalog::make_test_authority({"127.0.0.1"});
  fake_catalog::FakeCatalog secure{authority.server};
};

TEST_F(HttpsTest, CatalogAndPackageComeOverVerifiedTls) {
  const auto record = fake_catalog::serve_package(secure, {.program = "/bin/true"});
  ASSERT_TRUE(record.find("url")->if_string()->starts_with("https://127.0.0.1:"));
  secure.route("/catalog/v2/catalog", {Reply{.headers = {{"Cache-Control", "max-age=600"}},
                                             .body = fake_catalog::catalog_text({record})}});
  auto refreshed = std::make_shared<std::promise<void>>();
  auto s = settings();
  s.loop_interval = std::chrono::hours(1);
  s.on_refresh_done = [refreshed] { refreshed->set_value(); };
  s.catalog_client = [this] {
    return std::make_shared<remote::HttpCatalogClient>(trusting(remote::catalog_http_settings()));
  };
  s.download_client = [this] {
    return std::make_shared<remote::HttpDownloadClient>(trusting(remote::download_http_settings()));
  };
  auto opened =
      ManagedAdapters::open_remote(root, catalog_of({}), secure.url("/catalog/v2/catalog"), s);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& owner = **opened;
  ASSERT_EQ(refreshed->get_future().wait_for(20s), std::future_status::ready);
  const auto snapshot = owner.snapshot();
  EXPECT_EQ(text(snapshot.find("refresh")->find("error")), "null");
  EXPECT_EQ(text(entry_of(snapshot, "fake").find("available")), "true");

  ASSERT_TRUE(install(owner, "fake", "r1"));
  await_done("fake", 1);
  EXPECT_EQ(text(entry_of(owner.snapshot(), "fake").find("operation")->find("phase")),
            R"("installed")");
  EXPECT_EQ(owner.launchable_ids(), std::vector<std::string>{"fake"});
}

TEST_F(HttpsTest, TheServerMustProveItsNameToTheTrustedAuthority) {
  secure.route("/a", {Reply{.body = "data"}});
  remote::HttpDownloadClient trusted(trusting(remote::download_http_settings()));
  auto ok = am::manager::download_response(trusted, secure.url("/a"), 4);
  ASSERT_TRUE(ok) << ok.error().chain();
  std::array<std::uint8_t, 16> buffer{};
  auto n = ok->body->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "data");

  auto url = [](const std::string& text) { return *boost::urls::parse_uri(text); };
  // The same server under a name its certificate does not carry.
  auto wrong_name = trusted.get(url(secure.url("/a", "localhost")));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().chain().find("TLS"), std::string::npos)
      << wrong_name.error().chain();
  // The system's anchors do not know the test authority.
  remote::HttpDownloadClient system(remote::download_http_settings());
  EXPECT_FALSE(system.get(url(secure.url("/a"))));
  remote::HttpCatalogClient system_catalog(remote::catalog_http_settings());
  EXPECT_FALSE(system_catalog.get(url(secure.url("/a")), std::nullopt));
  // Anchors that are no certificates are refused before anything is sent.
  auto broken = remote::download_http_settings();
  broken.trust_anchors_pem = "not a certificate";
  EXPECT_FALSE(remote::HttpDownloadClient(broken).get(url(secure.url("/a"))));

  // Once https was used, a redirect to plain http is refused without a request.
  service.route("/a", {Reply{.body = "data"}});
  secure.route("/down", {Reply{.status = 302, .headers = {{"Location", service.url("/a")}}}});
  auto downgraded = trusted.get(url(secure.url("/down")));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().message, "unsupported package redirect");
  EXPECT_TRUE(service.requests().empty());
  // A refused handshake gets no request through: the server read only /a and /down.
  EXPECT_EQ(secure.requests().size(), 2u);
}

}  // namespace
}  // namespace orbivel_agent::managed_adapters::testing
