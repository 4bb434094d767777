/*
 * Pins the JSON form of the pairing record: four string members, picked by name from a flat object
 * that may hold others, and written in a fixed order into an object the caller has opened.
 */
#include "net/pairing_info.hpp"

#include <gtest/gtest.h>

namespace orbivel_agent::net {
namespace {

namespace json = support::json;

TEST(PairingInfo, IsReadByNameFromAmongTheRecordsMembers) {
  auto info = json::read_text<PairingInfo>(
      R"({"version":2,"token":"qzl1.t","fingerprint":"ff","event":"ready","cert_pem":"C",)"
      R"("addr":"127.0.0.1:1"})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->addr, "127.0.0.1:1");
  EXPECT_EQ(info->cert_pem, "C");
  EXPECT_EQ(info->fingerprint, "ff");
  EXPECT_EQ(info->token, "qzl1.t");
}

TEST(PairingInfo, EachMemberIsARequiredString) {
  auto missing = json::read_text<PairingInfo>(R"({"addr":"a","cert_pem":"c","fingerprint":"f"})");
  ASSERT_FALSE(missing);
  // Only the start is compared, so the message may go on after the field name.
  EXPECT_TRUE(missing.error().message().starts_with("missing field `token`"))
      << missing.error().message();
  auto repeated = json::read_text<PairingInfo>(
      R"({"addr":"a","addr":"b","cert_pem":"c","fingerprint":"f","token":"t"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message().find("duplicate field `addr`"), std::string::npos)
      << repeated.error().message();
  EXPECT_FALSE(
      json::read_text<PairingInfo>(R"({"addr":1,"cert_pem":"c","fingerprint":"f","token":"t"})"));
}

TEST(PairingInfo, IsWrittenFlatInOrderAfterTheEnclosingMembers) {
  std::string text;
  json::TextWriter writer(text);
  writer.begin_object();
  writer.key("version");
  writer.number(std::uint64_t{2});
  // write_fields adds members but no braces, so the caller must begin and end the object. The
  // newline in "C\n" comes out as a backslash and an n, as the raw string below expects.
  json::write_fields(PairingInfo{"127.0.0.1:43100", "C\n", "ab", "qzl1.x"}, writer);
  writer.end_object();
  EXPECT_EQ(text, R"({"version":2,"addr":"127.0.0.1:43100","cert_pem":"C\n","fingerprint":"ab",)"
                  R"("token":"qzl1.x"})");
}

}  // namespace
}  // namespace orbivel_agent::net
