// Path, platform, address and version rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbivel_adapter_manager/catalog/rules.hpp"
#include "orbivel_adapter_manager/catalog/semver.hpp"
#include "orbivel_adapter_manager/payload/path.hpp"

namespace orbivel_adapter_manager {
namespace {

// Feeds tables of inputs to the rules for path names, platforms, download addresses and runtime
// paths, and checks versions for parsing and order. Each row pairs an input with the exact message
// expected, or with a null pointer when it must pass, and expect_cases applies the rule to one row
// after another. Since the messages differ by kind of fault, rows with two faults also fix which
// check comes first.
struct RuleCase {
  std::string input;
  const char* error;  // nullptr: passes
};

// Works with any callable that takes the input string and returns a result that tests as true or
// carries an error.
template <typename Rule>
void expect_cases(Rule rule, const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto result = rule(c.input);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << '"' << c.input << "\": " << result.error().chain();
    } else {
      // Leaves this helper on an unexpected pass, skipping the table's remaining rows, while the
      // calling test carries on after the call.
      ASSERT_FALSE(result) << '"' << c.input << '"';
      EXPECT_EQ(result.error().message, c.error) << '"' << c.input << '"';
    }
  }
}

TEST(SafeComponent, FollowsThePortableNameRule) {
  // A component may have up to 180 characters from a narrow ASCII set, so spaces, colons and
  // accented letters are refused. Reserved names are matched without regard to case on the part
  // before the first dot: CON.txt and lpt0.tar.gz are caught, while .con has nothing before its
  // dot and passes. The device names take a single digit, including 0, which is why COM10 is
  // allowed.
  expect_cases(catalog::safe_component, {{std::string(180, 'a'), nullptr},
                                         {std::string(181, 'a'), "unsafe path component"},
                                         {"", "unsafe path component"},
                                         {".", "unsafe path component"},
                                         {"..", "unsafe path component"},
                                         {"name.", "unsafe path component"},
                                         {"a b", "unsafe path component"},
                                         {"caf\xC3\xA9", "unsafe path component"},
                                         {"a/b", "unsafe path component"},
                                         {"a:b", "unsafe path component"},
                                         {".hidden", nullptr},
                                         {"v1.2.3+build_7-x", nullptr},
                                         {"con", "reserved path component"},
                                         {"CON.txt", "reserved path component"},
                                         {"Nul.json", "reserved path component"},
                                         {"com0", "reserved path component"},
                                         {"lpt0.tar.gz", "reserved path component"},
                                         {"LPT9.md", "reserved path component"},
                                         {"COM10", nullptr},
                                         {"CONSOLE", nullptr},
                                         {"aux-1", nullptr},
                                         {"aux_", nullptr},
                                         {".con", nullptr}});
}

TEST(SafeRelative, ChecksLengthFirstThenEveryComponent) {
  // Grows by two characters a round from a single "a", so it passes through odd lengths only and
  // stops at exactly 1023.
  std::string exact;
  while (exact.size() < 1023) exact += exact.empty() ? "a" : "/a";
  ASSERT_EQ(exact.size(), 1023u);
  // Brings the path to 1024 characters, the longest allowed, by making the last component "ab".
  exact += "b";
  // Adding a slash to the longest path makes it 1025 characters and also leaves an empty last
  // component; the length message shows which check runs first. The path of slashes proves the
  // same. An empty path counts as one empty component, so it gets the component's message.
  expect_cases(catalog::safe_relative, {{"bin/tool", nullptr},
                                        {exact, nullptr},
                                        {exact + "/", "package path too long"},
                                        {std::string(1025, '/'), "package path too long"},
                                        {"", "unsafe path component"},
                                        {"/etc/x", "unsafe path component"},
                                        {"a/", "unsafe path component"},
                                        {"a//b", "unsafe path component"},
                                        {"./a", "unsafe path component"},
                                        {"a/../b", "unsafe path component"},
                                        {"docs/aux.md", "reserved path component"}});
}

TEST(Platform, OsThenArchitecture) {
  // The split is at the first hyphen, so linux-arm64-musl leaves arm64-musl as the architecture
  // and is refused. With a hyphen present, an empty half is reported as unsupported; the format
  // message is for input with no hyphen at all. Case matters, as Linux-x64 shows.
  expect_cases(catalog::validate_platform, {{"linux-x64", nullptr},
                                            {"windows-arm64", nullptr},
                                            {"macos-arm64", nullptr},
                                            {"linux", "expected OS-architecture platform"},
                                            {"Linux-x64", "unsupported OS"},
                                            {"-x64", "unsupported OS"},
                                            {"linux-x86_64", "unsupported architecture"},
                                            {"linux-", "unsupported architecture"},
                                            {"linux-arm64-musl", "unsupported architecture"}});
  EXPECT_EQ(*catalog::platform("macos", "arm64"), "macos-arm64");
}

TEST(DownloadUrl, HttpsOrLoopbackHttpWithoutCredentialsOrFragment) {
  // Shared by addresses that can be parsed but are not allowed; those that cannot be parsed get
  // "invalid download URL".
  constexpr const char* kRule =
      "download URL requires HTTPS (or loopback HTTP) without credentials or fragment";
  expect_cases(
      [](const std::string& s) -> Expected<void> {
        // The rule returns the parsed URL, which the wrapper drops so that expect_cases sees a
        // plain success or error.
        auto url = catalog::validate_download_url(s);
        SUPPORT_RETURN_IF_ERROR(url);
        return {};
      },
      {{"https://example.com/a.tar.gz?x=1", nullptr},
       {"HTTPS://Example.COM:8443/a", nullptr},
       {"http://127.0.0.1:8080/a", nullptr},
       {"http://127.9.9.9/a", nullptr},
       {"http://[::1]:9/a", nullptr},
       {"http://localhost/a", nullptr},
       {"http://LOCALHOST/a", nullptr},
       {"http://example.com/a", kRule},
       {"http://[::ffff:127.0.0.1]/a", kRule},
       {"http://0.0.0.0/a", kRule},
       {"http://[::]/a", kRule},
       {"http://localhost.example.com/a", kRule},
       {"ftp://example.com/a", kRule},
       {"https://user@example.com/a", kRule},
       {"https://user:pw@example.com/a", kRule},
       {"https://:pw@example.com/a", kRule},
       {"https://example.com/a#", kRule},
       {"https://example.com/a#frag", kRule},
       {"https:///a", kRule},
       {"https:example.com", kRule},
       {"not a url", "invalid download URL"},
       {"/relative/path", "invalid download URL"},
       {"http://127.1/a", "invalid download URL"},
       {"http://0x7f.0.0.1/a", "invalid download URL"},
       {"https://2130706433/a", "invalid download URL"},
       {"https://example.com:99999/a", "invalid download URL"}});
  auto url = catalog::validate_download_url("HTTPS://Example.COM/a");
  ASSERT_TRUE(url);
  // Scheme and host come back in lower case, so callers should use the returned URL and not their
  // input when comparing addresses.
  EXPECT_EQ(url->buffer(), "https://example.com/a");
}

TEST(RuntimePath, AllowsWiderNamesButNothingUnsafe) {
  // Unlike the package rule, spaces within a name and UTF-8 letters are allowed, but a component
  // may not end in a dot or a space. Control characters are refused, including U+0085, written as
  // the bytes C2 85; that literal is split so that the following b is not taken as part of the hex
  // escape. Components are judged from left to right and the first bad one decides the message:
  // con/a:b is reserved, a:b/con is unsafe.
  expect_cases(payload::safe_runtime_path, {{"a", nullptr},
                                            {"a/b", nullptr},
                                            {"bin/tool", nullptr},
                                            {"lib/caf\xC3\xA9 menu.txt", nullptr},
                                            {std::string(180, 'x'), nullptr},
                                            {std::string(181, 'x'), "unsafe runtime path"},
                                            {"", "invalid runtime path"},
                                            {std::string(1025, 'a'), "invalid runtime path"},
                                            {"/a", "unsafe runtime path"},
                                            {"a/", "unsafe runtime path"},
                                            {"a//b", "unsafe runtime path"},
                                            {"./a", "unsafe runtime path"},
                                            {"a/../b", "unsafe runtime path"},
                                            {"a./b", "unsafe runtime path"},
                                            {"a /b", "unsafe runtime path"},
                                            {"a:b", "unsafe runtime path"},
                                            {"a\\b", "unsafe runtime path"},
                                            {"a\tb", "unsafe runtime path"},
                                            {"a\xC2\x85"
                                             "b",
                                             "unsafe runtime path"},
                                            {"con", "reserved runtime path"},
                                            {"Con.txt", "reserved runtime path"},
                                            {"aux.tar.gz", "reserved runtime path"},
                                            {"COM0", "reserved runtime path"},
                                            {"lpt9", "reserved runtime path"},
                                            {"CONSOLE", nullptr},
                                            {"com10", nullptr},
                                            {"nul_x", nullptr},
                                            {"con/a:b", "reserved runtime path"},
                                            {"a:b/con", "unsafe runtime path"}});
}

TEST(SemanticVersion, ParsesTheGrammarAndOrdersByPrecedence) {
  // A lone zero is a valid numeric identifier, as in 10.0.0-0.3.7, whereas the list below refuses
  // leading zeros in 1.02.3 and 1.2.3-01.
  for (const char* good : {"0.1.15", "1.2.3-beta.1+build.5", "0.1.0-alpha.1", "10.0.0-0.3.7"}) {
    EXPECT_TRUE(catalog::SemanticVersion::parse(good)) << good;
  }
  for (const char* bad : {"v1.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.x", ""}) {
    EXPECT_FALSE(catalog::SemanticVersion::parse(bad)) << bad;
  }
  // Each is ordered before the next.
  const std::vector<std::string> ascending = {
      "0.9.0",       "0.10.0-alpha",  "0.10.0-alpha.1", "0.10.0-alpha.beta",
      "0.10.0-beta", "0.10.0-beta.2", "0.10.0-beta.11", "0.10.0-rc.1",
      "0.10.0",      "1.0.0"};
  // Neighbouring pairs each test one step of precedence: numbers compare by value (9 before 10,
  // beta.2 before beta.11), a shorter prerelease comes before its extension, a numeric identifier
  // comes before a word (alpha.1 before alpha.beta), and a prerelease comes before its release.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = *catalog::SemanticVersion::parse(ascending[i]);
    auto b = *catalog::SemanticVersion::parse(ascending[i + 1]);
    EXPECT_TRUE(catalog::compare(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    // The reverse comparison must agree, which a function returning "less" for both orders would
    // fail.
    EXPECT_TRUE(catalog::compare(b, a) > 0);
  }
  // Build metadata has no part in the order, so these two are equal in precedence although their
  // texts differ.
  EXPECT_TRUE(catalog::compare(*catalog::SemanticVersion::parse("1.0.0+a"),
                               *catalog::SemanticVersion::parse("1.0.0+b")) == 0);
  // Metadata ignored in comparisons is still kept in the text.
  EXPECT_EQ(catalog::SemanticVersion::parse("1.2.3-rc.1+b.2")->text(), "1.2.3-rc.1+b.2");
}

}  // namespace
}  // namespace orbivel_adapter_manager
