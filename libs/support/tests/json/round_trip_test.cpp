// Generated documents: whatever the writer produces parses back to the same value, and no
// corruption of a valid text makes the parser misbehave (run under the sanitizers too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

// Every draw comes from one seeded engine, so a seed repeats the same documents in one build.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // At depth 0 only cases 0 to 6 can be drawn, so no container opens and the recursion ends.
  Value value(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2:
        // Shifts of up to 39 spread a 32-bit draw over the 64-bit range; bits pushed past the top
        // are dropped.
        return Value(static_cast<std::uint64_t>(rng_()) << pick(40));
      case 3:
        // Runs from -1 to -1000000; zero is left out because Value holds it as u64.
        return Value(-static_cast<std::int64_t>(rng_() % 1000000) - 1);
      case 4: {
        std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN are written as null, so they would come back as another kind.
        return std::isfinite(d) ? Value(d) : Value(0.25);
      }
      case 5:
      case 6:
        return Value(text());
      case 7: {
        Array a;
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth - 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        for (int i = pick(6); i > 0; --i) o[text()] = value(depth - 1);
        return Value(std::move(o));
      }
    }
  }

  std::string text() {
    static const char* pieces[] = {"a",  "Z",        "\"",           "\\",
                                   "\n", "\t",       "\x01",         "\x1f",
                                   "/",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                   " ",  "0"};
    std::string s;
    // Each piece is whole, well-formed UTF-8, so the joined string is too and write can accept it.
    for (int i = pick(6); i > 0; --i) s += pieces[pick(sizeof pieces / sizeof *pieces)];
    return s;
  }

  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, WrittenTextParsesBackToTheSameValue) {
  Generator g(20261215);
  for (int i = 0; i < 2000; ++i) {
    Value v = g.value(5);
    std::string text;
    ASSERT_TRUE(write(v, text));
    auto back = parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    ASSERT_EQ(*back, v) << text;
    // The text comparison catches a lost sign: -0.0 equals 0.0 as a double but is written
    // differently.
    ASSERT_EQ(to_text(*back), text);
  }
}

TEST(RoundTrip, CorruptedTextsFailCleanly) {
  Generator g(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = to_text(g.value(4));
    // Erasing can empty the text, and the modulo below needs a size above zero.
    for (int n = g.pick(3) + 1; n > 0 && !text.empty(); --n) {
      auto at = static_cast<std::size_t>(g.rng()() % text.size());
      switch (g.pick(3)) {
        case 0:
          text[at] = static_cast<char>(g.rng()());
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, "{}[],:\"\\0-e."[g.pick(12)]);
      }
    }
    auto v = parse(text);
    // An edit may leave valid JSON; the result must then survive another write and parse.
    if (v) {
      EXPECT_TRUE(parse(to_text(*v))) << text;
    } else {
      EXPECT_TRUE(v.error().has_position());
      auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      // With n line feeds there are at most n + 1 lines to report.
      EXPECT_LE(v.error().line, lines);
      EXPECT_LE(v.error().column, text.size());
    }
  }
}

}  // namespace
}  // namespace support::json
