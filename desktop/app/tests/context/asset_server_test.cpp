/*
 * Checks the way from a request path to a response: asset_name decodes the path, serve_asset tries
 * keys until one decodes and attaches headers, and page_policy fits the security policy to the
 * document. The tests take a context built from fixture assets or from a small table made on the
 * spot, then compare keys, bodies and headers. Policies are compared as whole strings, so the
 * order of sources and the spacing count as behaviour.
 */
#include "context/asset_server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"

namespace orbivel_desktop::context {
namespace {

using testing::brotli;
using testing::read_file;

// Names are compared exactly, case included, and the first match wins. The "<absent>" result lets
// a table of cases expect a missing header, which an empty string could not tell from an empty
// value.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// The relative path must not start with a slash: joining an absolute path would replace the
// fixture folder. Callers holding a key strip its first character.
std::string fixture(std::string_view relative) {
  return read_file(std::filesystem::path(ORBIVEL_CONTEXT_FIXTURE) / relative);
}

TEST(AssetName, DecodesAndDropsOneSlash) {
  // One slash goes from each end before the percent escapes are decoded. So "/assets/app.js//"
  // keeps one trailing slash, and "/%2F" gives "/" because its slash appears only after decoding.
  // Incomplete or non-hex escapes stay as written, and bytes that are not UTF-8 become U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", ""},
      {"/connect", "connect"},
      {"/connect/", "connect"},
      {"/assets/app.js//", "assets/app.js/"},
      {"/assets/app%2Ejs", "assets/app.js"},
      {"/a%20b", "a b"},
      {"/%C3%A9", "\xC3\xA9"},
      {"/%FF", "\xEF\xBF\xBD"},
      {"/x\xC3", "x\xEF\xBF\xBD"},
      {"/%2", "%2"},
      {"/%zz", "%zz"},
      {"/%2F", "/"},
      {"relative", "relative"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(asset_name(path), name) << path;
}

TEST(ServeAsset, ResolvesEveryPathToAnAsset) {
  const ApplicationContext context = build_context(fixture_assets());
  // "/index" finds its asset through the added .html. Names without an asset, such as "/connect"
  // or "/assets/nope.js", get the page document and not an error, which lets the page handle its
  // own routes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/connect", "/index.html"},
      {"/assets/nope.js", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/%61pp.css", "/assets/app.css"},
      {"/assets%2Fapp.js", "/assets/app.js"},
      {"/%FF", "/index.html"},
      {"/assets/libclient.wasm", "/assets/libclient.wasm"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    const auto response = serve_asset(context, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->key, key) << path;
    EXPECT_EQ(testing::text(response->body), fixture(key.substr(1))) << path;
  }
}

TEST(ServeAsset, TypesAndHeaders) {
  const ApplicationContext context = build_context(fixture_assets());
  const std::string policy = context.config.security.content_security_policy;
  const std::string hash(fixture_assets().global_script_hashes()[0].text);
  // Builds the expected policy by adding the bundle's hash at the end of script-src: "script-src
  // 'self';" becomes "script-src 'self' 'sha256-...';". Base64 has no dollar sign, so the hash
  // cannot be taken for a group reference in the replacement.
  const std::string served_policy =
      std::regex_replace(policy, std::regex("script-src ([^;]*);"), "script-src $1 " + hash + ";");
  // The pattern needs a semicolon after script-src. Without a match the text would come back
  // unchanged, and the cases below would then expect a policy without the hash.
  ASSERT_NE(served_policy, policy);

  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"/", "text/html", served_policy},
      {"/connect", "text/html", served_policy},
      {"/assets/app.js", "text/javascript", "<absent>"},
      {"/assets/app.css", "text/css", "<absent>"},
      {"/assets/libclient.wasm", "application/wasm", "<absent>"},
      {"/assets/orbivel_core.wasm", "application/wasm", "<absent>"},
  };
  for (const auto& [path, type, csp] : cases) {
    const auto response = serve_asset(context, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->content_type, type) << path;
    EXPECT_EQ(header(*response, "Content-Type"), type) << path;
    EXPECT_EQ(header(*response, "Content-Security-Policy"), csp) << path;
    EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "orbivel://app") << path;
  }
}

// An asset whose stream is damaged is skipped like a missing one; when even the page document
// is, the request fails and says which asset it was.
TEST(ServeAsset, CorruptStreamFallsThrough) {
  const std::string page = "<!doctype html><title>page</title>";
  const std::vector<std::uint8_t> good = brotli(page);
  const std::vector<std::uint8_t> bad = {0x1b, 0x03, 0x00, 0xff};
  // The entries follow the lookup order for "/guide": the exact key, then .html, then /index.html
  // inside it. The first two are damaged, so the third must answer. "/broken.js" has no such
  // neighbours and ends at the page document.
  const AssetEntry entries[] = {
      {"/guide", bad, 10},
      {"/guide.html", bad, 10},
      {"/guide/index.html", good, page.size()},
      {"/broken.js", bad, 10},
      {"/index.html", good, page.size()},
  };
  ApplicationContext context = build_context(AssetTable(entries, {}, {}));
  const auto guide = serve_asset(context, "/guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->key, "/guide/index.html");
  const auto broken = serve_asset(context, "/broken.js");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->key, "/index.html");
  EXPECT_EQ(testing::text(broken->body), page);

  const AssetEntry only_bad[] = {{"/index.html", bad, 10}};
  context.assets = AssetTable(only_bad, {}, {});
  const auto failed = serve_asset(context, "/connect");
  ASSERT_FALSE(failed);
  // The message carries the decoded name that was asked for, not index.html, the last asset tried.
  EXPECT_EQ(failed.error().message, "Asset not found: connect");
}

TEST(PagePolicy, NoncesAreFresh128BitValues) {
  const std::string document =
      "<script nonce=\"__ORBIVEL_SCRIPT_NONCE__\"></script>"
      "<script nonce=\"__ORBIVEL_SCRIPT_NONCE__\"></script>"
      "<style nonce=\"__ORBIVEL_STYLE_NONCE__\"></style>";
  const PagePolicy first =
      page_policy("script-src 'wasm-unsafe-eval'; style-src 'self'", document, {});
  const PagePolicy second =
      page_policy("script-src 'wasm-unsafe-eval'; style-src 'self'", document, {});
  // Sixteen random bytes make 24 base64 characters, the last two of them padding, hence 22
  // characters and "==".
  const std::regex nonce("'nonce-([A-Za-z0-9+/]{22}==)'");
  std::vector<std::string> nonces;
  for (std::sregex_iterator it(first.header.begin(), first.header.end(), nonce), end; it != end;
       ++it) {
    nonces.push_back((*it)[1]);
    // A nonce works only if the header and an element carry the same value, so each one found in
    // the header must also be in the document.
    EXPECT_NE(first.document.find("nonce=\"" + nonces.back() + "\""), std::string::npos);
  }
  // Three placeholders give three nonces. Even the two script tags, which share one placeholder
  // text, get different values.
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(first.document.find("__ORBIVEL"), std::string::npos);
  // The same input must not give the same policy twice, which rules out caching the result.
  EXPECT_NE(first.header, second.header);
  // 'self' joins a directive that gains sources, in front of them.
  EXPECT_EQ(first.header, "script-src 'wasm-unsafe-eval' 'self' 'nonce-" + nonces[0] + "' 'nonce-" +
                              nonces[1] + "'; style-src 'self' 'nonce-" + nonces[2] + "'");
}

TEST(PagePolicy, HashesJoinTheirDirectives) {
  const HashSource hashes[] = {{HashKind::script, "'sha256-s'"}, {HashKind::style, "'sha256-c'"}};
  // Directives are rewritten with single spaces and "; " between them, and the trailing semicolon
  // goes. "style-src x" gains 'self' along with its hash, whereas script-src already has 'self'
  // and gets no second one.
  EXPECT_EQ(page_policy("default-src 'self';script-src  'self'  'unsafe-inline' ;style-src x;", "",
                        hashes)
                .header,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-s'; style-src x 'self' "
            "'sha256-c'");
  // With nothing to name, inline script would run under 'unsafe-inline': it is dropped, and
  // only from script-src.
  EXPECT_EQ(
      page_policy("script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'", "", {})
          .header,
      "script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(PagePolicy, DocumentIsReadAsUtf8) {
  // The byte FF is not valid UTF-8 and becomes U+FFFD, three bytes long. The literal is split
  // because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(page_policy("",
                        "a\xFF"
                        "b",
                        {})
                .document,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_of("/index.html"), "text/html");
  EXPECT_EQ(content_type_of("/a/b.js"), "text/javascript");
  EXPECT_EQ(content_type_of("/a.css"), "text/css");
  EXPECT_EQ(content_type_of("/m.wasm"), "application/wasm");
  EXPECT_EQ(content_type_of("/icon.svg"), "image/svg+xml");
  // A name without an extension gets the generic binary type.
  EXPECT_EQ(content_type_of("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace orbivel_desktop::context
