/*
 * Pins the exact text the writer produces for strings, objects and numbers, both through whole
 * values and through TextWriter calls. Finite doubles are also parsed back, so the chosen form has
 * to keep both the number and its kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

TEST(Write, EscapesOnlyWhatJsonRequires) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(to_text(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  // Slash, 0x7F and non-ASCII characters pass through unescaped; only the quote and the backslash
  // change.
  EXPECT_EQ(to_text(Value("q\"b\\s/\x7f\xC3\xA9\xE2\x80\xA8")),
            "\"q\\\"b\\\\s/\x7f\xC3\xA9\xE2\x80\xA8\"");
}

TEST(Write, InvalidUtf8IsReported) {
  std::string out;
  // A bad byte makes write return false, yet the output is still complete, with U+FFFD in place of
  // the byte.
  EXPECT_FALSE(write(Value("a\xFF"), out));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\"");
  out.clear();
  EXPECT_TRUE(write(Value("ok"), out));
}

TEST(Write, ObjectsComeOutInKeyOrder) {
  Value v;
  v["b"] = 1;
  v["a"] = Value(Array{Value(), Value(true), Value(-3)});
  v["B"] = "x";
  EXPECT_EQ(to_text(v), R"({"B":"x","a":[null,true,-3],"b":1})");
  EXPECT_EQ(to_text(Value(Object{})), "{}");
  EXPECT_EQ(to_text(Value(Array{})), "[]");
}

TEST(Write, DoublesInShortestRoundTripForm) {
  // Whole doubles keep ".0" or an exponent, so they parse back as f64 and not as u64. Plain
  // notation reaches 1e15 at the top and 0.00001 at the bottom; 1e16 and 1e-6 use an exponent.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(to_text(Value(d)), text);
    // Infinity and NaN become null, which holds no double to compare.
    if (std::isfinite(d)) {
      EXPECT_EQ(*parse(text)->if_f64(), d) << text;
    }
  }
}

TEST(Write, StreamedRecordsKeepTheGivenOrder) {
  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("z");
  w.number(std::uint64_t{1});
  w.key("a");
  w.begin_array();
  w.string("x");
  w.number(std::int64_t{-1});
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("m");
  // The streamed keys stay in call order, z before a, but this parsed object is a Value and comes
  // out sorted, c before d.
  w.value(*parse(R"({"d":2,"c":1})"));
  w.end_object();
  EXPECT_EQ(out, R"({"z":1,"a":["x",-1,{}],"m":{"c":1,"d":2}})");
}

}  // namespace
}  // namespace support::json
