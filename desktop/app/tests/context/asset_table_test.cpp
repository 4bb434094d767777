/*
 * Checks that a table of Brotli-compressed assets gives back exactly the files it was packed from
 * and reports the hashes a page's policy needs. One round-trip helper serves both the fixture
 * table and the embedded one, comparing each with its source folder on disk. The other tests build
 * small tables by hand to pin down exact key lookup, rejection of damaged streams and the order of
 * hashes. The window icon is checked as plain pixels.
 */
#include "context/asset_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/encoding/base64.hpp"
#include "support/encoding/sha256.hpp"
#include "test_support.hpp"

namespace orbivel_desktop::context {
namespace {

using testing::brotli;
using testing::files_by_key;
using testing::read_file;

// Gives the form a policy uses, single quotes included. A 32-byte digest is 44 base64 characters,
// so the text is 8 + 44 + 1 = 53 long, the size checked below.
std::string hash_source_of(const std::vector<std::uint8_t>& content) {
  const auto digest = support::encoding::sha256(support::encoding::ByteView(content));
  return "'sha256-" + support::encoding::base64_encode(support::encoding::ByteView(digest)) + "'";
}

// The window size a stream declares in its first bits (RFC 7932 section 9.1).
int window_bits(std::span<const std::uint8_t> stream) {
  // The stream must not be empty. A first byte of 0x0B has its low bit set and 5 in the next three
  // bits, so the window is 17 + 5 = 22 bits.
  const unsigned bits = stream[0];
  if ((bits & 1) == 0) return 16;
  if (const unsigned n = (bits >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (bits >> 4) & 7;
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

// The scripts of a page written into it rather than loaded by address.
std::size_t inline_scripts(const std::string& html) {
  std::size_t count = 0;
  for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    // Only the opening tag is examined. The space before src= keeps an attribute such as data-src
    // from counting as an address.
    const auto tag = html.substr(at, html.find('>', at) - at);
    if (tag.find(" src=") == std::string::npos) ++count;
  }
  return count;
}

// Every file of the packed folder comes back byte for byte, nothing else is in the table, and
// the policy's hashes are the digest of the bundle as served and one for each inline script.
void expect_round_trip(const AssetTable& table, const std::filesystem::path& folder) {
  std::set<std::string> keys;
  for (const AssetEntry& entry : table.assets()) {
    keys.insert(std::string(entry.key));
    // A 22-bit window holds about 4 MiB, which bounds the history a decoder must keep for any
    // asset.
    EXPECT_LE(window_bits(entry.stored), 22) << entry.key;
  }
  std::set<std::string> expected;
  for (const auto& [key, path] : files_by_key(folder)) {
    expected.insert(key);
    const auto content = table.get(key);
    // This fatal assertion leaves only the helper, so it must return void and the calling test
    // carries on after it.
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(testing::text(*content), read_file(path)) << key;
  }
  EXPECT_EQ(keys, expected);

  ASSERT_EQ(table.global_script_hashes().size(), 1u);
  const HashSource& hash = table.global_script_hashes()[0];
  EXPECT_EQ(hash.kind, HashKind::script);
  EXPECT_EQ(hash.text.size(), 53u);
  EXPECT_EQ(hash.text, hash_source_of(*table.get("/assets/app.js")));
  // The page's list starts with the one global hash, hence the 1 added to its inline scripts.
  EXPECT_EQ(table.script_hashes("/index.html").size(),
            1 + inline_scripts(read_file(folder / "index.html")));
}

TEST(AssetTable, FixturePageRoundTrips) {
  expect_round_trip(fixture_assets(), ORBIVEL_CONTEXT_FIXTURE);
}

// ORBIVEL_PACKED_DIR has to be the folder the embedded table was made from, since keys and bytes
// are compared both ways.
TEST(AssetTable, EmbeddedPageRoundTrips) {
  expect_round_trip(embedded_assets(), ORBIVEL_PACKED_DIR);
}

TEST(AssetTable, ExactKeysOnly) {
  const AssetTable& table = fixture_assets();
  // The table does no normalising: a missing slash, other case or a trailing slash is a miss.
  // Mapping request paths to keys is left to its callers.
  for (std::string_view key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets"}) {
    EXPECT_FALSE(table.get(key)) << key;
  }
}

// A stream that does not decode to exactly its recorded bytes counts as missing.
TEST(AssetTable, CorruptStreamsAreMissing) {
  const std::string content(10000, 'x');
  const std::vector<std::uint8_t> good = brotli(content + "tail");
  std::vector<std::uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x5A;
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  // The recorded size is 10004. "/short" and "/long" pair the intact stream with 10003 and 10005,
  // so a valid stream still fails when its length disagrees.
  const std::size_t size = content.size() + 4;
  const AssetEntry entries[] = {
      {"/good", good, size},         {"/flipped", flipped, size}, {"/truncated", truncated, size},
      {"/trailing", trailing, size}, {"/garbage", garbage, size}, {"/short", good, size - 1},
      {"/long", good, size + 1},     {"/empty", {}, 0},
  };
  const AssetTable table(entries, {}, {});
  EXPECT_EQ(testing::text(*table.get("/good")), content + "tail");
  for (std::string_view key :
       {"/flipped", "/truncated", "/trailing", "/garbage", "/short", "/long", "/empty"}) {
    EXPECT_FALSE(table.get(key)) << key;
  }
}

TEST(AssetTable, HtmlHashesFollowTheGlobalOnes) {
  const HashSource global[] = {{HashKind::script, "'sha256-g'"}};
  const HashSource own[] = {{HashKind::script, "'sha256-a'"}, {HashKind::style, "'sha256-b'"}};
  // "/b.html" has an empty list of its own and "/other.html" has no entry; both must get just the
  // global hash.
  const HtmlScriptHashes html[] = {{"/a.html", own}, {"/b.html", {}}};
  const AssetTable table({}, global, html);
  const auto texts = [&](std::string_view key) {
    std::vector<std::string_view> out;
    for (const HashSource& h : table.script_hashes(key)) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts("/a.html"),
            (std::vector<std::string_view>{"'sha256-g'", "'sha256-a'", "'sha256-b'"}));
  EXPECT_EQ(texts("/b.html"), (std::vector<std::string_view>{"'sha256-g'"}));
  EXPECT_EQ(texts("/other.html"), (std::vector<std::string_view>{"'sha256-g'"}));
}

TEST(AssetTable, WindowIconIsRawRgba) {
  const WindowIcon icon = embedded_window_icon();
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  // Pixels are four bytes each in rows of 512, so the centre starts at (131072 + 256) * 4 = 525312
  // and its alpha is three bytes further on.
  const std::size_t centre = (256 * 512 + 256) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255);  // opaque mark
  EXPECT_EQ(icon.rgba[3], 0);             // transparent corner
}

}  // namespace
}  // namespace orbivel_desktop::context
