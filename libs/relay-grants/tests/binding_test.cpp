/*
 * Exercises reading a Binding from JSON text and from a parsed value, covering the object form,
 * the array form and refused input. Most cases start from binding_text, which builds a valid
 * object whose grant member and expiry can be replaced. Refusals are checked by looking for a
 * fragment of the error message, not the whole wording.
 */
#include "relay_grants/binding.hpp"

#include <gtest/gtest.h>

#include "support/json/parse.hpp"

namespace orbivel_relay_grants {
namespace {

// These repeat the UUIDs written out in binding_text, so both places must change together.
constexpr std::string_view kRoute = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kComputer = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kEpoch = "99999999-8888-4777-a666-555555555555";
constexpr std::string_view kGrant = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";

// The grant member brings its own leading comma, so an empty argument drops the field and still
// leaves valid JSON. The expiry is inserted as raw JSON, which lets a test pass a fraction or a
// quoted string.
std::string binding_text(
    std::string_view grant_member = R"(,"grant_id":"6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b")",
    std::string_view expires_at = "1767225600000") {
  return std::string(R"({"route_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)") +
         R"("computer_id":"11111111-2222-4333-8444-555555555555",)" +
         R"("registration_epoch":"99999999-8888-4777-a666-555555555555",)" +
         R"("fingerprint":"sha256:AB:CD")" + std::string(grant_member) + R"(,"expires_at":)" +
         std::string(expires_at) + "}";
}

TEST(Binding, ReadsEveryField) {
  const auto binding = read_binding(binding_text());
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->route_id.to_string(), kRoute);
  EXPECT_EQ(binding->computer_id.to_string(), kComputer);
  EXPECT_EQ(binding->registration_epoch.to_string(), kEpoch);
  EXPECT_EQ(binding->fingerprint, "sha256:AB:CD");
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(binding->grant_id);
  EXPECT_EQ(binding->grant_id->to_string(), kGrant);
  EXPECT_EQ(binding->expires_at, 1767225600000);
}

TEST(Binding, MissingOrNullGrantMeansNone) {
  // The first text leaves the key out and the second gives it as null; both must read as no grant.
  for (const auto& text : {binding_text(""), binding_text(R"(,"grant_id":null)")}) {
    const auto binding = read_binding(text);
    ASSERT_TRUE(binding) << text;
    EXPECT_FALSE(binding->grant_id);
  }
}

TEST(Binding, SkipsUnknownKeysAndAcceptsOtherUuidForms) {
  // The grant here is in braces and uppercase, yet prints in the lowercase hyphenated form, since
  // only the parsed value is kept. The nested "extra" value must be passed over whole.
  const auto binding = read_binding(
      binding_text(R"(,"grant_id":"{6F1C2A4E-8B3D-4E5F-9A7B-0C1D2E3F4A5B}","extra":{"a":[1,2]})"));
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->grant_id->to_string(), kGrant);
}

TEST(Binding, ReadsTheArrayFormOfExactlySixValues) {
  // The array form goes by position, in the order of the field table, so null has to hold the
  // fifth place when there is no grant. The -5 shows that a negative expiry is read as given.
  const std::string six = R"(["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
                          R"("11111111-2222-4333-8444-555555555555",)"
                          R"("99999999-8888-4777-a666-555555555555","fp",null,-5])";
  const auto binding = read_binding(six);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->expires_at, -5);
  EXPECT_FALSE(binding->grant_id);

  // Leaves out the null instead of writing it. The length check refuses this before -5 could be
  // taken for the grant.
  const std::string five = R"(["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
                           R"("11111111-2222-4333-8444-555555555555",)"
                           R"("99999999-8888-4777-a666-555555555555","fp",-5])";
  const auto refused = read_binding(five);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("struct Binding with 6 elements"), std::string::npos)
      << refused.error().message();
  // Cuts off the closing bracket and adds a seventh value, which must be refused as well.
  EXPECT_FALSE(read_binding(six.substr(0, six.size() - 1) + ",1]"));
}

TEST(Binding, RefusesBadValues) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  // The first row reopens a valid object to add a second route_id, and the second row cuts the
  // text so that it starts at computer_id. The expiry 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds.
  const Case cases[] = {
      {binding_text().substr(0, binding_text().size() - 1) +
           R"(,"route_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
       "duplicate field `route_id`"},
      {"{" + binding_text().substr(binding_text().find("\"computer_id\"")),
       "missing field `route_id`"},
      {R"({"route_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})", "missing field `computer_id`"},
      {binding_text(R"(,"grant_id":"6f1c2a4e")"), "UUID"},
      {binding_text(R"(,"grant_id":7)"), "UUID"},
      {binding_text("", "1.5"), "invalid type"},
      {binding_text("", "\"1767225600000\""), "invalid type"},
      {binding_text("", "9223372036854775808"), "i64"},
      {"\"binding\"", "struct Binding"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto binding = read_binding(c.text);
    // Ends the test if the text was accepted, because the next check reads error().
    ASSERT_FALSE(binding) << c.text;
    EXPECT_NE(binding.error().message().find(c.message_part), std::string::npos)
        << c.text << " -> " << binding.error().message();
  }
}

TEST(Binding, ReadsFromAParsedValue) {
  const auto value = support::json::parse(binding_text("", "-1")).value();
  const auto binding = read_binding_value(value);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->expires_at, -1);
  // Both entry points must give equal bindings for the same text; the comparison covers all fields
  // of the struct.
  EXPECT_EQ(*binding, read_binding(binding_text("", "-1")).value());
}

}  // namespace
}  // namespace orbivel_relay_grants
