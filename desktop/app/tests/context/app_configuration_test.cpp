/*
 * Pins the values that build_context puts into the application context, so that a change to the
 * product settings has to be made here as well. Product, window and package values are compared
 * literally, while the content policy and the updater key are also taken apart to check their
 * structure. Most checks need no assets and pass an empty set; the first passes the fixture assets
 * to show that the context refers to them without copying. The strict version parser is tested on
 * its own.
 */
#include "context/app_configuration.hpp"

#include <gtest/gtest.h>

#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"

namespace orbivel_desktop::context {
namespace {

TEST(AppConfiguration, ProductAndWindowEntry) {
  const ApplicationContext context = build_context(fixture_assets());
  const AppConfiguration& config = context.config;
  EXPECT_EQ(config.product_name, "Orbivel");
  EXPECT_EQ(config.version, "0.4.10");
  EXPECT_TRUE(config.identifier.ends_with(".desktop") || config.identifier.ends_with(".local"));
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_FALSE(window.create);
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Orbivel");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 850);
  EXPECT_EQ(window.min_width, 800);
  EXPECT_EQ(window.min_height, 600);
  // The optional limits and the position must all be unset; one that is set fails the whole
  // expression.
  EXPECT_FALSE(window.max_width || window.max_height || window.x || window.y);
  EXPECT_FALSE(window.center);
  EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable &&
              window.decorations && window.drag_drop_enabled);
#ifndef ORBIVEL_DESKTOP_DEVTOOLS
  EXPECT_FALSE(window.devtools);
#endif
  EXPECT_EQ(config.build.development_url.host, "127.0.0.1");
  EXPECT_EQ(config.build.development_url.port, 1420);
  EXPECT_EQ(config.packaging.external_executables, std::vector<std::string>{"binaries/orbivel"});

  const PackageIdentity& package = context.package;
  EXPECT_EQ(package.name, "Orbivel");
  EXPECT_EQ(package.version_text, "0.4.10");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 4u);
  // The patch number is 10, so this also shows that a part with two digits is read whole.
  EXPECT_EQ(package.version.patch, 10u);
  EXPECT_EQ(package.description, "Orbivel desktop client");
  EXPECT_EQ(package.package_name, "orbivel-desktop");
  // Four bytes for each pixel of a 512 by 512 image, 1,048,576 in all.
  EXPECT_EQ(context.window_icon.rgba.size(), 512u * 512u * 4u);
  EXPECT_EQ(context.assets.assets().data(), fixture_assets().assets().data());  // not copied
}

// Six directives, and connections only to the shell and to one named HTTPS origin.
TEST(AppConfiguration, PolicyNamesOnlyWhatThePageUses) {
  const std::string policy = build_context({}).config.security.content_security_policy;
  const std::string prefix =
      "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob:; "
      "connect-src 'self' ipc: http://ipc.localhost https://";
  // Has to be an ASSERT: the substr below would throw if the policy were shorter than the prefix.
  ASSERT_EQ(policy.substr(0, prefix.size()), prefix);
  const std::string feedback = policy.substr(prefix.size() - 8);
  // With no space, semicolon or asterisk up to the end, the rest is one origin without a wildcard,
  // and no further source or directive follows it.
  EXPECT_EQ(feedback.find_first_of(" ;*"), std::string::npos) << feedback;
  // Longer than the scheme alone, so a host is actually named.
  EXPECT_GT(feedback.size(), 8u);
}

TEST(AppConfiguration, UpdaterSettings) {
  const AppConfiguration config = build_context({}).config;
  const std::string& pubkey = config.updater.pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  ASSERT_EQ(config.module_settings.size(), 1u);
  // Compared as exact text, so the order of the keys and the absence of spaces matter too.
  EXPECT_EQ(config.module_settings.at("updater"),
            "{\"dangerousInsecureTransportProtocol\":false,\"pubkey\":\"" + pubkey +
                "\",\"requireSignedVersion\":true}");
  // A minisign public-key file: its comment line, then "Ed", the key id and the key.
  const auto file = support::encoding::base64_decode(pubkey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  ASSERT_TRUE(text.starts_with("untrusted comment: ")) << text;
  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // Takes the second line without its final newline: size - newline - 1 characters follow the
  // first line, and one more is dropped.
  const auto key =
      support::encoding::base64_decode(text.substr(newline + 1, text.size() - newline - 2));
  ASSERT_TRUE(key);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(SemanticVersion, PlainVersionsOnly) {
  const auto v = parse_semantic_version("12.0.345");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 345u);
  // Besides a wrong number of parts, this covers leading zeros, suffixes, signs and stray spaces,
  // and a patch number too large for 64 bits, which must be refused and not wrap around.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-rc1", "1..3", "a.b.c",
                               "1.2.3 ", "-1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbivel_desktop::context
