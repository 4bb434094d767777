/*
 * Checks the value type by itself: how objects order and deduplicate keys, and which kind a number
 * gets. Results are mostly compared as written text, which shows order and content together.
 */
#include <gtest/gtest.h>

#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

TEST(Object, KeepsKeysSortedAndUnique) {
  // The first "b" wins: building a map from a list skips keys already present.
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(to_text(Value(o)), R"({"a":2,"b":1})");
  EXPECT_FALSE(o.emplace("a", 9).second);
  EXPECT_TRUE(o.emplace("c", "x").second);
  // False here means an existing key was assigned, not that nothing changed.
  EXPECT_FALSE(o.insert_or_assign("a", Value(true)).second);
  o["A"] = nullptr;
  EXPECT_EQ(to_text(Value(o)), R"({"A":null,"a":true,"b":1,"c":"x"})");
  EXPECT_EQ(o.erase("b"), 1u);
  EXPECT_EQ(o.erase("b"), 0u);
  EXPECT_TRUE(o.contains("c"));
  EXPECT_EQ(o.find("zz"), o.end());
  EXPECT_EQ(o.size(), 3u);
  // Byte order: bytes above 0x7F sort after ASCII.
  Object bytes{{"\xC3\xA9", 1}, {"z", 2}};
  EXPECT_EQ(bytes.begin()->first, "z");
}

TEST(Value, KindsAndAccess) {
  EXPECT_EQ(Value(5).kind(), Kind::u64);
  EXPECT_EQ(Value(-5).kind(), Kind::i64);
  EXPECT_EQ(Value(std::int64_t{0}).kind(), Kind::u64);
  EXPECT_EQ(Value(0.5).kind(), Kind::f64);
  Value v;
  // The null value turns into an object, and its new null member into an array.
  v["k"].push_back(1);
  v["k"].push_back("s");
  EXPECT_EQ(to_text(v), R"({"k":[1,"s"]})");
  EXPECT_EQ(*v.find("k")->if_array()->at(1).if_string(), "s");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(Object{{"a", 1}}), Value(Object{{"a", 1}}));
  EXPECT_FALSE(Value(Object{{"a", 1}}) == Value(Object{{"a", 2}}));
}

}  // namespace
}  // namespace support::json
