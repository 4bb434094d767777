/*
 * Checks that C++ structs, enums and tagged unions survive the trip from JSON to C++ and back. The
 * demo namespace supplies sample types with the hook functions that describe them, such as
 * json_record and json_enum_texts, and the tests call the library's readers and writers on those
 * types. Reading is tried by two routes, straight from text and from an already parsed Value,
 * since their error messages differ: text errors end in a line and column, value errors do not. A
 * successful read is written out as text again, so one string comparison covers both the fields
 * read and the order they are written in.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json/record.hpp"

namespace demo {
namespace json = support::json;

enum class Status { pending, running, completed, failed, cancelled };
// The unnamed parameter only picks the overload for the enum type; its value is never looked at.
// Texts stand in enumerator order, so a new enumerator needs its text at the same position, or
// names and values drift apart. The array is static because the returned span only points at it.
inline std::span<const std::string_view> json_enum_texts(Status) {
  static constexpr std::string_view texts[] = {"pending", "running", "completed", "failed",
                                               "cancelled"};
  return texts;
}

enum class Mode { ask, full_access };
inline std::span<const std::string_view> json_enum_texts(Mode) {
  static constexpr std::string_view texts[] = {"ask", "full_access"};
  return texts;
}

struct Tag {
  std::string category;
  std::optional<std::string> title;
};
// The pointer parameter selects the overload by type alone, without needing a Tag object. The spec
// is a local static, built on the first call and shared by later ones through the returned
// reference.
inline const json::RecordSpec<Tag>& json_record(const Tag*) {
  static const json::RecordSpec<Tag> spec{
      "Tag", {json::required<&Tag::category>("category"), json::optional<&Tag::title>("title")}};
  return spec;
}

// Has one member for each way a field can be declared: required, optional, list, defaulted, and
// optional but written as null. The initializers matter, since `flag` must still be true after
// reading input that leaves it out.
struct Entry {
  std::string id;
  std::uint32_t count = 0;
  Status status = Status::pending;
  std::optional<Tag> tag;
  std::vector<std::string> notes;
  bool flag = true;
  // Holds arbitrary JSON. A null in the input reads as absent, so `"body":null` disappears when
  // the record is written again.
  std::optional<json::Value> body;
  std::optional<std::int64_t> delta;
};
// The order of the fields here is behaviour, not style. Text is written in this order, and an
// array is accepted in place of an object with its elements matched by position, so
// `["a",2,"completed"]` fills id, count and status. Moving a field changes both.
inline const json::RecordSpec<Entry>& json_record(const Entry*) {
  static const json::RecordSpec<Entry> spec{
      "Entry",
      {json::required<&Entry::id>("id"), json::required<&Entry::count>("count"),
       json::required<&Entry::status>("status"), json::optional<&Entry::tag>("tag"),
       json::list<&Entry::notes>("notes"), json::defaulted<&Entry::flag>("flag"),
       json::optional<&Entry::body>("body"),
       json::optional<&Entry::delta>("delta", json::WhenAbsent::write_null)}};
  return spec;
}

// Refuses keys it does not know, unlike the other records. The JSON key `optionId` differs from
// the member name, so messages and output must show the former.
struct Strict {
  std::string option_id;
};
inline const json::RecordSpec<Strict>& json_record(const Strict*) {
  static const json::RecordSpec<Strict> spec{
      "Strict", {json::required<&Strict::option_id>("optionId")}, json::UnknownFields::refuse};
  return spec;
}

struct Index {
  std::map<std::string, Tag> tags;
  std::set<std::string> seen;
};
inline const json::RecordSpec<Index>& json_record(const Index*) {
  static const json::RecordSpec<Index> spec{
      "Index", {json::required<&Index::tags>("tags"), json::required<&Index::seen>("seen")}};
  return spec;
}

struct Pair {
  Mode mode = Mode::ask;
  double ratio = 0;
};
inline const json::RecordSpec<Pair>& json_record(const Pair*) {
  static const json::RecordSpec<Pair> spec{
      "Pair", {json::required<&Pair::mode>("mode"), json::required<&Pair::ratio>("ratio")}};
  return spec;
}

// An internally tagged union, built from the pieces.
struct Pick {
  // Enumerators must keep the order of the `kinds` array in json_read, because the index found
  // there is cast straight to this type.
  enum class Kind { keep, option } kind = Kind::keep;
  Strict option;
};
// Finds the tag first, then decides what else to read. For `keep` the remaining members are not
// examined, so a stray `optionId` is accepted and dropped.
inline support::Expected<void, json::Error> json_read(const json::Value& v, Pick& out,
                                                      json::Reader& r) {
  static constexpr std::string_view kinds[] = {"keep", "option"};
  auto kind = json::read_tag(v, "kind", kinds, "internally tagged enum Pick", r);
  // Leaves with the tag's error, so the dereference below only happens when a tag was found.
  SUPPORT_RETURN_IF_ERROR(kind);
  out.kind = static_cast<Pick::Kind>(*kind);
  if (out.kind == Pick::Kind::keep) return {};
  // Strict refuses unknown keys and the tag sits in the same object as its fields, so the tag's
  // name is passed along to be let through. Without it `kind` itself would be an unknown field.
  return json::read_fields(v, out.option, r, "kind");
}
inline json::Value json_value(const Pick& p) {
  json::Object o;
  o["kind"] = p.kind == Pick::Kind::keep ? "keep" : "option";
  // Adds the option's fields to the same object as the tag rather than nesting them, which is the
  // shape json_read expects.
  if (p.kind == Pick::Kind::option) json::fields_to_object(p.option, o);
  return json::Value(std::move(o));
}
// Must produce the same members as json_value. Here the calls fix the order, so the tag comes
// first, and write_fields adds members to the object already open, which is why the begin and end
// calls are made here.
inline void json_write(const Pick& p, json::TextWriter& w) {
  w.begin_object();
  w.key("kind");
  w.string(p.kind == Pick::Kind::keep ? "keep" : "option");
  if (p.kind == Pick::Kind::option) json::write_fields(p.option, w);
  w.end_object();
}

}  // namespace demo

namespace support::json {
namespace {

// Reads T directly from text, so syntax errors and type errors both come back through the same
// result, with positions.
template <typename T>
std::string text_result(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return "error: " + r.error().message();
  return "ok " + write_text(*r);
}

// Parses to a Value first and then reads T from it. A parse failure gets its own prefix, so a
// malformed test input cannot pass for an expected read error.
template <typename T>
std::string value_result(std::string_view text) {
  auto v = parse(text);
  if (!v) return "bad test input: " + v.error().message();
  auto r = read<T>(*v);
  if (!r) return "error: " + r.error().message();
  return "ok " + write_text(*r);
}

// An empty `from_text` means both routes must give `from_value`; it is filled in only where the
// text route's message differs.
struct Case {
  std::string_view input;
  std::string_view from_value;
  std::string_view from_text;
};

// Columns count from 1 and name the last byte consumed. In `{"id":"a","count":4294967296,...` the
// number fills columns 19 to 28, so its range error is at 28. A missing field is noticed at the
// closing brace, column 20 for `{"id":"a","count":1}`. The routes can also word a fault
// differently: given nine array elements, the value route sees the length 9, while the text route
// stops after eight fields and meets the ninth as trailing characters at column 43.
TEST(Record, ReadsFromValuesAndText) {
  const Case cases[] = {
      {R"({"id":"a","count":1,"status":"running"})",
       R"(ok {"id":"a","count":1,"status":"running","notes":[],"flag":true,"delta":null})", ""},
      {R"({"status":{"failed":null},"count":4294967295,"id":"","extra":[1,{"x":2}],"flag":false,"notes":["n"],"tag":{"category":"c","title":null},"body":0,"delta":-5})",
       R"(ok {"id":"","count":4294967295,"status":"failed","tag":{"category":"c"},"notes":["n"],"flag":false,"body":0,"delta":-5})",
       ""},
      {R"({"id":"a","count":1,"status":"running","tag":null,"body":null,"delta":null})",
       R"(ok {"id":"a","count":1,"status":"running","notes":[],"flag":true,"delta":null})", ""},
      {R"({"id":"a","count":1})", "error: missing field `status`",
       "error: missing field `status` at line 1 column 20"},
      {R"({})", "error: missing field `id`", "error: missing field `id` at line 1 column 2"},
      {R"({"id":"a","count":1,"status":"canceled"})",
       "error: unknown variant `canceled`, expected one of `pending`, `running`, `completed`, "
       "`failed`, `cancelled`",
       "error: unknown variant `canceled`, expected one of `pending`, `running`, `completed`, "
       "`failed`, `cancelled` at line 1 column 39"},
      {R"({"id":"a","count":1,"status":{"running":1}})",
       "error: invalid type: integer `1`, expected unit",
       "error: invalid type: integer `1`, expected unit at line 1 column 41"},
      {R"({"id":"a","count":1,"status":{}})",
       "error: invalid value: map, expected map with a single key",
       "error: expected value at line 1 column 30"},
      {R"({"id":"a","count":1,"status":7})",
       "error: invalid type: integer `7`, expected string or map",
       "error: expected value at line 1 column 30"},
      {R"({"id":"a","count":4294967296,"status":"running"})",
       "error: invalid value: integer `4294967296`, expected u32",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":-1,"status":"running"})",
       "error: invalid value: integer `-1`, expected u32",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":1.0,"status":"running"})",
       "error: invalid type: floating point `1.0`, expected u32",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"id":null,"count":1,"status":"running"})",
       "error: invalid type: null, expected a string",
       "error: invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","count":1,"status":"running","notes":null})",
       "error: invalid type: null, expected a sequence",
       "error: invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"id":"a","count":1,"status":"running","flag":null})",
       "error: invalid type: null, expected a boolean",
       "error: invalid type: null, expected a boolean at line 1 column 50"},
      {R"({"id":"a","count":1,"status":"running","notes":["x",{"y":1}]})",
       "error: invalid type: map, expected a string",
       "error: invalid type: map, expected a string at line 1 column 52"},
      {R"({"id":"a","count":1,"status":"running","tag":{"title":"t"}})",
       "error: missing field `category`", "error: missing field `category` at line 1 column 58"},
      {R"({"id":"a","count":1,"status":"running","tag":"t"})",
       "error: invalid type: string \"t\", expected struct Tag",
       "error: invalid type: string \"t\", expected struct Tag at line 1 column 48"},
      {R"("x\ny")", "error: invalid type: string \"x\\ny\", expected struct Entry",
       "error: invalid type: string \"x\\ny\", expected struct Entry at line 1 column 6"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct Entry",
       "error: invalid type: boolean `true`, expected struct Entry at line 1 column 4"},
      {R"(["a",2,"completed"])",
       R"(ok {"id":"a","count":2,"status":"completed","notes":[],"flag":true,"delta":null})", ""},
      {R"(["a",2,"completed",null,["n"],false,{"k":1},3])",
       R"(ok {"id":"a","count":2,"status":"completed","notes":["n"],"flag":false,"body":{"k":1},"delta":3})",
       ""},
      {R"(["a"])", "error: invalid length 1, expected struct Entry with 8 elements",
       "error: invalid length 1, expected struct Entry with 8 elements at line 1 column 5"},
      {R"(["a",2,"completed",null,[],true,null,null,9])",
       "error: invalid length 9, expected fewer elements in array",
       "error: trailing characters at line 1 column 43"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_result<demo::Entry>(c.input), c.from_value) << c.input;
    std::string_view from_text = c.from_text.empty() ? c.from_value : c.from_text;
    EXPECT_EQ(text_result<demo::Entry>(c.input), from_text) << c.input;
  }
}

TEST(Record, TextReadersAddSyntaxRulesAndPositions) {
  EXPECT_EQ(text_result<demo::Tag>("{\"category\":\"c\"} {}"),
            "error: trailing characters at line 1 column 18");
  EXPECT_EQ(text_result<demo::Tag>("{\"category\":\"c\",\"category\":\"d\"}"),
            "error: duplicate field `category` at line 1 column 26");
  EXPECT_EQ(text_result<demo::Tag>("{\n  \"title\": \"t\"\n}"),
            "error: missing field `category` at line 3 column 1");
  EXPECT_EQ(text_result<demo::Tag>(" {\"category\":\"c\"}\r\n\t"), R"(ok {"category":"c"})");
  // The unknown member `x` is skipped, yet its nesting still counts. The record's own object is
  // one level, so 126 arrays make 127 and pass, while 127 make 128 and fail at the last bracket:
  // 20 bytes of prefix plus 127 is column 147.
  std::string deep =
      R"({"category":"c","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(text_result<demo::Tag>(deep), R"(ok {"category":"c"})");
  std::string too_deep =
      R"({"category":"c","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_result<demo::Tag>(too_deep),
            "error: recursion limit exceeded at line 1 column 147");
}

TEST(Record, UnknownFieldsCanBeRefused) {
  EXPECT_EQ(value_result<demo::Strict>(R"({"optionId":"x","label":"y"})"),
            "error: unknown field `label`, expected `optionId`");
  // Column 23 is the closing quote of `label`, so the key is refused before its value is read.
  EXPECT_EQ(text_result<demo::Strict>(R"({"optionId":"x","label":"y"})"),
            "error: unknown field `label`, expected `optionId` at line 1 column 23");
  EXPECT_EQ(value_result<demo::Entry>(R"({"id":"a","count":1,"status":"running","zz":1})"),
            R"(ok {"id":"a","count":1,"status":"running","notes":[],"flag":true,"delta":null})");
}

TEST(Record, MapsAreObjectsAndSetsAreArrays) {
  // Both containers sort their contents, so `b` before `a` comes out reversed, and the repeated
  // `q` collapses into one element without an error.
  EXPECT_EQ(text_result<demo::Index>(
                R"({"tags":{"b":{"category":"y"},"a":{"category":"x"}},"seen":["q","p","q"]})"),
            R"(ok {"tags":{"a":{"category":"x"},"b":{"category":"y"}},"seen":["p","q"]})");
  EXPECT_EQ(text_result<demo::Index>(R"({"tags":{"a":{"title":"t"}},"seen":[]})"),
            "error: missing field `category` at line 1 column 26");
  EXPECT_EQ(value_result<demo::Index>(R"({"tags":[],"seen":[]})"),
            "error: invalid type: sequence, expected a map");
  EXPECT_EQ(value_result<demo::Index>(R"({"tags":{},"seen":[1]})"),
            "error: invalid type: integer `1`, expected a string");
}

TEST(Record, TwoVariantsAreJoinedWithOr) {
  EXPECT_EQ(value_result<demo::Pair>(R"({"mode":"X","ratio":1})"),
            "error: unknown variant `X`, expected `ask` or `full_access`");
  // An integer is accepted for a double and comes back as `-2.0`. The reverse does not hold: Entry
  // refuses `1.0` for its u32 count.
  EXPECT_EQ(value_result<demo::Pair>(R"({"mode":"full_access","ratio":-2})"),
            R"(ok {"mode":"full_access","ratio":-2.0})");
  EXPECT_EQ(value_result<demo::Pair>(R"({"mode":"ask","ratio":"1"})"),
            "error: invalid type: string \"1\", expected f64");
}

TEST(Record, InternallyTaggedUnions) {
  EXPECT_EQ(value_result<demo::Pick>(R"({"kind":"keep","optionId":"x"})"), R"(ok {"kind":"keep"})");
  EXPECT_EQ(value_result<demo::Pick>(R"({"optionId":"x","kind":"option"})"),
            R"(ok {"kind":"option","optionId":"x"})");
  // In array form the tag is the first element and the option's fields follow it.
  EXPECT_EQ(value_result<demo::Pick>(R"(["option","o1"])"),
            R"(ok {"kind":"option","optionId":"o1"})");
  EXPECT_EQ(value_result<demo::Pick>(R"({"kind":"option","optionId":"x","label":"y"})"),
            "error: unknown field `label`, expected `optionId`");
  EXPECT_EQ(value_result<demo::Pick>(R"({"optionId":"x"})"), "error: missing field `kind`");
  EXPECT_EQ(value_result<demo::Pick>(R"({"kind":1})"),
            "error: invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(value_result<demo::Pick>(R"({"kind":"Keep"})"),
            "error: unknown variant `Keep`, expected `keep` or `option`");
  EXPECT_EQ(value_result<demo::Pick>("null"),
            "error: invalid type: null, expected internally tagged enum Pick");
  EXPECT_EQ(text_result<demo::Pick>(R"({"kind":"option"})"),
            "error: missing field `optionId` at line 1 column 17");
  EXPECT_EQ(to_text(to_value(demo::Pick{demo::Pick::Kind::option, {"o"}})),
            R"({"kind":"option","optionId":"o"})");
}

// Leaves `delta` unset, so both outputs must show it as null, and sets `body` to an empty array,
// which must be kept as a present value. The two expected strings hold the same members; only the
// order differs, because a Value's object keeps its keys sorted while write_text follows the spec.
TEST(Record, ValuesComeOutSortedAndTextInDeclarationOrder) {
  demo::Entry e;
  e.id = "a";
  e.count = 3;
  e.status = demo::Status::cancelled;
  e.tag = demo::Tag{"c", "t"};
  e.body = Value(Array{});
  EXPECT_EQ(
      write_text(e),
      R"({"id":"a","count":3,"status":"cancelled","tag":{"category":"c","title":"t"},"notes":[],"flag":true,"body":[],"delta":null})");
  EXPECT_EQ(
      to_text(to_value(e)),
      R"({"body":[],"count":3,"delta":null,"flag":true,"id":"a","notes":[],"status":"cancelled","tag":{"category":"c","title":"t"}})");
}

}  // namespace
}  // namespace support::json
