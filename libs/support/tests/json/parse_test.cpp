#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

// Either the compact text the parsed value writes back as, or "error: <message>".
std::string round_trip(std::string_view text, const ParseOptions& options = {}) {
  auto v = parse(text, options);
  if (!v) return "error: " + v.error().message();
  return to_text(*v);
}

struct Case {
  std::string_view input;
  std::string_view result;
};

TEST(Parse, ValuesAndMessages) {
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {" \t\r\n[1 , 2]\n ", "[1,2]"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"1e-400", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1e400", "error: number out of range at line 1 column 6"},
      {R"("\u0061\n\u00e9\ud83d\ude00")", "\"a\\n\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ude00")", "error: invalid unicode code point at line 1 column 7"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {"\"a\tb\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {"\"\xC3\x28\"", "error: invalid unicode code point at line 1 column 2"},
      // Past the first eight bytes of a run, where plain bytes are skipped a word at a time.
      {"\"abcdefghijk\tbcdefghij\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 13"},
      {"\"abcdefghijk\xC3\x28"
       "bcdefghij\"",
       "error: invalid unicode code point at line 1 column 13"},
      {"\"abcdefghijk\xC3\xA9\\\"bcdefghij\"", "\"abcdefghijk\xC3\xA9\\\"bcdefghij\""},
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulx", "error: expected ident at line 1 column 4"},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.e5", "error: invalid number at line 1 column 3"},
      {"+1", "error: expected value at line 1 column 1"},
      {"{} x", "error: trailing characters at line 1 column 4"},
      {"{}\n\n  x", "error: trailing characters at line 3 column 3"},
      {R"({"a":1,"a":2})", "error: duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"\u0061":2})", "error: duplicate field `a` at line 1 column 15"},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {R"({"a":{"a":1}})", R"({"a":{"a":1}})"},
      {R"([{"x":[{"k":1,"k":1}]}])", "error: duplicate field `k` at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.input), c.result) << c.input;
}

TEST(Parse, DepthBudgetCountsTheOutermostLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(round_trip(ok), ok);
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(round_trip(deep), "error: recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(round_trip(mixed), "error: recursion limit exceeded at line 1 column 384");
  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_EQ(round_trip("[[1]]", shallow), "[[1]]");
  EXPECT_EQ(round_trip("[[[1]]]", shallow), "error: recursion limit exceeded at line 1 column 3");
}

TEST(Parse, OptionsChangeDuplicatesAndWhitespace) {
  ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  EXPECT_EQ(round_trip(R"({"a":1,"a":2})", lenient), R"({"a":2})");
  ParseOptions single_line;
  single_line.whitespace = Whitespace::no_line_feed;
  EXPECT_EQ(round_trip("{}\r \t", single_line), "{}");
  EXPECT_EQ(round_trip("{\n}", single_line), "error: key must be a string at line 2 column 0");
}

TEST(Parse, LongContainers) {
  // Past the sizes that are gathered on the shared stacks or searched linearly.
  std::string array = "[";
  std::string object = "{";
  for (int i = 0; i < 300; ++i) {
    array += (i ? "," : "") + std::string("[") + std::to_string(i) + "]";
    object += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  auto a = parse(array + "]");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->if_array()->size(), 300u);
  EXPECT_EQ(*(*a->if_array())[299].if_array()->at(0).if_u64(), 299u);
  auto o = parse(object + "}");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->if_object()->size(), 300u);
  EXPECT_EQ(*o->find("k250")->if_u64(), 250u);
  EXPECT_EQ(round_trip(object + ",\"k3\":1}"),
            "error: duplicate field `k3` at line 1 column " + std::to_string(object.size() + 5));
  // The same key once escaped and once not, either way round.
  EXPECT_EQ(round_trip(object + ",\"\\u006b3\":1}"),
            "error: duplicate field `k3` at line 1 column " + std::to_string(object.size() + 10));
  const std::string escaped_first = "{\"\\u006b299\":0," + object.substr(1) + "}";
  EXPECT_EQ(round_trip(escaped_first), "error: duplicate field `k299` at line 1 column " +
                                           std::to_string(escaped_first.find("\"k299\"") + 6));
  ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto last = parse(object + ",\"k3\":\"x\",\"k3\":\"y\"}", lenient);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->find("k3")->if_string(), "y");
}

// Wide objects are checked for a repeated key once sorted, and sorted by key prefixes taken
// after the part all keys share.
TEST(Parse, WideObjectsKeepDuplicateRefusalAndKeyOrder) {
  auto wide = [](const std::string& prefix, int count, const std::string& inner) {
    std::string text = "{";
    for (int i = count - 1; i >= 0; --i) {
      text += "\"" + prefix + std::to_string(i * 7919 % count) + "\":";
      text += i == count / 2 ? inner : std::to_string(i);
      text += ",";
    }
    text.back() = '}';
    return text;
  };
  // A repeated key far past the members checked as they are read, at the outer and at an
  // inner level.
  const std::string inner = wide("k", 5000, "0");
  std::string outer = wide("field_", 3000, inner);
  ASSERT_TRUE(parse(outer)) << parse(outer).error().message();
  std::string outer_repeat = outer;
  outer_repeat.insert(outer.size() - 1, ",\"field_17\":1");
  EXPECT_EQ(parse(outer_repeat).error().detail, "duplicate field `field_17`");
  std::string inner_repeat = wide("field_", 3000, wide("k", 5000, "0").insert(1, "\"k4999\":1,"));
  EXPECT_EQ(parse(inner_repeat).error().detail, "duplicate field `k4999`");
  ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto last = parse(outer_repeat, lenient);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->if_object()->size(), 3000u);
  EXPECT_EQ(*last->find("field_17")->if_u64(), 1u);

  // Keys that are prefixes of one another, share long starts or hold bytes above 0x7f come
  // out in byte order.
  const std::vector<std::string> keys = {"abcdefghij",
                                         "abcdefghi",
                                         "abcdefgh",
                                         "abcdefghia",
                                         "abcdefgh\\u0000",
                                         "ab",
                                         "abcdefghijklmnopq",
                                         "abcdefghijklmnopp",
                                         "abc\u00e9",
                                         "abcz",
                                         "a",
                                         ""};
  for (int repeat : {1, 3}) {
    std::string text = "{";
    std::vector<std::string> decoded;
    for (int r = 0; r < repeat; ++r) {
      for (const std::string& k : keys) {
        const std::string key = k + (r ? std::to_string(r) : "");
        text += "\"" + key + "\":0,";
        decoded.push_back(*parse("\"" + key + "\"")->if_string());
      }
    }
    text.back() = '}';
    auto object = parse(text);
    ASSERT_TRUE(object) << object.error().message();
    std::sort(decoded.begin(), decoded.end());
    std::vector<std::string> got;
    for (const auto& [key, value] : *object->if_object()) got.push_back(key);
    EXPECT_EQ(got, decoded);
  }
}

// Key families for large objects, each key as JSON string contents.
std::string numbered_key(int i) {
  return "field_" + std::to_string(i);
}
// A shared start, then eight bytes that half the keys have: their prefixes tie.
std::string tied_key(int i) {
  return "shared/" + std::string(i % 2 ? "tiedtied" : "") + std::to_string(i / 2);
}
// Runs of one letter: most keys are prefixes of others.
std::string nested_prefix_key(int i) {
  return std::string(static_cast<std::size_t>(i % 700 + 1), 'x') +
         std::string(static_cast<std::size_t>(i / 700), 'y');
}
// `i` in base five, least significant place first, in NUL, 'a' and two-, three- and four-byte
// sequences: keys that hold NUL and bytes above 0x7f.
std::string escaped_key(int i) {
  static constexpr std::string_view kPlaces[] = {"\\u0000", "a", "\\u00e9", "\\uffff",
                                                 "\\ud83d\\ude00"};
  std::string key;
  do {
    key += kPlaces[i % 5];
    i /= 5;
  } while (i != 0);
  return key;
}
// Ten scattered characters: every byte of the prefix differs from key to key.
std::string scattered_key(int i) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
  std::string key;
  for (int n = 0; n < 10; ++n, x >>= 6) key.push_back(kAlphabet[x % 64]);
  return key;
}

std::string decoded(const std::string& key) {
  return *parse("\"" + key + "\"")->if_string();
}

// Objects of tens of members are ordered by comparing key prefixes, and of hundreds by radix
// sort on the prefixes; either way keys whose prefixes tie are ordered by the keys themselves.
// Each family comes in scrambled, sorted and reverse order, and the members come out in byte
// order of the decoded keys.
TEST(Parse, LargeObjectsComeOutInKeyOrder) {
  struct Family {
    std::string_view name;
    std::string (*key)(int i);
  };
  const Family families[] = {
      {"numbered", numbered_key},
      {"tied on eight bytes", tied_key},
      {"prefixes of one another", nested_prefix_key},
      {"NUL and non-ASCII", escaped_key},
      {"every prefix byte differs", scattered_key},
  };
  for (const Family& family : families) {
    for (int count : {40, 300, 3000}) {
      std::vector<std::pair<std::string, std::string>> keys;  // decoded, as written
      for (int i = 0; i < count; ++i) keys.emplace_back(decoded(family.key(i)), family.key(i));
      std::vector<std::pair<std::string, std::string>> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::string> expected;
      for (const auto& k : sorted) expected.push_back(k.first);
      ASSERT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
      std::vector<std::pair<std::string, std::string>> scrambled;
      for (int i = 0; i < count; ++i)
        scrambled.push_back(keys[static_cast<std::size_t>(i * 7919 % count)]);
      std::vector<std::pair<std::string, std::string>> reversed(sorted.rbegin(), sorted.rend());
      for (const auto* input : {&scrambled, &sorted, &reversed}) {
        std::string text = "{";
        for (const auto& k : *input) text += "\"" + k.second + "\":0,";
        text.back() = '}';
        auto object = parse(text);
        ASSERT_TRUE(object) << family.name << ": " << object.error().message();
        std::vector<std::string> got;
        for (const auto& [key, value] : *object->if_object()) got.push_back(key);
        EXPECT_EQ(got, expected) << family.name << ", " << count << " keys";
      }
    }
  }
}

// Past its first members an object's repeated keys are found when it ends; a document with
// other faults too still gets the one that comes first in the text, as when each key is checked
// as it is read.
TEST(Parse, TheFirstFaultInTheTextIsReportedWhenLargeObjectsRepeatKeys) {
  for (int count : {40, 300}) {  // sorted by comparisons, and by radix
    auto members = [count](const std::string& prefix) {
      std::string text;
      for (int i = 0; i < count; ++i) {
        const int n = i * 7919 % count;
        text += "\"" + prefix + std::to_string(n) + "\":" + std::to_string(n) + ",";
      }
      return text;
    };
    const std::string k = members("k");
    const std::string j = "{" + members("j");
    const std::string deep = std::string(130, '[');
    struct Fault {
      std::string text;
      std::string expected;  // "`key`" followed by the marker after which it is reported
    };
    const Fault faults[] = {
        {"{" + k + R"("k3":99,"x":[1,]})", "`k3`\"k3\":99"},
        {"{" + k + R"("x":[1,],"k3":99})", "trailing comma"},
        {"{" + k + R"("k3":99,"in":)" + j + R"("j5":99}})", "`k3`\"k3\":99"},
        {"{" + k + R"("k3":99,"in":)" + j + R"("j5":99,"x":[1,]}})", "`k3`\"k3\":99"},
        {"{" + k + R"("in":)" + j + R"("j5":99},"k3":99})", "`j5`\"j5\":99"},
        // An inner object with the outer one's keys.
        {"{" + k + R"("in":{)" + k + R"("k5":99}})", "`k5`\"k5\":99"},
        {"{" + k + R"("k7":99,"k2":98})", "`k7`\"k7\":99"},
        {"{" + k + R"("k7":99,"k7":98})", "`k7`\"k7\":99"},
        {"{" + k + R"("k3":99,"s":{"a":1,"a":2}})", "`k3`\"k3\":99"},
        {"{" + k + R"("k3":99,"d":)" + deep, "`k3`\"k3\":99"},
        {"{" + k + R"("s":{"a":1,"a":2},"k3":99})", "`a`\"a\":2"},
        // A key cut short is no repeat, though what was read of it matches one.
        {"{" + k + R"("k\u0031)", "EOF while parsing a string"},
    };
    for (const Fault& fault : faults) {
      auto v = parse(fault.text);
      ASSERT_FALSE(v) << fault.text;
      if (fault.expected.front() != '`') {
        EXPECT_EQ(v.error().detail, fault.expected) << count << ": " << fault.text;
        continue;
      }
      const std::size_t tick = fault.expected.find('`', 1);
      const std::string key = fault.expected.substr(1, tick - 1);
      const std::string marker = fault.expected.substr(tick + 1);
      const std::size_t column = fault.text.find(marker) + key.size() + 2;
      EXPECT_EQ(v.error().message(),
                "duplicate field `" + key + "` at line 1 column " + std::to_string(column))
          << count << ": " << fault.text;
    }

    // Without refusal the last of a key's members wins, wherever they stand.
    ParseOptions lenient;
    lenient.refuse_duplicate_keys = false;
    auto last = parse(R"({"k5":"a",)" + k + R"("k5":"b","k7":"c","k5":"d"})", lenient);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->if_object()->size(), static_cast<std::size_t>(count));
    EXPECT_EQ(*last->find("k5")->if_string(), "d");
    EXPECT_EQ(*last->find("k7")->if_string(), "c");
    EXPECT_EQ(*last->find("k0")->if_u64(), 0u);
  }
}

// Containers longer than the parser's stack chunks, nested inside one another.
TEST(Parse, ContainersAcrossStackChunks) {
  std::string text = "[";
  for (int i = 0; i < 700; ++i) {
    text += "{\"n\":" + std::to_string(i) + ",\"a\":[";
    for (int j = 0; j < 600; j += 100) text += std::to_string(j) + ",";
    text += "{\"x\":[]}]},";
  }
  text.back() = ']';
  auto v = parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->if_array()->size(), 700u);
  EXPECT_EQ(to_text((*v->if_array())[699]), R"({"a":[0,100,200,300,400,500,{"x":[]}],"n":699})");
  // A failed parse leaves nothing behind for the next one.
  EXPECT_FALSE(parse(text.substr(0, text.size() / 2)));
  EXPECT_EQ(to_text(*parse(R"([{"b":1,"a":2},[3]])")), R"([{"a":2,"b":1},[3]])");
}

TEST(Parse, ErrorKinds) {
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error().kind, ErrorKind::duplicate_key);
  EXPECT_EQ(parse("1 2").error().kind, ErrorKind::trailing_characters);
  EXPECT_EQ(parse("[[1]]", ParseOptions{1}).error().kind, ErrorKind::recursion_limit);
  EXPECT_EQ(parse("1e999").error().kind, ErrorKind::number_out_of_range);
  EXPECT_EQ(parse("[").error().kind, ErrorKind::syntax);
}

TEST(Parse, NumbersKeepTheirKind) {
  EXPECT_EQ(parse("5")->kind(), Kind::u64);
  EXPECT_EQ(parse("-5")->kind(), Kind::i64);
  EXPECT_EQ(parse("5.0")->kind(), Kind::f64);
  EXPECT_EQ(parse("5e0")->kind(), Kind::f64);
  EXPECT_EQ(*parse("123456789.125")->if_f64(), 123456789.125);
  EXPECT_EQ(*parse("2.2250738585072011e-308")->if_f64(), 2.2250738585072011e-308);
}

}  // namespace
}  // namespace support::json
