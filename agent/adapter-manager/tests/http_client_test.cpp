// The HTTP client against the fake catalog service on loopback: the catalog query and its
// conditional refreshes, the download gate, redirects and time limits, and a whole install.
#include <gtest/gtest.h>

#include "fake_catalog/fake_catalog.hpp"
#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/remote/http_client.hpp"
#include "store_fixture.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::remote {
namespace {

using fake_catalog::Reply;
using namespace std::chrono_literals;

// The exact query for agent_host() and agent version 0.1.15. The capabilities form one parameter
// in alphabetical order, with their commas percent-encoded as %2C. A change to the host's values
// or to the encoding has to be made here too.
constexpr std::string_view kQuery =
    "?os=linux&arch=x64&agent_version=0.1.15&bridge_version=2&grammar_version=1"
    "&capabilities=approvals%2Cquestions%2Cruntime.preparation.v1%2Cstream.text";

TEST(HttpCatalog, ConditionalRefreshAgainstTheService) {
  fake_catalog::FakeCatalog service;
  testing::TempDir temp;
  const std::string body = testing::catalog_text({testing::valid_package_value()});
  // The replies are given in turn: the first request receives the full document, the second a 304
  // without a body.
  service.route(
      "/catalog/v2/catalog",
      {Reply{.headers = {{"ETag", "\"abc\""}, {"Cache-Control", "max-age=120"}}, .body = body},
       Reply{.status = 304, .headers = {{"Cache-Control", "max-age=60"}}}});
  auto remote = RemoteCatalog::create(service.url("/catalog/v2/catalog"),
                                      temp / "catalog-cache.json", catalog::agent_host(), "0.1.15");
  ASSERT_TRUE(remote);
  HttpCatalogClient client(catalog_http_settings());

  auto first = remote->refresh(client);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->max_age, 120u);
  EXPECT_EQ(first->etag, "\"abc\"");
  // The 304 brings no catalog, so this refresh can succeed only with what the first one kept. The
  // lifetime comes from the new reply, 60 seconds instead of 120.
  auto second = remote->refresh(client);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->max_age, 60u);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/catalog/v2/catalog" + std::string(kQuery));
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].header("User-Agent"));
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  // The entity tag goes back exactly as received, with its quotation marks, as they are part of
  // the value in HTTP.
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"abc\"");
}

TEST(HttpCatalog, RedirectsAreNotFollowedAndSilenceIsUnavailable) {
  fake_catalog::FakeCatalog service;
  testing::TempDir temp;
  service.route("/catalog/v2/catalog",
                {Reply{.status = 302, .headers = {{"Location", service.url("/elsewhere")}}}});
  auto remote =
      *RemoteCatalog::create(service.url("/catalog/v2/catalog"), temp / "catalog-cache.json",
                             catalog::agent_host(), "0.1.15");
  HttpCatalogClient client(catalog_http_settings());
  EXPECT_EQ(remote.refresh(client).error().message, "catalog fetch failed with HTTP 302");
  // A single request proves that the Location was left alone. Had it been followed, a second
  // request for /elsewhere would be recorded.
  EXPECT_EQ(service.requests().size(), 1u);

  service.route("/catalog/v2/catalog", {Reply{.body = "{}", .delay = 800ms}});
  // The reply takes 800 ms, longer than the 200 ms allowed here, so the client gives up first. Its
  // body "{}" is no valid catalog, so a client that waited would report a different error.
  HttpCatalogClient impatient({1s, 200ms, {}});
  EXPECT_EQ(remote.refresh(impatient).error().message, "catalog service unavailable");
}

TEST(HttpDownload, GateAndRedirectsOverTheWire) {
  fake_catalog::FakeCatalog server;
  HttpDownloadClient client(download_http_settings());
  // The routes cover each outcome of the gate. Those with the body "data" hold 4 bytes, the size
  // passed to most of the calls below. An empty list of replies, as for /missing, is answered with
  // 404.
  server.route("/a", {Reply{.body = "data"}});
  server.route("/hop", {Reply{.status = 302, .headers = {{"Location", "/a"}}}});
  server.route("/loop", {Reply{.status = 307, .headers = {{"Location", "/loop"}}}});
  server.route("/no-length", {Reply{.body = "data", .length = Reply::Length::absent}});
  server.route("/partial", {Reply{.status = 206, .body = "data"}});
  server.route("/missing", {});

  // The Location of /hop is the bare path "/a", so the client has to resolve it against the
  // server's address before it asks again.
  auto ok = manager::download_response(client, server.url("/hop"), 4);
  ASSERT_TRUE(ok) << ok.error().chain();
  std::array<std::uint8_t, 16> buffer;
  EXPECT_EQ(*ok->body->read(buffer), 4u);
  // Only the first 4 bytes of the buffer were filled, and the rest is uninitialised, so the
  // comparison stops there.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "data");

  EXPECT_EQ(manager::download_response(client, server.url("/a"), 5).error().message,
            "download length does not match catalog");
  EXPECT_EQ(manager::download_response(client, server.url("/no-length"), 4).error().message,
            "download length does not match catalog");
  EXPECT_EQ(manager::download_response(client, server.url("/partial"), 4).error().message,
            "package download failed with HTTP 206");
  EXPECT_EQ(manager::download_response(client, server.url("/missing"), 4).error().message,
            "package download failed with HTTP 404");
  // The server has already recorded the earlier requests, so the loop is measured as a difference.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(manager::download_response(client, server.url("/loop"), 4).error().message,
            "package download failed");
  EXPECT_EQ(server.requests().size() - before, 5u);  // the first request and four redirects
}

TEST(HttpDownload, InstallFromTheServiceThenReinstallWithoutARequest) {
  fake_catalog::FakeCatalog server;
  testing::TempDir temp;
  const std::string archive =
      testing::tar_gz({{.name = "bin/adapter", .data = "#!/bin/sh\n", .mode = 0755},
                       {.name = "NOTICE.md", .data = "n"},
                       {.name = "runtime/codex", .data = "r", .mode = 0755},
                       {.name = "runtime/lib.so", .data = "l"}});
  auto v = testing::valid_package_value();
  testing::at(v, {"url"}) = server.url("/packages/codex.tar.gz");
  // Size and digest come from the archive just built, because the install checks the downloaded
  // bytes against both. A fixed value would fail whenever the archive's contents change.
  testing::at(v, {"archive_bytes"}) = archive.size();
  testing::at(v, {"verification", "sha256"}) =
      support::encoding::hex_encode(*support::crypto::sha256(archive));
  // The catalog URL only redirects, and the bytes come from /cdn. That makes two requests for one
  // install, the number checked below.
  server.route("/packages/codex.tar.gz",
               {Reply{.status = 302, .headers = {{"Location", "/cdn/codex.tar.gz"}}}});
  server.route("/cdn/codex.tar.gz", {Reply{.body = archive}});
  auto catalog = catalog::Catalog::parse(testing::catalog_text({v}));
  ASSERT_TRUE(catalog) << catalog.error().chain();
  auto store = manager::Manager::open(temp / "adapters", catalog::agent_host(), *catalog);
  ASSERT_TRUE(store);

  HttpDownloadClient client(download_http_settings());
  std::vector<manager::Progress> reports;
  auto installed =
      store->install("codex", client, [&](const manager::Progress& p) { reports.push_back(p); });
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(reports.back().phase, manager::Progress::Phase::ready);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(testing::tree(temp / "adapters/.staging").empty());

  reports.clear();
  ASSERT_TRUE(
      store->install("codex", client, [&](const manager::Progress& p) { reports.push_back(p); }));
  // The two reports are activating and ready, with no transfer between them. The request count
  // staying at 2 confirms that the installed version was reused.
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace orbivel_adapter_manager::remote
