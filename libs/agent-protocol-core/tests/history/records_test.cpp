// Reading and writing the history records.
#include <gtest/gtest.h>

#include <string>

#include "agent_protocol_core/history/records.hpp"

namespace history = agent_protocol_core::history;
namespace json = support::json;

namespace {

// Whole texts are compared, so key order and spacing are part of what is checked. An absent cursor
// or next_offset is written as null and its key is not left out.
TEST(HistoryRecords, WriteEveryKeyInOrderWithNullForAbsentValues) {
  EXPECT_EQ(json::write_text(history::HistoryRequest{"s", std::nullopt}),
            R"({"session_id":"s","before":null})");
  EXPECT_EQ(json::write_text(history::HistoryRequest{"s", history::HistoryCursor{"s", 9, 4}}),
            R"({"session_id":"s","before":{"session_id":"s","snapshot_seq":9,"before_seq":4}})");
  EXPECT_EQ(json::write_text(history::DetailRequest{"s", "i", 9, 0}),
            R"({"session_id":"s","item_id":"i","snapshot_seq":9,"offset":0})");
  EXPECT_EQ(history::write_detail_chunk(history::DetailChunk{"s", "i", 9, 0, "a\"b", std::nullopt}),
            R"({"session_id":"s","item_id":"i","snapshot_seq":9,"offset":0,"text":"a\"b",)"
            R"("next_offset":null})");
  // A null item is written like any other value, so the key is present even when there is nothing
  // in it.
  EXPECT_EQ(json::write_text(history::HistoryItem{1, 2, json::Value(), true}),
            R"({"first_seq":1,"last_seq":2,"item":null,"detail_available":true})");
}

TEST(HistoryRecords, RoundTripThroughText) {
  history::HistoryPage page;
  page.session_id = "s";
  // This is the largest 64-bit unsigned value. It would not survive a detour through a signed
  // integer or a double, so the round trip shows that sequence numbers keep their full range.
  page.snapshot_seq = 18446744073709551615ULL;
  json::Object item;
  item.emplace("id", "a");
  // The array mixes negative, fractional, null and boolean values, so equality after reading also
  // depends on each keeping its type.
  item.emplace("body", json::Array{1, -2, 1.5, "x", nullptr, true});
  page.items.push_back({3, 4, json::Value(item), false});
  page.control_items.push_back({1, 5, json::Value(item), true});
  page.before = history::HistoryCursor{"s", 7, 3};
  auto back = history::read_history_page(history::write_history_page(page));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);

  // The text ends in a two-byte character, and next_offset is set here, while the write test above
  // covers the null case.
  history::DetailChunk chunk{"s", "i", 9, 32768, "t\xC3\xA9", 65536};
  auto chunk_back = history::read_detail_chunk(history::write_detail_chunk(chunk));
  ASSERT_TRUE(chunk_back);
  EXPECT_EQ(*chunk_back, chunk);
}

TEST(HistoryRecords, ReadersAcceptArraysOfEveryValue) {
  // In array form the values are matched by position, in the order the writer uses for its keys: 9
  // is snapshot_seq and 4 is before_seq. A nested record may be an array as well.
  auto request = history::read_history_request(R"(["s", ["s", 9, 4]])");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(*request, (history::HistoryRequest{"s", history::HistoryCursor{"s", 9, 4}}));
  auto none = history::read_history_request(R"(["s", null])");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->before);
  // In object form the order of keys does not matter, and an unknown key such as "extra" is
  // skipped along with its value.
  auto unknown = history::read_detail_request(
      R"({"offset":3,"extra":[1],"snapshot_seq":2,"item_id":"i","session_id":"s"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (history::DetailRequest{"s", "i", 2, 3}));
}

TEST(HistoryRecords, ReadersRefuseWhatTheRecordsDoNotAllow) {
  struct Case {
    const char* what;
    // The readers return different record types, so each lambda below drops the record and passes
    // on just the error. The lambdas must stay without captures, or they no longer convert to this
    // function pointer.
    support::Expected<void, json::Error> (*read)(std::string_view);
    std::string text;
    std::string detail;
  };
  auto request = [](std::string_view t) -> support::Expected<void, json::Error> {
    auto r = history::read_history_request(t);
    if (!r) return support::unexpected(r.error());
    return {};
  };
  auto cursor = [](std::string_view t) -> support::Expected<void, json::Error> {
    auto r = history::read_history_cursor(t);
    if (!r) return support::unexpected(r.error());
    return {};
  };
  auto item = [](std::string_view t) -> support::Expected<void, json::Error> {
    auto r = history::read_history_item(t);
    if (!r) return support::unexpected(r.error());
    return {};
  };
  auto page = [](std::string_view t) -> support::Expected<void, json::Error> {
    auto r = history::read_history_page(t);
    if (!r) return support::unexpected(r.error());
    return {};
  };
  auto chunk = [](std::string_view t) -> support::Expected<void, json::Error> {
    auto r = history::read_detail_chunk(t);
    if (!r) return support::unexpected(r.error());
    return {};
  };
  // The record's own array counts as one level, so 127 brackets inside it make 128 levels and 128
  // brackets make 129. The first is accepted at the end of the test and the second is refused in
  // the "too deep" case.
  const std::string nested_128 = std::string(127, '[') + std::string(127, ']');
  const std::string nested_129 = std::string(128, '[') + std::string(128, ']');
  // Some refusals are easy to misjudge. A repeated key is an error even if every field is present.
  // A missing item is refused although an item may be null, so absent and null are not the same
  // there. A surplus array element is reported as trailing characters, not as a wrong length.
  const Case cases[] = {
      {"missing", cursor, R"({"session_id":"s","before_seq":1})", "missing field `snapshot_seq`"},
      {"twice", cursor, R"({"session_id":"s","session_id":"t","snapshot_seq":1,"before_seq":1})",
       "duplicate field `session_id`"},
      {"type", page, R"("x")", "invalid type: string \"x\", expected struct HistoryPage"},
      {"nested type", request, R"({"session_id":"s","before":5})",
       "invalid type: integer `5`, expected struct HistoryCursor"},
      {"short array", request, R"(["s"])",
       "invalid length 1, expected struct HistoryRequest with 2 elements"},
      {"short nested array", request, R"(["s",["s",1]])",
       "invalid length 2, expected struct HistoryCursor with 3 elements"},
      {"long array", chunk, R"(["s","i",1,0,"t",null,1])", "trailing characters"},
      {"null list", page, R"({"session_id":"s","snapshot_seq":1,"items":null,"control_items":[]})",
       "invalid type: null, expected a sequence"},
      {"missing item", item, R"({"first_seq":1,"last_seq":1,"detail_available":false})",
       "missing field `item`"},
      {"trailing", cursor, R"(["s",1,1] x)", "trailing characters"},
      {"too deep", item, R"([1,1,)" + nested_129 + ",false]", "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto r = c.read(c.text);
    // ASSERT leaves the whole test at the first text that is wrongly accepted, because r.error()
    // below is meaningful only when the read failed.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().detail, c.detail) << c.what;
    EXPECT_TRUE(r.error().has_position()) << c.what;
  }
  // The accepted depth is checked beside the refused one, so a limit moved by one level in either
  // direction fails this test.
  EXPECT_TRUE(item(R"([1,1,)" + nested_128 + ",false]")) << "128 levels are allowed";
}

}  // namespace
