// Detail texts and the chunks clients read them in.
#include <gtest/gtest.h>

#include <string>

#include "agent_protocol_core/history/detail.hpp"
#include "support/json/parse.hpp"

namespace history = agent_protocol_core::history;
namespace json = support::json;

namespace {

// A parse failure is recorded and gives a default value. The message after the check is evaluated
// only when the check fails, so error() is not asked of a parsed value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : json::Value();
}

// Session, item and snapshot are fixed, so the tests vary only the offset.
history::DetailRequest at(std::uint64_t offset) {
  return history::DetailRequest{"s", "i", 9, offset};
}

// Every chunk from offset 0 on, concatenated, checking that each is at most 32768 bytes.
std::string read_all(const json::Value& version, std::size_t* chunks = nullptr) {
  std::string all;
  std::uint64_t offset = 0;
  for (std::size_t n = 1;; ++n) {
    auto chunk = history::detail_chunk(at(offset), version);
    EXPECT_TRUE(chunk);
    if (!chunk) return all;
    EXPECT_EQ(chunk->offset, offset);
    EXPECT_LE(chunk->text.size(), history::kDetailChunkBytes);
    all += chunk->text;
    // The last chunk is the one without a next offset; n then equals the number of chunks read.
    if (!chunk->next_offset) {
      if (chunks) *chunks = n;
      return all;
    }
    // Offsets have to grow, or the walk would never reach the end.
    EXPECT_GT(*chunk->next_offset, offset);
    offset = *chunk->next_offset;
  }
}

// The text is the string's value, not its JSON form: the escaped quotes and the \n come out as
// plain characters, and id and kind are left out.
TEST(HistoryDetail, SingleStringMemberBodyIsTheTextItself) {
  json::Value version = parse(R"({"id":"i","kind":"command","body":{"output":"a \"b\"\n"}})");
  EXPECT_EQ(history::detail_text(version), "a \"b\"\n");
  auto chunk = history::detail_chunk(at(0), version);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (history::DetailChunk{"s", "i", 9, 0, "a \"b\"\n", std::nullopt}));
}

TEST(HistoryDetail, OtherVersionsAreIndentedJson) {
  const std::string indented_whole =
      "{\n"
      "  \"body\": {\n"
      "    \"a\": \"x\",\n"
      "    \"b\": [\n"
      "      1,\n"
      "      -2,\n"
      "      0.5,\n"
      "      null,\n"
      "      true,\n"
      "      [],\n"
      "      {}\n"
      "    ]\n"
      "  },\n"
      "  \"id\": \"i\",\n"
      "  \"kind\": \"k\",\n"
      "  \"presentation\": {\n"
      "    \"category\": \"c\"\n"
      "  },\n"
      "  \"status\": \"s\"\n"
      "}";
  // The input lists status first and body last, while the expected text has its keys sorted at
  // every level. Empty arrays and objects stay on one line.
  EXPECT_EQ(history::detail_text(parse(R"({"status":"s","kind":"k","id":"i",
      "presentation":{"category":"c"},"body":{"b":[1,-2,0.5,null,true,[],{}],"a":"x"}})")),
            indented_whole);
  // One member that is not a string, no body, and a body that is not an object.
  EXPECT_EQ(history::detail_text(parse(R"({"body":{"a":5}})")),
            "{\n  \"body\": {\n    \"a\": 5\n  }\n}");
  EXPECT_EQ(history::detail_text(parse(R"({"id":"i"})")), "{\n  \"id\": \"i\"\n}");
  EXPECT_EQ(history::detail_text(parse(R"({"body":"text"})")), "{\n  \"body\": \"text\"\n}");
  EXPECT_EQ(history::detail_text(parse(R"({})")), "{}");
}

TEST(HistoryDetail, ChunksEndOnCharacterBoundaries) {
  // A three-byte character starts at byte 32767: the first chunk stops before it.
  const std::string text = std::string(32767, 'a') + "\xE2\x82\xAC" + std::string(40000, 'b');
  json::Object body;
  body.emplace("output", text);
  json::Object item;
  item.emplace("body", json::Value(std::move(body)));
  const json::Value version(std::move(item));

  auto first = history::detail_chunk(at(0), version);
  ASSERT_TRUE(first);
  // The character fills bytes 32767 to 32769. A full chunk of 32768 bytes would take only its
  // first byte, so the chunk ends one byte short.
  EXPECT_EQ(first->text.size(), 32767u);
  EXPECT_EQ(first->next_offset, 32767u);
  std::size_t chunks = 0;
  EXPECT_EQ(read_all(version, &chunks), text);
  // The text has 72770 bytes: 32767 in the first chunk, 32768 in the second and the remaining 7235
  // in the third.
  EXPECT_EQ(chunks, 3u);

  struct Case {
    std::uint64_t offset;
    bool ok;
  };
  // 32768 and 32769 fall inside the three-byte character and are refused; 32770 is the first 'b'.
  // The end of the text is still a valid offset, one past it is not.
  for (const Case& c : {Case{32768, false}, Case{32769, false}, Case{32770, true},
                        Case{text.size(), true}, Case{text.size() + 1, false}}) {
    auto chunk = history::detail_chunk(at(c.offset), version);
    ASSERT_EQ(bool(chunk), c.ok) << c.offset;
    if (!c.ok) {
      EXPECT_EQ(chunk.error(), "invalid detail offset");
    }
  }
  // Reading exactly at the end gives an empty final chunk, not an error.
  auto end = history::detail_chunk(at(text.size()), version);
  EXPECT_EQ(end->text, "");
  EXPECT_FALSE(end->next_offset);
}

TEST(HistoryDetail, LargeIndentedVersionReadsBackWhole) {
  json::Array lines;
  // Each line contains a two-byte character, and 5000 of them render to well over two chunks, so
  // several cuts are made in indented text.
  for (int i = 0; i < 5000; ++i) lines.push_back("line \xC3\xA9 " + std::to_string(i));
  json::Object body;
  body.emplace("lines", json::Value(std::move(lines)));
  // A second member keeps the body from being a single string member, so the whole version is
  // rendered as JSON.
  body.emplace("exit", 0);
  json::Object item;
  item.emplace("body", json::Value(std::move(body)));
  const json::Value version(std::move(item));
  EXPECT_EQ(read_all(version), history::detail_text(version));

  // Cut from the rendered text, the chunks are the same.
  const std::string text = history::detail_text(version);
  // Both ways must agree, so that a caller holding the rendered text can cut chunks from it
  // without rendering again.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{32768}}) {
    EXPECT_EQ(history::detail_chunk_from_text(at(offset), text).value(),
              history::detail_chunk(at(offset), version).value());
  }
}

TEST(HistoryDetail, CacheKeepsRecentTextsWithinItsLimits) {
  // Room for 10 bytes of text and 2 entries; whichever limit is exceeded first forces entries out,
  // the least recently used first.
  history::DetailTextCache cache(10, 2);
  using Key = history::DetailTextCache::Key;
  cache.insert(Key{"s", "a", 1}, "aaaa");
  cache.insert(Key{"s", "b", 1}, "bbbb");
  ASSERT_TRUE(cache.find(Key{"s", "a", 1}));  // now the most recent
  cache.insert(Key{"s", "c", 1}, "cc");       // three entries: "b" goes
  EXPECT_FALSE(cache.find(Key{"s", "b", 1}));
  // This lookup again makes "a" more recent than "c", which decides the order of removal below.
  EXPECT_EQ(*cache.find(Key{"s", "a", 1}), "aaaa");
  EXPECT_FALSE(cache.find(Key{"s", "a", 2})) << "another version";
  // Dropping "c" leaves 12 bytes, still above 10, so "a" has to go as well and 8 remain.
  cache.insert(Key{"s", "d", 1}, "dddddddd");  // 14 bytes with "a": "c" and then "a" go
  EXPECT_FALSE(cache.find(Key{"s", "a", 1}));
  EXPECT_EQ(*cache.find(Key{"s", "d", 1}), "dddddddd");
  // Eleven bytes exceed the limit on their own: the caller gets the text back, but it is not
  // stored and "d" is not pushed out for it.
  EXPECT_EQ(*cache.insert(Key{"s", "e", 1}, std::string(11, 'e')), std::string(11, 'e'));
  EXPECT_FALSE(cache.find(Key{"s", "e", 1})) << "larger than the cache";
  EXPECT_TRUE(cache.find(Key{"s", "d", 1}));
}

}  // namespace
