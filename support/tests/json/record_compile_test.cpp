/*
 * Instantiates the record templates for two small types, one nested in the other, that use
 * required, optional, list and defaulted fields, an enum and a raw JSON value. There are no
 * expectations: it is enough that the code compiles and the four calls return.
 */
#include <gtest/gtest.h>

#include "support/json/record.hpp"

namespace demo {
struct Range {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool flag = false;
};
enum class Color { red, green };
// The texts stand in the order of the enumerators, and are static so that the returned span stays
// valid.
inline std::span<const std::string_view> json_enum_texts(Color) {
  static constexpr std::string_view texts[] = {"red", "green"};
  return texts;
}
struct Holder {
  Range range;
  Color color = Color::red;
  std::optional<support::json::Value> body;
};
// The pointer only selects the overload; its value is not read.
const support::json::RecordSpec<Range>& json_record(const Range*) {
  namespace json = support::json;
  static const json::RecordSpec<Range> spec{
      "Range",
      {json::required<&Range::min>("min"), json::required<&Range::max>("max"),
       json::optional<&Range::note>("note"), json::list<&Range::tags>("tags"),
       json::defaulted<&Range::flag>("flag")}};
  return spec;
}
const support::json::RecordSpec<Holder>& json_record(const Holder*) {
  namespace json = support::json;
  static const json::RecordSpec<Holder> spec{
      "Holder",
      {json::required<&Holder::range>("range"), json::required<&Holder::color>("color"),
       json::optional<&Holder::body>("body")}};
  return spec;
}
}  // namespace demo

TEST(RecordCompile, Instantiates) {
  auto h = support::json::read<demo::Holder>(support::json::Value());
  auto t = support::json::read_text<demo::Holder>("{}");
  auto v = support::json::to_value(demo::Holder{});
  auto s = support::json::write_text(demo::Holder{});
  (void)h;
  (void)t;
  (void)v;
  (void)s;
}
